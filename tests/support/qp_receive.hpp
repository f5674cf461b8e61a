#pragma once
// qp-receive as a child process on a loopback port, with its JSON log in a
// directory of its own.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "built.hpp"
#include "child_process.hpp"
#include "eventually.hpp"
#include "json_log.hpp"
#include "ports.hpp"

namespace quarn::test {

/// An executable shell script `dir/name` running `text`: a command for --exec.
inline std::filesystem::path shell_script(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& text) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << text << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

class QpReceive {
  public:
    /// Started with `args` after --listen, once it says it listens (a
    /// connection to find out would be a stream to it).
    QpReceive(const std::string& program, std::vector<std::string> args,
              const std::filesystem::path& dir)
        : port_(free_port()), logs_(dir / "logs") {
        args.insert(args.begin(), {std::string("--listen"), "127.0.0.1:" + std::to_string(port_)});
        const std::size_t before = listening_lines();
        child_ = std::make_unique<ChildProcess>(
            program, std::move(args),
            ChildProcess::Env{{"LOG_DIR", logs_.string()}, {"PATH", "/usr/bin:/bin"}}, dir, dir);
        started_ = eventually([&] { return listening_lines() > before; }, std::chrono::seconds(10));
    }

    bool started() const noexcept { return started_; }
    unsigned short port() const noexcept { return port_; }
    ChildProcess& process() { return *child_; }

    std::vector<std::string> messages() const { return test::messages(json_log(logs_)); }

    /// Whether a line starting with `prefix` is logged within `limit`.
    bool logged(const std::string& prefix,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return eventually(
            [&] {
                for (const auto& m : messages()) {
                    if (m.starts_with(prefix)) return true;
                }
                return false;
            },
            limit);
    }

  private:
    std::size_t listening_lines() const {
        std::size_t n = 0;
        for (const auto& m : messages()) n += m.starts_with("qp-receive listening on ");
        return n;
    }

    unsigned short port_;
    std::filesystem::path logs_;
    std::unique_ptr<ChildProcess> child_;
    bool started_ = false;
};

}  // namespace quarn::test
