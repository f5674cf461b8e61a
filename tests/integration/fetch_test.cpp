// The image fetch against real HTTP and HTTPS servers on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "async_runtime.hpp"
#include "connect_proxy.hpp"
#include "digest.hpp"
#include "global_log.hpp"
#include "http_server.hpp"
#include "job/fetch.hpp"
#include "ops/metrics.hpp"
#include "registry/registry.hpp"
#include "scoped_thread.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kId = "0f0e0d0c-0b0a-0908-0706-050403020100";

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class Fetch : public ::testing::Test {
  protected:
    void SetUp() override {
        spool_.dir = dir_ / "spool";
        spool_.free_gap = 0;
    }

    // Registers the job (as image-fetch would) and downloads its image.
    std::expected<void, FetchError> fetch(const ImageSpec& image, const std::string& id = kId,
                                          DownloadOptions options = {}) {
        auto created = registry_.create_job(id, 1, image.size);
        EXPECT_TRUE(created);
        cancel_ = created->job->cancel_token();
        final_ = spool_path(spool_.dir, id, image.url);
        return rt_.run(download_image(
            {spool_, image, final_, cancel_, rt_.blocking(), std::move(options), hooks_for(id)}));
    }

    // The job's books of its download, as its runner keeps them.
    FetchHooks hooks_for(const std::string& id) const {
        auto job = registry_.find(id);
        EXPECT_TRUE(job);
        if (!job) return {};
        return {.progress = [job = *job](std::uint64_t bytes) { job->set_bytes_done(bytes); },
                .verifying =
                    [job = *job] {
                        job->transition(JobState::Verifying);
                    }};
    }

    bool abort(const std::string& id) const {
        auto job = registry_.find(id);
        if (job) (*job)->cancel(CancelReason::Abort);
        return job.has_value();
    }

    std::uint64_t bytes_done(const std::string& id = kId) const {
        for (const auto& row : registry_.snapshot()) {
            if (row.rpc_id == id) return row.bytes_done;
        }
        return 0;
    }

    static FetchFailed failure(const std::expected<void, FetchError>& r) {
        EXPECT_FALSE(r.has_value());
        if (r || !std::holds_alternative<FetchFailed>(r.error())) return {};
        return std::get<FetchFailed>(r.error());
    }

    test::TempDir dir_;
    test::AsyncRuntime rt_;
    test::HttpServer http_;
    JobRegistry registry_;
    Spool spool_;
    sync::CancelToken cancel_;
    fs::path final_;
};

TEST_F(Fetch, DownloadsVerifiesAndRenames) {
    const std::string body = test::random_bytes(3 * 1024 * 1024 + 17);
    http_.serve("/images/base.zfs", body);
    const auto r = fetch({http_.url("/images/base.zfs"), test::sha256_hex(body), body.size()});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(names_in(spool_.dir), std::vector<std::string>{"base-" + kId + ".zfs"});
    EXPECT_EQ(test::read_file(final_), body);
    EXPECT_EQ(bytes_done(), body.size());
    EXPECT_EQ(registry_.snapshot().front().state, JobState::Verifying);
}

TEST_F(Fetch, UpperCaseDigestAndLongerBodyAreAccepted) {
    const std::string body = test::random_bytes(1000);
    http_.serve("/x", body);
    std::string upper = test::sha256_hex(body);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto r = fetch({http_.url("/x"), upper, body.size() - 1});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(bytes_done(), body.size());  // one above the announced size
}

TEST_F(Fetch, EmptyBody) {
    http_.serve("/empty", "");
    ASSERT_TRUE(fetch({http_.url("/empty"), test::sha256_hex(""), 1}).has_value());
    EXPECT_EQ(fs::file_size(final_), 0u);
}

TEST_F(Fetch, DigestMismatchKeepsTheDraft) {
    const std::string body = test::random_bytes(5000);
    http_.serve("/x", body);
    const std::string wrong(64, 'A');
    const auto f = failure(fetch({http_.url("/x"), wrong, body.size()}));
    EXPECT_EQ(f.kind, FailureKind::Sha256Mismatch);
    EXPECT_EQ(f.message, "expected " + std::string(64, 'a') + ", got " + test::sha256_hex(body));
    EXPECT_EQ(names_in(spool_.dir), std::vector<std::string>{"x-" + kId + ".zfs.part"});
}

