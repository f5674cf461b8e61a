// A stream to a target that asks for a confirmation, against pools that
// answer, refuse, stay silent or misbehave after the image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "async_runtime.hpp"
#include "digest.hpp"
#include "global_log.hpp"
#include "scoped_thread.hpp"
#include "temp_dir.hpp"
#include "transfer/send.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using net::ip::tcp;

// What a pool does once the image arrived: the bytes it read and their digest in.
struct Script {
    std::function<std::string(std::size_t bytes, const std::string& sha256)> answer;
    /// Reads this many bytes, then resets the connection: nothing more.
    std::optional<std::size_t> die_after{};
    /// Sends the answer a byte at a time.
    bool trickle = false;
    /// Keeps the connection open after the answer until the sender leaves.
    bool hold = false;
};

// A pool on loopback that takes one stream and plays its script.
class ScriptedPool {
  public:
    explicit ScriptedPool(Script script)
        : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
          thread_([this, script = std::move(script)] { serve(script); }) {}

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

  private:
    void serve(const Script& script) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        std::string body;
        std::array<char, 65536> buffer;
        while (true) {
            std::size_t want = buffer.size();
            if (script.die_after) want = std::min(want, *script.die_after - body.size());
            if (want == 0) {
                socket.set_option(net::socket_base::linger(true, 0));  // a reset, not a close
                return;
            }
            const std::size_t n = socket.read_some(net::buffer(buffer.data(), want), ec);
            if (ec) break;
            body.append(buffer.data(), n);
        }
        if (ec != net::error::eof) return;
        const std::string answer = script.answer(body.size(), test::sha256_hex(body));
        if (script.trickle) {
            for (const char c : answer) {
                net::write(socket, net::buffer(&c, 1), ec);
                std::this_thread::sleep_for(2ms);
            }
        } else {
            net::write(socket, net::buffer(answer), ec);
        }
        // Held: a byte now and then until the sender's close makes a write fail.
        for (int i = 0; script.hold && !ec && i < 400; ++i) {
            std::this_thread::sleep_for(50ms);
            net::write(socket, net::buffer(" ", 1), ec);
        }
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    test::ScopedThread thread_;
};

std::string ok(std::size_t bytes, const std::string& sha256) {
    return fmt::format("OK {} {}\n", bytes, sha256);
}

class Confirm : public ::testing::Test {
  protected:
    Confirm() : body_(test::random_bytes(3 * 1024 * 1024 + 7)), sha_(test::sha256_hex(body_)) {
        test::write_file(file_, body_);
    }

    StreamResult stream(const ScriptedPool& pool, std::uint64_t timeout = 20) {
        TargetSpec target{"p1", "127.0.0.1", pool.port(), timeout};
        target.confirm = true;
        StreamOptions options;
        options.image_sha256 = upper(sha_);  // as the dispatcher may send it
        return rt_.run(stream_to_pool(target, file_, cancel_, rt_.blocking(), options));
    }

    static std::string upper(std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }

    std::string address(const ScriptedPool& pool) const {
        return fmt::format("127.0.0.1:{}", pool.port());
    }

    test::TempDir dir_;
    std::filesystem::path file_ = dir_ / "image.zfs";
    std::string body_;
    std::string sha_;
    test::AsyncRuntime rt_;
    sync::CancelToken cancel_;
};

TEST_F(Confirm, APoolThatNamesTheImageConfirmsIt) {
    struct Case {
        const char* name;
        Script script;
    };
    const Case cases[] = {
        {"line", {ok}},
        {"upper case and CRLF", {[](std::size_t n, const std::string& sha) {
             return fmt::format("OK {} {}\r\n", n, upper(sha));
         }}},
        {"no line feed", {[](std::size_t n, const std::string& sha) {
             return fmt::format("OK {} {}", n, sha);
         }}},
        {"a byte at a time", {ok, std::nullopt, true}},
    };
    auto& log = test::GlobalLog::instance();
    for (const auto& c : cases) {
        ScriptedPool pool(c.script);
        const auto r = stream(pool);
        ASSERT_TRUE(r.outcome) << c.name << ": " << r.outcome.error();
        EXPECT_EQ(r.confirmation, Confirmation::Confirmed) << c.name;
        EXPECT_EQ(log.count(fmt::format("pool p1: stream to {} confirmed, {} bytes total",
                                        address(pool), body_.size())),
                  1u)
            << c.name;
        EXPECT_EQ(log.count(fmt::format("pool p1: stream to {} done", address(pool))), 0u);
    }
}

