#pragma once
// The dispatcher's requests built from a command line (qp-amqp fetch,
// distribute, finish, abort), so that a person trying the service by hand
// writes no JSON-RPC: the arguments are checked here as far as a typing
// slip goes, and the service validates the rest as it does any request.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quarn::tools {

struct Request {
    std::string method;
    std::string body;  // the whole JSON-RPC request
};

/// The request `verb` makes of `args` (what follows the verb on the command
/// line), with `id` as its id; the usage text for a mistake in them.
std::expected<Request, std::string> build_request(std::string_view verb,
                                                  std::span<const std::string> args,
                                                  const std::string& id);

/// The verbs `build_request` knows.
bool is_request_verb(std::string_view verb);

/// A random UUID (version 4), as the dispatcher's request ids are.
std::string random_uuid();

}  // namespace quarn::tools
