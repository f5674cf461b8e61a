// The installed service: `cmake --install` into a scratch prefix, its
// service files checked by their own tools, and the installed binary run
// with the environment and the paths its systemd unit gives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "built.hpp"
#include "service_fixture.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build whose files are installed: the one whose service the test runs.
std::string build_dir() {
    return test::built("QP_BUILD_DIR", QP_BUILD_DIR);
}

int run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The unit's `Key=value` lines, in order.
std::vector<std::pair<std::string, std::string>> unit_settings(const fs::path& unit) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(test::read_file(unit));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
        out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

class Installed : public test::ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ASSERT_EQ(run(std::string(QP_CMAKE) + " --install " + build_dir() + " --prefix " +
                      prefix().string()),
                  0);
    }
    fs::path prefix() const { return dir_ / "prefix"; }
    fs::path unit() const { return prefix() / "lib/systemd/system/quarn-pellofin.service"; }
};

// The port's packing list and documentation are what the install puts, with
// the rc.d scripts where Linux has its systemd files, and its version is the
// release's: a file added to the install without the port fails here.
TEST_F(Installed, ThePortPacksWhatTheInstallPuts) {
    const fs::path port = fs::path(QP_SOURCE_DIR) / "dist/freebsd/port";
    const std::map<std::string, std::string> freebsd_instead = {
        {"lib/systemd/system/quarn-pellofin.service", "etc/rc.d/quarn_pellofin"},
        {"lib/systemd/system/qp-receive.service", "etc/rc.d/qp_receive"},
        {"lib/sysusers.d/quarn-pellofin.conf", ""}};  // the port's USERS= instead
    const std::string docs = "share/doc/quarn_pellofin/";
    std::set<std::string> installed, installed_docs;
    for (const auto& entry : fs::recursive_directory_iterator(prefix())) {
        if (!entry.is_regular_file()) continue;
        std::string path = fs::relative(entry.path(), prefix()).string();
        if (const auto it = freebsd_instead.find(path); it != freebsd_instead.end())
            path = it->second;
        if (path.empty()) continue;
        if (path.starts_with(docs)) {
            installed_docs.insert(path.substr(docs.size()));
        } else {
            installed.insert(path.starts_with("share/man/") ? path + ".gz" : path);
        }
    }
    std::set<std::string> listed;
    std::istringstream plist(test::read_file(port / "pkg-plist"));
    for (std::string line; std::getline(plist, line);) listed.insert(line);
    EXPECT_EQ(listed, installed);

    const std::string makefile = test::read_file(port / "Makefile");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(makefile, m, std::regex("\\nPORTDOCS=\\s*([^\\n]*)")));
    std::set<std::string> portdocs;
    std::istringstream names(m[1].str());
    for (std::string name; names >> name;) portdocs.insert(name);
    EXPECT_EQ(portdocs, installed_docs);
    ASSERT_TRUE(std::regex_search(makefile, m, std::regex("\\nDISTVERSION=\\s*(\\S+)")));
    EXPECT_EQ(m[1].str(), QP_VERSION);
}

TEST_F(Installed, ServiceFilesPassTheirChecks) {
    for (const char* installed :
         {"sbin/quarn-pellofin", "sbin/qp-receive", "etc/quarn-pellofin/quarn-pellofin.env.example",
          "etc/quarn-pellofin/qp-receive.env.example", "share/man/man8/quarn-pellofin.8",
          "share/man/man8/qp-receive.8", "share/man/man1/qp-amqp.1"}) {
        EXPECT_TRUE(fs::exists(prefix() / installed)) << installed;
    }
    for (const char* script : {"quarn_pellofin", "qp_receive"}) {
        EXPECT_EQ(run("sh -n " + build_dir() + "/dist/rc.d/" + script), 0) << script;
    }
    if (run("command -v systemd-analyze") != 0) GTEST_SKIP() << "no systemd-analyze here";
    // The receiver runs the operator's command (zfs receive needs devices
    // and more), so it is held to less than the service.
    const std::pair<fs::path, double> units[] = {
        {unit(), 2.0}, {prefix() / "lib/systemd/system/qp-receive.service", 6.0}};
    for (const auto& [path, most] : units) {
        ASSERT_TRUE(fs::exists(path)) << path;
        const std::string verify = output_of("systemd-analyze verify " + path.string());
        EXPECT_EQ(verify.find(path.filename().string() + ":"), std::string::npos) << verify;
        const std::string security =
            output_of("systemd-analyze security --offline=yes " + path.string());
        std::smatch exposure;
        ASSERT_TRUE(
            std::regex_search(security, exposure, std::regex("exposure level.*: ([0-9.]+)")))
            << security;
        EXPECT_LE(std::stod(exposure[1]), most) << security;
        std::cout << path.filename().string() << ": systemd-analyze security: overall exposure "
                  << exposure[1] << "\n";
    }
}

