// qp-receive as operators run it: a child process on a loopback port, fed
// by senders that finish, stop halfway, go silent or come too many at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>

#include "built.hpp"
#include "child_process.hpp"
#include "digest.hpp"
#include "eventually.hpp"
#include "json_log.hpp"
#include "ports.hpp"
#include "qp_receive.hpp"
#include "temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One sender's connection, plain blocking POSIX calls, every wait bounded.
class Sender {
  public:
    // The socket is opened in the initializer list, so connect() runs on fd_ at once. The two 20 s
    // limits then cover later reads and writes: a stuck receiver makes a call fail instead of
    // hanging the test.
    explicit Sender(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const sockaddr_in addr = test::loopback(port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        const timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    // reset() leaves -1 behind, so a connection it has already closed is not closed a second time
    // here.
    ~Sender() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would hold the same descriptor and close it twice.
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // True once the kernel has finished the handshake, which can happen before the receiver
    // accepts the connection.
    bool connected() const { return connected_; }

    // True means the kernel took all the bytes, not that the receiver read them. An empty view
    // skips the loop and succeeds.
    bool send(std::string_view data) {
        while (!data.empty()) {
            // Without MSG_NOSIGNAL, writing to a connection the receiver has closed would raise
            // SIGPIPE and end the test program. A call may take part of the data, so the rest goes
            // round again.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    /// The half-close, then everything until the receiver closes.
    std::string finish() {
        ::shutdown(fd_, SHUT_WR);
        // The half-close ends the sender's direction only, so the answer can still arrive on the
        // same socket.
        return read_all();
    }

    std::string read_all() {
        std::string got;
        char buffer[4096];
        ssize_t n;
        // A close, a reset and the 20 s timeout all end the loop, so an empty result says that no
        // bytes came, not why.
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        return got;
    }

    /// Whether the receiver closed the connection within `limit` (a read ends).
    bool closed_within(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        // Zero is the time running out and a negative value is an error; both count as not closed.
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char c;
        // Readable can mean data or an end. Zero is an orderly close and a negative result a
        // reset, both true; a byte of data gives false and is consumed.
        return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
    }

    /// Gone without a half-close: a reset.
    void reset() {
        // Linger on with zero seconds makes close() drop unsent data and send a reset, where a
        // plain close would look like an ordinary end of stream.
        const linger abrupt{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
        ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_;
    bool connected_ = false;
};

// The answer expected for a stream that was kept whole: byte count, then digest. For "held" it
// begins "OK 4 ".
std::string ok_line(const std::string& body) {
    return fmt::format("OK {} {}\n", body.size(), test::sha256_hex(body));
}

// Runs one receiver at a time out of dir_. A test may call start() again, and the directory's
// contents carry over, which is how the restart tests see what an earlier process left.
class Receive : public ::testing::Test {
  protected:
    // Replaces the receiver and refreshes port_ and child_, so senders and signals go to the new
    // process. A failed ASSERT here returns from this helper alone; the calling test carries on.
    void start(std::vector<std::string> args) {
        receiver_.reset();  // a restart: the old one has stopped already
        receiver_ = std::make_unique<test::QpReceive>(test::built("QP_RECEIVE_BIN", QP_RECEIVE_BIN),
                                                      std::move(args), dir_.path());
        port_ = receiver_->port();
        // Points into receiver_, so it is valid until the next start().
        child_ = &receiver_->process();
        ASSERT_TRUE(receiver_->started()) << receiver_->process().stderr_text();
    }
    void start_into_dir(std::vector<std::string> more = {}) {
        // An existing directory is no error, and its files stay in place for a restart.
        std::filesystem::create_directories(images());
        // The directory goes after the given options: {"--max", "2"} becomes --max 2 --dir
        // followed by the images path.
        more.insert(more.end(), {std::string("--dir"), images().string()});
        start(std::move(more));
    }

    std::filesystem::path logs() const { return dir_ / "logs"; }
    std::filesystem::path images() const { return dir_ / "images"; }

    std::vector<std::string> messages() const { return receiver_->messages(); }
    bool logged(const std::string& prefix) const { return receiver_->logged(prefix); }

    // Lists finished images and part files alike, so its size tells a test when a stream has begun
    // to be written as well as what remains.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(images())) {
            names.push_back(e.path().filename().string());
        }
        // Directory iteration has no defined order.
        std::ranges::sort(names);
        return names;
    }

    std::filesystem::path script(const std::string& name, const std::string& text) {
        return test::shell_script(dir_.path(), name, text);
    }

    // Declared before receiver_, so it is destroyed after it and outlives the process working
    // inside it.
    test::TempDir dir_;
    std::unique_ptr<test::QpReceive> receiver_;
    unsigned short port_ = 0;
    test::ChildProcess* child_ = nullptr;
};

TEST_F(Receive, AWholeStreamIsKeptUnderItsDigestAndConfirmed) {
    start_into_dir();
    // The empty stream must be kept and confirmed too. The other size, 5242883 bytes, is odd, so
    // it cannot divide evenly into buffers of an even size.
    for (const std::size_t size : {std::size_t{0}, std::size_t{5 * 1024 * 1024 + 3}}) {
        const std::string body = test::random_bytes(size, static_cast<unsigned>(size));
        Sender sender(port_);
        ASSERT_TRUE(sender.send(body));
        EXPECT_EQ(sender.finish(), ok_line(body));
        const auto kept = images() / test::sha256_hex(body);
        ASSERT_TRUE(std::filesystem::exists(kept));
        // The name alone proves nothing about the content, so the kept bytes are hashed again.
        EXPECT_EQ(test::sha256_hex(test::read_file(kept)), test::sha256_hex(body));
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions: owner read and write,
        // group read, others nothing.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    EXPECT_EQ(files().size(), 2u);  // no .part beside them
    EXPECT_TRUE(logged("no --allow given: any host that reaches 127.0.0.1:"));
    EXPECT_TRUE(logged("stream from 127.0.0.1:"));
}

TEST_F(Receive, ACutOrSilentStreamLeavesNothingAndIsNotConfirmed) {
    // One second of silence is enough to be cut, which keeps the second half of the test short.
    start_into_dir({"--idle-timeout", "1"});
    const std::string body = test::random_bytes(4 * 1024 * 1024);
    {
        Sender cut(port_);
        // Half of 4 MiB, so 2 MiB are sent and the reset falls in mid-stream.
        ASSERT_TRUE(cut.send(std::string_view(body).substr(0, body.size() / 2)));
        ASSERT_TRUE(test::eventually([&] { return files().size() == 1; }, 10s));  // the .part
        cut.reset();
    }
    EXPECT_TRUE(logged("stream from 127.0.0.1:")) << child_->stderr_text();
    Sender silent(port_);
    ASSERT_TRUE(silent.send(std::string_view(body).substr(0, 1000)));
    // True needs an end with no byte before it, so an answer sent ahead of the close would fail
    // here.
    EXPECT_TRUE(silent.closed_within(10s));
    EXPECT_EQ(silent.read_all(), "");  // no answer
    EXPECT_TRUE(test::eventually([&] { return files().empty(); }, 10s)) << files().front();
    std::size_t cuts = 0;
    // Each match adds one, so the sum is the number of messages that report a cut.
    for (const auto& m : messages()) cuts += m.find(": cut after ") != std::string::npos;
    // One for the reset and one for the silence.
    EXPECT_EQ(cuts, 2u);
    EXPECT_TRUE(logged("stream from 127.0.0.1:")) << "";
    // The reason must name the configured limit, which tells the silent sender's cut apart from
    // the reset one.
    bool silence_named = false;
    for (const auto& m : messages())
        silence_named |= m.find("(nothing for 1 s)") != std::string::npos;
    EXPECT_TRUE(silence_named);
}

TEST_F(Receive, SendersBeyondTheLimitWaitTheirTurn) {
    start_into_dir({"--max", "2"});
    const std::string body = test::random_bytes(100'000);
    Sender first(port_);
    Sender second(port_);
    ASSERT_TRUE(first.send("held"));
    ASSERT_TRUE(second.send("held"));
    // Both places have to be taken before the third sender connects, or it could get one of them.
    ASSERT_TRUE(test::eventually([&] { return files().size() == 2; }, 10s));
    // The third is in the backlog: it sends all, but nobody reads or answers it.
    Sender third(port_);
    // The kernel completes the handshake for a connection waiting in the backlog, so this holds
    // although the receiver has not taken it.
    ASSERT_TRUE(third.connected());
    // Nobody is reading yet, so the 100,000 bytes have to fit in the socket buffers for this to
    // succeed.
    ASSERT_TRUE(third.send(body));
    // Time for a third file to show up if the limit were not kept.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(files().size(), 2u);
    // Ends one held stream while the second stays open, so the third gets its turn from a single
    // free place.
    EXPECT_EQ(first.finish(), ok_line("held"));
    // A place came free: the third is taken and answered.
    EXPECT_EQ(third.finish(), ok_line(body));
    EXPECT_EQ(second.finish(), ok_line("held"));
}

TEST_F(Receive, OnlyTheAllowedSendersAreTaken) {
    start_into_dir({"--allow", "10.0.0.0/8,192.0.2.1"});
    Sender stranger(port_);
    // The result is ignored: the receiver may already have closed the connection.
    stranger.send("x");
    EXPECT_TRUE(stranger.closed_within(10s));
    EXPECT_TRUE(logged(fmt::format("refused a stream from 127.0.0.1:")));
    EXPECT_TRUE(files().empty());
    // With a list given, the warning about an open receiver must not appear.
    for (const auto& m : messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("no --allow given")));
    child_->signal(SIGTERM);
    // The old process has to be gone before start_into_dir() puts another in its place.
    ASSERT_TRUE(child_->wait(10s));

    start_into_dir({"--allow", "::1, 127.0.0.0/8"});
    Sender known(port_);
    ASSERT_TRUE(known.send("image"));
    EXPECT_EQ(known.finish(), ok_line("image"));
}

TEST_F(Receive, AStopClearsWhatIsHalfWrittenAndAKilledReceiversPartIsClearedAtStart) {
    start_into_dir();
    {
        Sender halfway(port_);
        ASSERT_TRUE(halfway.send(test::random_bytes(1 << 20)));
        // Waits for the part file, so the signal finds a write in progress.
        ASSERT_TRUE(test::eventually([&] { return files().size() == 1; }, 10s));
        child_->signal(SIGTERM);
        const auto status = child_->wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
        // A stop in mid-stream must not send an OK or an ERR line.
        EXPECT_EQ(halfway.read_all(), "");
        // Checked without waiting: the process has ended, so nothing could clear the file later.
        EXPECT_TRUE(files().empty());
    }
    start_into_dir();
    {
        Sender halfway(port_);
        ASSERT_TRUE(halfway.send(test::random_bytes(1 << 20)));
        ASSERT_TRUE(test::eventually([&] { return files().size() == 1; }, 10s));
        // SIGKILL cannot be caught, so the receiver gets no chance to clean up.
        child_->signal(SIGKILL);
        ASSERT_TRUE(child_->wait(10s));
    }
    EXPECT_EQ(files().size(), 1u);  // what a kill leaves
    start_into_dir();
    // Read straight after the start, so the leftover must be cleared by the time the receiver
    // counts as started.
    EXPECT_TRUE(files().empty());
}

TEST_F(Receive, ACommandsExitStatusDecides) {
    const auto counted = dir_ / "counted";
    const auto count = script("count", "wc -c > '" + counted.string() + "'");
    // Reads all its input before it fails, so the refusal comes from the exit status and not from
    // a broken pipe. Of the two stderr lines, the answer quotes the last.
    const auto fail = script(
        "fail",
        "cat >/dev/null; echo 'first line' >&2; echo 'cannot receive: pool is full' >&2; exit 1");
    // Leaves after 10 bytes with status 0, which must still be an error because the image was not
    // taken whole.
    const auto early = script("early", "head -c 10 >/dev/null");
    // 3 MiB is far more than a Linux pipe holds by default, so the early command cannot exit with
    // the whole image buffered behind it.
    const std::string body = test::random_bytes(3 * 1024 * 1024);
    struct Case {
        std::filesystem::path command;
        std::string answer;
    };
    const Case cases[] = {
        {count, ok_line(body)},
        {fail, "ERR fail exited with status 1: cannot receive: pool is full\n"},
        {early, "ERR early exited with status 0 after taking "},
    };
    for (const auto& c : cases) {
        start({"--exec", c.command.string()});
        // The command's name is its path; the answer names what ran.
        Sender sender(port_);
        // Not asserted, since the receiver may close while the early command's stream is still
        // being sent.
        sender.send(body);
        const std::string answer = sender.finish();
        std::string expected = c.answer;
        const std::string name = c.command.filename().string();
        // Swaps the short name for the full path: "ERR fail exited" becomes "ERR /path/fail
        // exited". The OK line does not contain its command's name and stays as it is.
        if (const auto at = expected.find(name); at != std::string::npos) {
            expected.replace(at, name.size(), c.command.string());
        }
        // A prefix match, because the byte count after "after taking " varies from run to run.
        EXPECT_THAT(answer, StartsWith(expected)) << c.command;
        child_->signal(SIGTERM);
        ASSERT_TRUE(child_->wait(10s));
    }
    // stoull skips leading blanks and stops at the newline, so the output of wc parses as it is:
    // 3145728.
    EXPECT_EQ(std::stoull(test::read_file(counted)), body.size());
}

TEST_F(Receive, ACutStreamKillsItsCommandBeforeItsInputEnds) {
    // A command that would take an end of input for a whole image.
    const auto kept = dir_ / "kept";
    // The move runs only if cat ends with success, which it would do on a plain end of input. The
    // final file would then exist, so its absence shows the command did not get that far.
    const auto keep = script("keep", "cat > '" + kept.string() + ".tmp' && mv '" + kept.string() +
                                         ".tmp' '" + kept.string() + "'");
    start({"--exec", keep.string()});
    {
        Sender cut(port_);
        ASSERT_TRUE(cut.send(test::random_bytes(1 << 20)));
        // Gives the command time to start and read before the connection is reset.
        std::this_thread::sleep_for(300ms);
        cut.reset();
    }
    EXPECT_TRUE(logged("stream from 127.0.0.1:"));
    // Time for a wrongly completed move to happen before its absence is checked.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(Receive, WrongOptionsExitOneWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Giving both --dir and --exec yields the same message as giving neither: exactly one is
    // wanted.
    const Case cases[] = {
        {{"--dir", "/tmp"}, "--listen HOST:PORT is required"},
        {{"--listen", "127.0.0.1:1"}, "one of --dir DIR and --exec CMD [ARG...] is required"},
        {{"--listen", "127.0.0.1:70000", "--dir", "/tmp"},
         "--listen 127.0.0.1:70000: the port must be 1 to 65535"},
        {{"--listen", "127.0.0.1:1", "--dir", "/tmp", "--exec", "cat"},
         "one of --dir DIR and --exec CMD [ARG...] is required"},
        {{"--listen", "127.0.0.1:1", "--exec"}, "--exec needs a command"},
        {{"--listen", "127.0.0.1:1", "--dir", "/tmp", "--max", "0"},
         "--max 0: a number from 1 to 4096"},
        {{"--listen", "127.0.0.1:1", "--dir", "/tmp", "--allow", "10.0.0.0/33"},
         "--allow 10.0.0.0/33: the prefix must be 0 to 32"},
        {{"--listen", "127.0.0.1:1", "--dir", "/tmp", "--allow", "pool-a"},
         "--allow pool-a: not an address"},
        {{"--listen", "127.0.0.1:1", "--dir", (dir_ / "missing").string()},
         "--dir " + (dir_ / "missing").string() + ": No such file or directory"},
        {{"--listen", "127.0.0.1:1", "--dir", "/tmp", "--verbose"}, "unknown option --verbose"},
    };
    for (const auto& c : cases) {
        // Started directly and not through start(), which expects a receiver that comes up; these
        // must exit by themselves.
        test::ChildProcess child(test::built("QP_RECEIVE_BIN", QP_RECEIVE_BIN), c.args,
                                 {{"LOG_DIR", logs().string()}}, dir_.path(), dir_.path());
        const auto status = child.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 1) << c.error;
        // The newline is part of the prefix, so the first line of stderr has to be this message
        // and nothing more.
        EXPECT_THAT(child.stderr_text(), StartsWith("qp-receive: " + c.error + "\n")) << c.error;
    }
}

}  // namespace
}  // namespace quarn
