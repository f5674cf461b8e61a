/*
 * Forks and execs a program with its output sent to files in the output directory, then polls for
 * its end. The constructor builds all argument and environment arrays before the fork, so the
 * child has nothing left to allocate. The first wait that finds the child ended reaps it and keeps
 * the result in status_; later waits and the destructor go by that value instead of asking the
 * system again.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "temp_dir.hpp"

namespace quarn::test {

ChildProcess::ChildProcess(const std::filesystem::path& program, std::vector<std::string> args,
                           const Env& env, const std::filesystem::path& cwd,
                           const std::filesystem::path& output_dir, Stdout out_mode)
    : stdout_path_(output_dir / "stdout.txt"), stderr_path_(output_dir / "stderr.txt") {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);

    // These pointers aim into argv_text and env_text, so neither may change from here on; execve
    // needs a null pointer at the end of each array.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out = -1;
    if (out_mode == Stdout::DeadPipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
        ::close(fds[0]);
        // With the read end closed before the fork, the child's writes fail with EPIPE, or SIGPIPE
        // ends it.
        out = fds[1];
    } else {
        // dup2 does not copy the close-on-exec flag, so the program keeps descriptors 1 and 2 but
        // not these originals.
        out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) throw std::runtime_error("cannot create output files");

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        ::dup2(out, 1);
        ::dup2(err, 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        // The parent sees these failures as exit codes: 126 for the directory, 127 for the exec.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
}

ChildProcess::~ChildProcess() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
}

void ChildProcess::signal(int sig) const {
    ::kill(pid_, sig);
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
    eventually(
        [&] {
            if (status_) return true;
            int raw = 0;
            // While the child still runs waitpid returns 0, so status_ stays empty and polling
            // goes on.
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                ExitStatus s;
                if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
                if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
                status_ = s;
            }
            return status_.has_value();
        },
        timeout);
    return status_;
}

std::string ChildProcess::stdout_text() const {
    return read_file(stdout_path_);
}
std::string ChildProcess::stderr_text() const {
    return read_file(stderr_path_);
}

}  // namespace quarn::test