// GNUInstallDirs' rule: the prefix /usr keeps its configuration in /etc,
// any other prefix in PREFIX/etc; the unit names what was installed, and the
// example file that holds a password's place is root's alone.
TEST_F(Installed, ConfigurationFollowsThePrefix) {
    const struct {
        std::string prefix;
        std::string confdir;
    } cases[] = {{"/usr", "/etc/quarn-pellofin"}, {"/usr/local", "/usr/local/etc/quarn-pellofin"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const fs::path destdir = dir_ / ("dest" + std::to_string(c.confdir.size()));
        ASSERT_EQ(run("DESTDIR=" + destdir.string() + " " + QP_CMAKE + " --install " + build_dir() +
                      " --prefix " + c.prefix),
                  0);
        const fs::path example = destdir / (c.confdir.substr(1) + "/quarn-pellofin.env.example");
        ASSERT_TRUE(fs::exists(example));
        EXPECT_EQ(fs::status(example).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        const auto settings = unit_settings(
            destdir / (c.prefix.substr(1) + "/lib/systemd/system/quarn-pellofin.service"));
        std::map<std::string, std::string> seen(settings.begin(), settings.end());
        EXPECT_EQ(seen["EnvironmentFile"], c.confdir + "/quarn-pellofin.env");
        EXPECT_EQ(seen["WorkingDirectory"], c.confdir);
        EXPECT_EQ(seen["ExecStart"], c.prefix + "/sbin/quarn-pellofin");
        EXPECT_EQ(seen["RestartPreventExitStatus"], "1");
    }
}

// What systemd would do: the unit's environment (the service's own paths
// moved into the scratch directory), the broker settings of its environment
// file, its working directory, its ExecStart; for a scratch prefix, and for
// the prefix /usr installed under DESTDIR.
TEST_F(Installed, InstalledBinaryServesWithTheUnitsSettings) {
    const fs::path destdir = dir_ / "dest";
    ASSERT_EQ(run("DESTDIR=" + destdir.string() + " " + QP_CMAKE + " --install " + build_dir() +
                  " --prefix /usr"),
              0);
    const struct {
        fs::path unit;
        fs::path root;  // what the unit's absolute paths are installed under
    } installs[] = {{unit(), "/"},
                    {destdir / "usr/lib/systemd/system/quarn-pellofin.service", destdir}};
    int round = 0;
    for (const auto& install : installs) {
        SCOPED_TRACE(install.unit.string());
        const fs::path state = dir_ / std::to_string(++round) / "var/lib/quarn-pellofin";
        const fs::path logs = dir_ / std::to_string(round) / "var/log/quarn-pellofin";
        fs::create_directories(state);
        fs::create_directories(logs);
        // The service's own directories move to the scratch ones; what was
        // installed is found under the install's root.
        const auto relocate = [&](const std::string& value) {
            if (value.starts_with("/var/lib/quarn-pellofin")) {
                return std::regex_replace(value, std::regex("^/var/lib/quarn-pellofin"),
                                          state.string());
            }
            if (value.starts_with("/var/log/quarn-pellofin")) {
                return std::regex_replace(value, std::regex("^/var/log/quarn-pellofin"),
                                          logs.string());
            }
            return value.starts_with('/') ? (install.root / value.substr(1)).string() : value;
        };
        test::ChildProcess::Env env{{"PATH", "/usr/bin:/bin"}};
        for (const auto& [key, value] : node().service_env(dir_.path(), "info")) {
            if (key.starts_with("AMQP_")) env[key] = value;  // the environment file
        }
        std::string program;
        fs::path cwd;
        for (const auto& [key, value] : unit_settings(install.unit)) {
            if (key == "Environment") {
                const auto eq = value.find('=');
                env[value.substr(0, eq)] = relocate(value.substr(eq + 1));
            } else if (key == "WorkingDirectory") {
                cwd = relocate(value);
            } else if (key == "ExecStart") {
                program = relocate(value);
            }
        }
        ASSERT_TRUE(fs::exists(program)) << program;
        ASSERT_TRUE(fs::is_directory(cwd)) << cwd;
        ASSERT_EQ(env["SPOOL_DIR"], (state / "spool").string());
        ASSERT_EQ(env["LOG_DIR"], logs.string());
        test::ChildProcess service(program, {}, env, cwd, dir_.path());
        ASSERT_TRUE(test::eventually(
            [&] {
                for (const auto& r : test::json_log(logs)) {
                    if (r.value("message", "") == "consuming dispatch on vhost pellofin_vhost") {
                        return true;
                    }
                }
                return false;
            },
            20s))
            << service.stderr_text();
        const std::string id = "936da01f-9abd-4d9d-80c7-02af85c822a8";
        EXPECT_EQ(
            call("image-distribute-status", id, ""),
            R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"code":1,"data":{"jobs":[]}}})");
        service.signal(SIGTERM);
        const auto status = service.wait(60s);
        ASSERT_TRUE(status && status->code);
        EXPECT_EQ(*status->code, 0);
    }
}

}  // namespace
}  // namespace quarn