TEST_F(Fetch, HttpErrorStatusNamesTheStatus) {
    const auto f = failure(fetch({http_.url("/missing"), std::string(64, 'a'), 10}));
    EXPECT_EQ(f.kind, FailureKind::DownloadFail);
    EXPECT_THAT(f.message, StartsWith("GET " + http_.url("/missing") + ": "));
    EXPECT_THAT(f.message, HasSubstr("404"));
    EXPECT_TRUE(names_in(spool_.dir).empty());
}

TEST_F(Fetch, CutOffBodyFails) {
    http_.cut_after("/cut", test::random_bytes(1 << 20), 100'000);
    const auto f = failure(fetch({http_.url("/cut"), std::string(64, 'a'), 1 << 20}));
    EXPECT_EQ(f.kind, FailureKind::DownloadFail);
    EXPECT_THAT(f.message, StartsWith("GET " + http_.url("/cut") + ": "));
    // Without retries a cut body is asked for once, and never in part.
    ASSERT_EQ(http_.requests(), 1);
    EXPECT_THAT(http_.request_heads().at(0), Not(HasSubstr("Range:")));
}

TEST_F(Fetch, FollowsHttpRedirectsButNotToFiles) {
    const std::string body = "redirected";
    http_.serve("/real", body);
    http_.redirect("/moved", http_.url("/real"));
    ASSERT_TRUE(fetch({http_.url("/moved"), test::sha256_hex(body), body.size()}).has_value());

    test::write_file(dir_ / "secret", "local file");
    http_.redirect("/to-file", "file://" + (dir_ / "secret").string());
    const auto f = failure(fetch({http_.url("/to-file"), std::string(64, 'a'), 10}, "other-job"));
    EXPECT_EQ(f.kind, FailureKind::DownloadFail);
    EXPECT_THAT(f.message, HasSubstr("Protocol \"file\" not supported"));
}

TEST_F(Fetch, DiskGuardFailsBeforeAnyRequest) {
    spool_.free_gap = std::numeric_limits<std::uint64_t>::max();
    http_.serve("/x", "data");
    const auto f = failure(fetch({http_.url("/x"), std::string(64, 'a'), 4}));
    EXPECT_EQ(f.kind, FailureKind::DiskGuard);
    EXPECT_THAT(f.message, StartsWith("free "));
    EXPECT_EQ(http_.requests(), 0);
}

TEST_F(Fetch, ExistingDraftIsTruncated) {
    const std::string body = "short image";
    http_.serve("/x", body);
    fs::create_directories(spool_.dir);
    test::write_file(draft_path(spool_path(spool_.dir, kId, http_.url("/x"))),
                     test::random_bytes(1 << 20));
    ASSERT_TRUE(fetch({http_.url("/x"), test::sha256_hex(body), body.size()}).has_value());
    EXPECT_EQ(test::read_file(final_), body);
}

// Something planted under the draft's name before the download: the service
// often runs as root, so it must neither write through it nor wait on it.
TEST_F(Fetch, PlantedDraftIsRefusedAndItsTargetKeepsItsBytes) {
    const std::string body = "image";
    http_.serve("/x", body);
    fs::create_directories(spool_.dir);
    const fs::path victim = dir_ / "victim";
    const struct {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string reason;
    } cases[] = {
        {"symbolic link", [&](const fs::path& p) { fs::create_symlink(victim, p); },
         test::symlink_refusal()},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "nothing", p); },
         test::symlink_refusal()},
        {"hard link", [&](const fs::path& p) { fs::create_hard_link(victim, p); },
         "not a regular file with a single link"},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "No such device or address"},
    };
    int job = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(victim, "keep these bytes");
        const std::string id = kId.substr(0, 35) + std::to_string(job++);
        const fs::path draft = draft_path(spool_path(spool_.dir, id, http_.url("/x")));
        c.plant(draft);
        const auto f = failure(fetch({http_.url("/x"), test::sha256_hex(body), body.size()}, id));
        EXPECT_EQ(f.kind, FailureKind::DownloadFail);
        EXPECT_EQ(f.message, "GET " + http_.url("/x") + ": create spool file: " + c.reason);
        EXPECT_EQ(test::read_file(victim), "keep these bytes");
        EXPECT_FALSE(fs::exists(dir_ / "nothing"));
        fs::remove(draft);
    }
}