TEST_F(Confirm, AnythingButTheImagesConfirmationFailsTheStream) {
    const std::string wrong(64, 'a');
    const std::string sent = fmt::format("but sent {} bytes with SHA-256 {}", body_.size(), sha_);
    struct Case {
        const char* name;
        Script script;
        std::string error;
        Confirmation confirmation;
    };
    const Case cases[] = {
        {"wrong digest",
         {[&](std::size_t n, const std::string&) {
             return ok(n, wrong);
         }},
         fmt::format("pool p1 confirmed {} bytes with SHA-256 {}, {}", body_.size(), wrong, sent),
         Confirmation::Mismatched},
        {"wrong count",
         {[](std::size_t n, const std::string& sha) {
             return ok(n - 1, sha);
         }},
         fmt::format("pool p1 confirmed {} bytes with SHA-256 {}, {}", body_.size() - 1, sha_,
                     sent),
         Confirmation::Mismatched},
        {"refusal",
         {[](std::size_t, const std::string&) {
             return "ERR zfs receive: out of space\n";
         }},
         "pool p1 refused the image: zfs receive: out of space",
         Confirmation::Refused},
        {"bare refusal",
         {[](std::size_t, const std::string&) {
             return "ERR\n";
         }},
         "pool p1 refused the image: ",
         Confirmation::Refused},
        {"refusal with a terminal's escapes, cut",
         {[](std::size_t, const std::string&) {
             return "ERR \x1b]0;owned\x07" + std::string(300, 'x') + "\n";
         }},
         "pool p1 refused the image: \\u{1b}]0;owned\\u{7}" + std::string(190, 'x'),
         Confirmation::Refused},
        {"silence",
         {[](std::size_t, const std::string&) {
             return "";
         }},
         "pool p1 closed without confirming",
         Confirmation::Unconfirmed},
        {"another protocol",
         {[](std::size_t, const std::string&) {
             return "HTTP/1.1 200 OK\r\n";
         }},
         "pool p1 closed without confirming",
         Confirmation::Unconfirmed},
        {"two lines",
         {[](std::size_t n, const std::string& sha) {
             return ok(n, sha) + ok(n, sha);
         }},
         "pool p1 closed without confirming",
         Confirmation::Unconfirmed},
        {"too long",
         {[](std::size_t, const std::string&) {
             return "ERR " + std::string(2000, 'y');
         }},
         "pool p1 closed without confirming",
         Confirmation::Unconfirmed},
        {"a count out of range",
         {[](std::size_t, const std::string& sha) {
             return ok(0, sha).insert(3, "99999999999999999999");
         }},
         "pool p1 closed without confirming",
         Confirmation::Unconfirmed},
    };
    for (const auto& c : cases) {
        ScriptedPool pool(c.script);
        const auto r = stream(pool);
        ASSERT_FALSE(r.outcome) << c.name;
        EXPECT_EQ(r.outcome.error(), c.error) << c.name;
        EXPECT_EQ(r.confirmation, c.confirmation) << c.name;
    }
}

TEST_F(Confirm, TheDeadlineCoversTheAnswer) {
    ScriptedPool pool({ok, std::nullopt, false, /*hold=*/true});
    const auto began = std::chrono::steady_clock::now();
    const auto r = stream(pool, 2);
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), fmt::format("stream to {}: timeout 2s", address(pool)));
    EXPECT_EQ(r.confirmation, Confirmation::Unconfirmed);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST_F(Confirm, APoolThatDiesHalfwayFailsTheStream) {
    ScriptedPool pool({ok, body_.size() / 2});
    const auto r = stream(pool);
    ASSERT_FALSE(r.outcome);
    // The reset meets either a write, or (every byte already in the
    // kernel's buffers) the wait for the answer.
    if (r.confirmation == Confirmation::None) {
        EXPECT_THAT(r.outcome.error(),
                    ::testing::StartsWith(fmt::format("stream to {}: ", address(pool))));
    } else {
        EXPECT_EQ(r.confirmation, Confirmation::Unconfirmed);
        EXPECT_EQ(r.outcome.error(), "pool p1 closed without confirming");
    }
}

}  // namespace
}  // namespace quarn
