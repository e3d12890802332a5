// Runs the built praxload as a child process: a whole command with its
// exit code and output, or a `praxload simulate` server kept running in the
// background while a test downloads into it.
#ifndef PRAXLOAD_TESTS_TOOLPROCESS_H
#define PRAXLOAD_TESTS_TOOLPROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace tooltest {

struct Output {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class Child {
 public:
  // stdoutPath: a file to take the child's stdout instead of the pipe, and
  // its stderr too if stderrToo; tool: the program to run.
  explicit Child(const std::vector<std::string>& args, const std::string& stdoutPath = "", bool stderrToo = false,
                 const std::string& tool = PRAXLOAD_TOOL) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      int out = stdoutPath.empty() ? outPipe[1] : open(stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
      if (out < 0) _exit(126);
      dup2(out, STDOUT_FILENO);
      dup2(stderrToo && !stdoutPath.empty() ? out : errPipe[1], STDERR_FILENO);
      std::vector<char*> argv;
      std::string program = tool;
      argv.push_back(&program[0]);
      std::vector<std::string> copy = args;
      for (std::string& arg : copy) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line the child writes to stdout (the server's path).
  std::string FirstLine(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.out.find('\n') == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !Pump(100)) break;
    }
    return output_.out.substr(0, output_.out.find('\n'));
  }

  pid_t Pid() const { return pid_; }

  // Collects output until stdout holds text; false when timeout passed
  // or the child closed its output first.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !Pump(20)) return false;
    }
    return true;
  }
  const Output& SoFar() const { return output_; }

  void Signal(int signalNumber) { kill(pid_, signalNumber); }

  // Sends SIGTERM (if asked), then collects everything until the child ends.
  Output Finish(bool terminate) {
    if (terminate) kill(pid_, SIGTERM);
    while (Pump(-1)) {
    }
    Wait();
    return output_;
  }

 private:
  // Reads what is there; false once both pipes are closed.
  bool Pump(int timeoutMs) {
    if (out_ < 0 && err_ < 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = (out_ >= 0) + (err_ >= 0);
    if (open == 0) return false;
    if (poll(fds, 2, timeoutMs) <= 0) return true;
    Drain(fds[0], out_, output_.out);
    Drain(fds[1], err_, output_.err);
    return true;
  }
  static void Drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) return;
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }
  void Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
      output_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  Output output_;
};

inline Output RunTool(const std::vector<std::string>& args) { return Child(args).Finish(false); }

// Sets an environment variable for the children started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

}  // namespace tooltest

#endif
