#pragma once
// Runs a built program as a child process with a chosen environment and
// working directory, its standard output and error captured in files.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"

namespace quarn::test {

struct ExitStatus {
    std::optional<int> code;    // set when the process exited
    std::optional<int> signal;  // set when a signal ended it
};

class ChildProcess {
  public:
    using Env = std::map<std::string, std::string>;

    enum class Stdout {
        File,      // captured in output_dir/stdout.txt
        DeadPipe,  // a pipe whose reader is already gone
    };

    /// Starts `program` with exactly `env` as its environment.
    ChildProcess(const std::filesystem::path& program, std::vector<std::string> args,
                 const Env& env, const std::filesystem::path& cwd,
                 const std::filesystem::path& output_dir, Stdout out_mode = Stdout::File);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void signal(int sig) const;
    pid_t pid() const noexcept { return pid_; }

    /// Waits up to `timeout` for the child to end; nullopt if it did not.
    std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);

    std::string stdout_text() const;
    std::string stderr_text() const;

  private:
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    std::filesystem::path stdout_path_;
    std::filesystem::path stderr_path_;
};

}  // namespace quarn::test
