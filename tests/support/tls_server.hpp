#pragma once
// An HTTPS server on 127.0.0.1 for tests: Debian's `openssl s_server -WWW`
// serving files from a scratch directory, with a certificate issued by a CA
// the test creates (or a self-signed one that nothing trusts).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace quarn::test {

class TlsServer {
  public:
    /// trusted_ca: issue the server certificate from the test CA (ca_file()).
    /// `extra`: further options of `openssl s_server`.
    explicit TlsServer(bool trusted_ca, const std::vector<std::string>& extra = {});
    ~TlsServer();

    /// Serves `body` at /name.
    void serve(const std::string& name, const std::string& body);
    std::string url(const std::string& name) const;
    /// The test CA's certificate, for SSL_CERT_FILE.
    std::filesystem::path ca_file() const { return dir_ / "ca.crt"; }

  private:
    TempDir dir_;
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> server_;
};

}  // namespace quarn::test