// Cancels the job once `ready` holds, from another thread.
test::ScopedThread cancel_when(sync::CancelToken token, std::function<bool()> ready) {
    return test::ScopedThread([token, ready = std::move(ready)] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        token.cancel();
    });
}

TEST_F(Fetch, AbortWhileTheHeadIsSlowReturnsAtOnce) {
    http_.hang_before_head("/slow");
    auto created = registry_.create_job(kId, 1, 10);
    const ImageSpec image{http_.url("/slow"), std::string(64, 'a'), 10};
    final_ = spool_path(spool_.dir, kId, image.url);
    auto pending = rt_.start(download_image(
        {spool_, image, final_, created->job->cancel_token(), rt_.blocking(), {}, hooks_for(kId)}));
    ASSERT_TRUE(test::eventually([&] { return http_.requests() == 1; }, 10s));
    const auto cancelled_at = std::chrono::steady_clock::now();
    created->job->cancel_token().cancel();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    // Well inside libcurl's one-second poll: the abort wakes the transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 500ms);
    const auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<FetchAborted>(r.error()));
    EXPECT_FALSE(fs::exists(draft_path(final_)));
}

TEST_F(Fetch, AbortMidBodyKeepsTheDraft) {
    http_.stall_after("/stall", test::random_bytes(4 << 20), 1 << 20);
    auto created = registry_.create_job(kId, 1, 4 << 20);
    const ImageSpec image{http_.url("/stall"), std::string(64, 'a'), 4 << 20};
    final_ = spool_path(spool_.dir, kId, image.url);
    auto canceller = cancel_when(created->job->cancel_token(), [&] { return bytes_done() > 0; });
    const auto r = rt_.run(download_image(
        {spool_, image, final_, created->job->cancel_token(), rt_.blocking(), {}, hooks_for(kId)}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<FetchAborted>(r.error()));
    EXPECT_TRUE(fs::exists(draft_path(final_)));
    EXPECT_FALSE(fs::exists(final_));
}

TEST_F(Fetch, PasswordIsMaskedInTheLogAndTheError) {
    auto& log = test::GlobalLog::instance();
    const std::string url =
        "http://user:s3cret@127.0.0.1:" + std::to_string(http_.port()) + "/none";
    const auto f = failure(fetch({url, std::string(64, 'a'), 7}));
    const std::string masked =
        "http://user:***@127.0.0.1:" + std::to_string(http_.port()) + "/none";
    EXPECT_THAT(f.message, StartsWith("GET " + masked + ": "));
    EXPECT_EQ(log.count("fetching " + masked + " (7 bytes) into spool"), 1u);
    for (const auto& r : log.records()) EXPECT_THAT(r.dump(), Not(HasSubstr("s3cret")));
}

TEST_F(Fetch, SeveralDownloadsRunInParallel) {
    constexpr int kJobs = 4;
    std::vector<std::string> bodies;
    std::vector<std::future<std::expected<void, FetchError>>> running;
    std::vector<std::tuple<std::string, ImageSpec, fs::path, sync::CancelToken>> jobs;
    for (int i = 0; i < kJobs; ++i) {
        bodies.push_back(test::random_bytes(2 << 20, static_cast<unsigned>(i)));
        http_.serve("/img" + std::to_string(i), bodies.back());
        const std::string id = "job-" + std::to_string(i);
        ImageSpec image{http_.url("/img" + std::to_string(i)), test::sha256_hex(bodies.back()),
                        bodies.back().size()};
        auto created = registry_.create_job(id, 1, image.size);
        jobs.emplace_back(id, image, spool_path(spool_.dir, id, image.url),
                          created->job->cancel_token());
    }
    for (auto& [id, image, path, token] : jobs) {
        running.push_back(rt_.start(
            download_image({spool_, image, path, token, rt_.blocking(), {}, hooks_for(id)})));
    }
    for (auto& f : running) {
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(f.get().has_value());
    }
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(test::read_file(std::get<2>(jobs[i])), bodies[i]);
}

// HTTPS trusts what OpenSSL's default store trusts, which SSL_CERT_FILE
// points at the test CA for this process only.
class FetchTls : public Fetch {
  protected:
    static void SetUpTestSuite() {
        trusted_ = new test::TlsServer(true);
        untrusted_ = new test::TlsServer(false);
        ::setenv("SSL_CERT_FILE", trusted_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("SSL_CERT_FILE");
        delete trusted_;
        delete untrusted_;
    }
    static inline test::TlsServer* trusted_ = nullptr;
    static inline test::TlsServer* untrusted_ = nullptr;
};

TEST_F(FetchTls, TrustedServer) {
    const std::string body = test::random_bytes(300'000);
    trusted_->serve("image.zfs", body);
    ASSERT_TRUE(
        fetch({trusted_->url("image.zfs"), test::sha256_hex(body), body.size()}).has_value());
    EXPECT_EQ(test::read_file(final_), body);
}

TEST_F(FetchTls, UntrustedCertificateFails) {
    untrusted_->serve("image.zfs", "x");
    const auto f = failure(fetch({untrusted_->url("image.zfs"), test::sha256_hex("x"), 1}));
    EXPECT_EQ(f.kind, FailureKind::DownloadFail);
    EXPECT_THAT(f.message, HasSubstr("SSL certificate problem"));
}

// A private CA's bundle is trusted beside the system's store (here the
// suite's SSL_CERT_FILE), never instead of it.
struct CaFileCase {
    const char* name;
    bool private_server;  // the server's CA is in the bundle only
    bool with_bundle;
    bool ready;
    bool bundle_removed = false;  // after it was read, as at start-up
};

class FetchCaFile : public FetchTls, public ::testing::WithParamInterface<CaFileCase> {};

TEST_P(FetchCaFile, TrustsTheBundleBesideTheSystemStore) {
    const CaFileCase& c = GetParam();
    test::TlsServer private_server(true);
    test::TlsServer& server = c.private_server ? private_server : *trusted_;
    const std::string body = test::random_bytes(100'000);
    server.serve("image.zfs", body);
    DownloadOptions options;
    if (c.with_bundle) {
        const std::string copy = (dir_ / "bundle.pem").string();
        std::filesystem::copy_file(private_server.ca_file(), copy);
        options.ca_bundle = *CaBundle::read(copy);
        if (c.bundle_removed) std::filesystem::remove(copy);
    }
    const auto r =
        fetch({server.url("image.zfs"), test::sha256_hex(body), body.size()}, kId, options);
    if (c.ready) {
        EXPECT_TRUE(r.has_value());
    } else {
        EXPECT_THAT(failure(r).message, HasSubstr("SSL certificate problem"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FetchCaFile,
    ::testing::Values(CaFileCase{"PrivateServerWithItsBundle", true, true, true},
                      CaFileCase{"PrivateServerWithoutABundle", true, false, false},
                      CaFileCase{"SystemTrustedServerWithABundle", false, true, true},
                      CaFileCase{"PrivateServerWithItsBundleRemoved", true, true, true, true},
                      CaFileCase{"SystemTrustedServerWithABundleRemoved", false, true, true, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(FetchTls, GoesThroughTheProxyUnlessTheHostIsExempt) {
    const std::string body = test::random_bytes(200'000);
    trusted_->serve("image.zfs", body);
    const std::string url = trusted_->url("image.zfs");
    const std::string host_port = url.substr(8, url.find('/', 8) - 8);
    test::ConnectProxy proxy;
    DownloadOptions options;
    options.proxies.https = proxy.url();
    ASSERT_TRUE(fetch({url, test::sha256_hex(body), body.size()}, kId, options).has_value());
    EXPECT_EQ(test::read_file(final_), body);
    EXPECT_THAT(proxy.targets(), ::testing::ElementsAre(host_port));

    // An http:// proxy setting is not used for an https:// image, and a
    // listed host is reached directly.
    options.proxies = {.http = proxy.url(), .https = "", .bypass = ""};
    const std::string second = "1f0e0d0c-0b0a-0908-0706-050403020100";
    ASSERT_TRUE(fetch({url, test::sha256_hex(body), body.size()}, second, options).has_value());
    options.proxies = {.http = "", .https = proxy.url(), .bypass = "127.0.0.1"};
    const std::string third = "2f0e0d0c-0b0a-0908-0706-050403020100";
    ASSERT_TRUE(fetch({url, test::sha256_hex(body), body.size()}, third, options).has_value());
    EXPECT_EQ(proxy.targets().size(), 1u);
}

// A proxy that fails names itself, masked, in the failure; and whatever
// libcurl's own text quotes of the setting, no password is in it.
TEST_F(FetchTls, AProxyThatFailsIsNamedWithoutItsPassword) {
    std::string dead_port;
    {
        test::ConnectProxy gone;
        dead_port = gone.url().substr(gone.url().rfind(':') + 1);
    }
    test::ConnectProxy asking(test::ConnectProxy::Answer::AskForCredentials);
    const std::string asking_port = asking.url().substr(asking.url().rfind(':') + 1);
    const auto with_login = [](const std::string& port) {
        return "http://u:s3cret@127.0.0.1:" + port;
    };
    const struct {
        const char* name;
        bool tls;
        std::string proxy;
        std::string says;
    } cases[] = {
        {"dead", false, with_login(dead_port),
         "proxy http://u:***@127.0.0.1:" + dead_port + ": Failed to connect to 127.0.0.1 port " +
             dead_port},
        {"dead_without_a_scheme", false, "u:s3cret@127.0.0.1:" + dead_port,
         "proxy u:***@127.0.0.1:" + dead_port + ": Failed to connect"},
        {"asks_for_credentials", false, with_login(asking_port),
         "proxy http://u:***@127.0.0.1:" + asking_port + ": The requested URL returned error: 407"},
        {"asks_for_credentials_to_tunnel", true, with_login(asking_port),
         "proxy http://u:***@127.0.0.1:" + asking_port + ": HTTP 407 to CONNECT"},
        {"scheme_libcurl_refuses", false, "htp://u:s3cret@127.0.0.1:" + dead_port,
         "Unsupported proxy scheme for 'htp://u:***@127.0.0.1:" + dead_port + "'"},
        {"port_libcurl_refuses", false, "u:s3cret@127.0.0.1:99999",
         "Unsupported proxy syntax in '***@127.0.0.1:99999'"},
    };
    http_.serve("/image.zfs", "x");
    trusted_->serve("image.zfs", "x");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadOptions options;
        (c.tls ? options.proxies.https : options.proxies.http) = c.proxy;
        const std::string url = c.tls ? trusted_->url("image.zfs") : http_.url("/image.zfs");
        const std::string id = fmt::format("{:08x}-0b0a-0908-0706-050403020100", ++n);
        const auto f = failure(fetch({url, test::sha256_hex("x"), 1}, id, options));
        EXPECT_EQ(f.kind, FailureKind::DownloadFail);
        EXPECT_THAT(f.message, HasSubstr(c.says));
        EXPECT_THAT(f.message, Not(HasSubstr("s3cret")));
    }
}

// A short back-off unit keeps retries quick.
DownloadOptions retrying(unsigned retries, std::chrono::milliseconds unit = 10ms) {
    DownloadOptions options;
    options.retries = retries;
    options.retry_unit = unit;
    return options;
}

// The heads of the requests for `path`.
std::vector<std::string> heads_for(const test::HttpServer& http, const std::string& path) {
    std::vector<std::string> out;
    for (auto& head : http.request_heads()) {
        if (head.starts_with("GET " + path + " ")) out.push_back(std::move(head));
    }
    return out;
}

TEST_F(Fetch, ABrokenDownloadIsAskedForTheRest) {
    struct Case {
        const char* path;
        bool ranges;  // whether the server answers a range request
    };
    auto& log = test::GlobalLog::instance();
    const std::string body = test::random_bytes((1 << 20) + 3);
    const std::size_t cut = body.size() * 2 / 5;
    int job = 0;
    for (const Case c : {Case{"/resumes.zfs", true}, Case{"/whole-again.zfs", false}}) {
        SCOPED_TRACE(c.path);
        const std::string id = "3f0e0d0c-0b0a-0908-0706-05040302010" + std::to_string(job++);
        const std::size_t sent_before = http_.resumable_bytes_sent();
        http_.resumable(c.path, body, cut, c.ranges);
        const auto r =
            fetch({http_.url(c.path), test::sha256_hex(body), body.size()}, id, retrying(3));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(test::read_file(final_), body);
        EXPECT_EQ(bytes_done(id), body.size());
        // Every byte once when the server takes the range; the whole again
        // when it does not, and the draft starts over.
        EXPECT_EQ(http_.resumable_bytes_sent() - sent_before,
                  c.ranges ? body.size() : cut + body.size());
        const auto heads = heads_for(http_, c.path);
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_THAT(heads[0], Not(HasSubstr("Range")));
        EXPECT_THAT(heads[1], HasSubstr("\r\nRange: bytes=" + std::to_string(cut) + "-\r\n"));
        EXPECT_THAT(heads[1],
                    HasSubstr("\r\nIf-Range: " + std::string(test::HttpServer::kEtag) + "\r\n"));
        const std::string retried =
            "; retry 1 of 3 from byte " + std::to_string(cut) + " in 0.01 s";
        std::size_t warned = 0;
        for (const auto& record : log.records()) {
            const std::string message = record.value("message", "");
            if (message.starts_with("GET " + http_.url(c.path) + ": ") &&
                message.ends_with(retried)) {
                EXPECT_EQ(record.value("level", ""), "WARN");
                ++warned;
            }
        }
        EXPECT_EQ(warned, 1u);
    }
}

// A resume ends where the image ends: a 416 to a draft that holds every
// byte goes on to the digest, and a 206 that stops short is followed by the
// next range instead of taken for the image's end.
TEST_F(Fetch, AResumeEndsWithTheImageNotBefore) {
    const std::string body = test::random_bytes((1 << 20) + 3);
    const std::size_t cut = body.size() * 2 / 5;
    constexpr std::size_t kPiece = 200'000;
    http_.resumable_overstated("/overstated.zfs", body);
    http_.resumable_in_pieces("/pieces.zfs", body, cut, kPiece);
    const struct {
        const char* path;
        std::vector<std::size_t> ranges_from;  // the retries' first bytes
    } cases[] = {
        {"/overstated.zfs", {body.size()}},
        {"/pieces.zfs", {cut, cut + kPiece, cut + 2 * kPiece, cut + 3 * kPiece}},
    };
    int job = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string id = "6f0e0d0c-0b0a-0908-0706-05040302010" + std::to_string(job++);
        const auto r =
            fetch({http_.url(c.path), test::sha256_hex(body), body.size()}, id, retrying(5));
        if (!r) {
            ADD_FAILURE() << failure(r).message;
            continue;
        }
        EXPECT_EQ(test::read_file(final_), body);
        const auto heads = heads_for(http_, c.path);
        ASSERT_EQ(heads.size(), c.ranges_from.size() + 1);
        for (std::size_t i = 0; i < c.ranges_from.size(); ++i) {
            EXPECT_THAT(
                heads[i + 1],
                HasSubstr("\r\nRange: bytes=" + std::to_string(c.ranges_from[i]) + "-\r\n"));
        }
    }
}

TEST_F(Fetch, OnlyServerErrorsAndBrokenConnectionsAreRetried) {
    struct Case {
        int status;
        int requests;
    };
    const std::uint64_t retries_before = metrics().download_retries.value();
    for (const Case c : {Case{404, 1}, Case{501, 1}, Case{505, 1}, Case{503, 3}, Case{500, 3}}) {
        SCOPED_TRACE(c.status);
        const std::string path = "/status-" + std::to_string(c.status);
        http_.status(path, c.status);
        const std::string id = "4f0e0d0c-0b0a-0908-0706-050403020" + std::to_string(c.status);
        const auto f = failure(fetch({http_.url(path), std::string(64, 'a'), 10}, id, retrying(2)));
        EXPECT_EQ(f.kind, FailureKind::DownloadFail);
        EXPECT_THAT(f.message, HasSubstr(std::to_string(c.status)));
        EXPECT_EQ(heads_for(http_, path).size(), static_cast<std::size_t>(c.requests));
    }
    // Nothing listening: refused, and retried as often.
    std::string dead;
    {
        test::HttpServer gone;
        dead = gone.url("/image.zfs");
    }
    const auto f = failure(fetch({dead, std::string(64, 'a'), 10}, kId, retrying(2)));
    EXPECT_EQ(f.kind, FailureKind::DownloadFail);
    EXPECT_EQ(metrics().download_retries.value() - retries_before, 3u * 2);
}

TEST_F(Fetch, AnAbortDuringTheBackOffEndsTheFetchAtOnce) {
    auto& log = test::GlobalLog::instance();
    http_.status("/busy", 503);
    auto created = registry_.create_job(kId, 1, 10);
    const ImageSpec image{http_.url("/busy"), std::string(64, 'a'), 10};
    final_ = spool_path(spool_.dir, kId, image.url);
    auto pending = rt_.start(download_image({spool_, image, final_, created->job->cancel_token(),
                                             rt_.blocking(), retrying(3, 1h), hooks_for(kId)}));
    const std::string waiting = "GET " + image.url +
                                ": The requested URL returned error: 503; retry 1 of 3 from byte "
                                "0 in 3600 s";
    ASSERT_TRUE(test::eventually([&] { return log.count(waiting) == 1; }, 10s));
    created->job->cancel_token().cancel();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<FetchAborted>(r.error()));
    EXPECT_EQ(http_.requests(), 1);
}

TEST_F(Fetch, AtMostNDownloadsRunAtOnceFromOneHost) {
    constexpr int kJobs = 5;
    DownloadOptions options;
    options.per_host = std::make_shared<sync::Gate>(2);
    const std::string body = test::random_bytes(40);
    // About 200 ms each, so that the five overlap unless held back.
    http_.trickle("/slow.zfs", body, 5ms);
    std::vector<std::future<std::expected<void, FetchError>>> running;
    std::vector<std::tuple<std::string, ImageSpec, fs::path, sync::CancelToken>> jobs;
    for (int i = 0; i < kJobs; ++i) {
        const std::string id = "5f0e0d0c-0b0a-0908-0706-05040302010" + std::to_string(i);
        ImageSpec image{http_.url("/slow.zfs"), test::sha256_hex(body), body.size()};
        auto created = registry_.create_job(id, 1, image.size);
        jobs.emplace_back(id, image, spool_path(spool_.dir, id, image.url),
                          created->job->cancel_token());
    }
    for (auto& [id, image, path, token] : jobs) {
        running.push_back(rt_.start(
            download_image({spool_, image, path, token, rt_.blocking(), options, hooks_for(id)})));
    }
    EXPECT_TRUE(test::eventually([] { return metrics().downloads_waiting.value() == 3; }, 5s));
    for (auto& f : running) {
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(f.get().has_value());
    }
    EXPECT_EQ(http_.most_open(), 2);
    EXPECT_EQ(http_.requests(), kJobs);
    EXPECT_EQ(metrics().downloads_waiting.value(), 0);
}

// The pace bounds how soon a download can end; its bytes stay the image's.
TEST_F(Fetch, ADownloadKeepsToItsOwnPace) {
    const std::string body = test::random_bytes(3 << 20);
    http_.serve("/paced.zfs", body);
    ImageSpec image{http_.url("/paced.zfs"), test::sha256_hex(body), body.size()};
    image.rate_limit = 1 << 20;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(fetch(image));
    // 3 MiB at 1 MiB/s: about 3 s, the first chunk at once.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2900ms);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);  // held to the pace, not stalled
    EXPECT_EQ(bytes_done(), body.size());
    EXPECT_TRUE(test::read_file(final_) == body);
}

TEST_F(Fetch, DownloadsShareTheCommonPace) {
    const std::string body = test::random_bytes(2 << 20);
    http_.serve("/shared.zfs", body);
    DownloadOptions options;
    options.pace = std::make_shared<sync::Pacer>(2 << 20);
    const ImageSpec image{http_.url("/shared.zfs"), test::sha256_hex(body), body.size()};
    const std::string other = "0f0e0d0c-0b0a-0908-0706-0504030201ff";
    auto first_job = registry_.create_job(kId, 1, image.size);
    auto second_job = registry_.create_job(other, 1, image.size);
    ASSERT_TRUE(first_job && second_job);
    const auto first_path = spool_path(spool_.dir, kId, image.url);
    const auto second_path = spool_path(spool_.dir, other, image.url);
    const auto began = std::chrono::steady_clock::now();
    auto first =
        rt_.start(download_image({spool_, image, first_path, first_job->job->cancel_token(),
                                  rt_.blocking(), options, hooks_for(kId)}));
    auto second =
        rt_.start(download_image({spool_, image, second_path, second_job->job->cancel_token(),
                                  rt_.blocking(), options, hooks_for(other)}));
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    // 4 MiB at 2 MiB/s between them.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
}

TEST_F(Fetch, AnAbortWhileADownloadWaitsForItsTurnIsImmediate) {
    http_.serve("/slow.zfs", test::random_bytes(4 << 20));
    ImageSpec image{http_.url("/slow.zfs"), std::string(64, 'a'), 4 << 20};
    image.rate_limit = 1024;
    auto created = registry_.create_job(kId, 1, image.size);
    ASSERT_TRUE(created);
    const auto path = spool_path(spool_.dir, kId, image.url);
    auto pending = rt_.start(download_image(
        {spool_, image, path, created->job->cancel_token(), rt_.blocking(), {}, hooks_for(kId)}));
    ASSERT_TRUE(test::eventually([&] { return bytes_done() > 0; }, 10s));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(abort(kId));
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    const auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<FetchAborted>(r.error()));
}

TEST_F(Fetch, AnAbortWhileWaitingForTheHostEndsAtOnce) {
    DownloadOptions options;
    options.per_host = std::make_shared<sync::Gate>(1);
    http_.hang_before_head("/held.zfs");
    const ImageSpec image{http_.url("/held.zfs"), std::string(64, 'a'), 10};
    const std::string ids[] = {"6f0e0d0c-0b0a-0908-0706-050403020100",
                               "6f0e0d0c-0b0a-0908-0706-050403020101"};
    // The fetches borrow their paths and tokens.
    const fs::path paths[] = {spool_path(spool_.dir, ids[0], image.url),
                              spool_path(spool_.dir, ids[1], image.url)};
    const sync::CancelToken tokens[] = {
        registry_.create_job(ids[0], 1, image.size)->job->cancel_token(),
        registry_.create_job(ids[1], 1, image.size)->job->cancel_token()};
    std::vector<std::future<std::expected<void, FetchError>>> running;
    for (int i = 0; i < 2; ++i) {
        running.push_back(rt_.start(download_image(
            {spool_, image, paths[i], tokens[i], rt_.blocking(), options, hooks_for(ids[i])})));
    }
    ASSERT_TRUE(test::eventually([&] { return http_.requests() == 1; }, 10s));
    ASSERT_TRUE(test::eventually([] { return metrics().downloads_waiting.value() == 1; }, 5s));
    tokens[1].cancel();
    ASSERT_EQ(running[1].wait_for(2s), std::future_status::ready);
    const auto r = running[1].get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<FetchAborted>(r.error()));
    EXPECT_EQ(http_.requests(), 1);  // the first still holds the host
    tokens[0].cancel();
    ASSERT_EQ(running[0].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(metrics().downloads_waiting.value(), 0);
}

}  // namespace
}  // namespace quarn
