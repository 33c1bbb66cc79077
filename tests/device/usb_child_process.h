#pragma once

// Programs the USB tests run beside them: the simulated service as a process
// of its own (nq_usb_service_sim, whose path the test defines as
// NQ_USB_SERVICE_SIM) and the clients that speak to it.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantorel::usb_test {

using namespace std::chrono_literals;

// The threads a process runs now.
inline size_t threadsOf(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tasks, error), {}));
}

// One run of a program, its standard output read through a pipe; killed when
// the test leaves it running.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int output[2];
    if (::pipe(output) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    output_ = output[0];
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first line the program prints, within a bound.
  std::string firstLine(std::chrono::seconds bound = 10s) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{output_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t got = ::read(output_, buffer, sizeof(buffer));
      if (got <= 0) break;
      line.append(buffer, static_cast<size_t>(got));
    }
    return line.substr(0, line.find('\n'));
  }

  // Sends `signal` and returns the exit status (-1 when it did not exit normally).
  int stopWith(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool started() const { return pid_ > 0; }
  // Stops it (SIGSTOP) and returns once it is stopped; the end of the object still kills it.
  void pause() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    int status = 0;
    ::waitpid(pid_, &status, WUNTRACED);
  }
  pid_t pid() const { return pid_; }

  // Whether it still runs; false once it has exited (and been waited for).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  // Waits for the exit, within a bound; the exit status (-1 when it did not exit normally).
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return pid_ > 0 ? -1 : exit_;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int exit_ = -1;
};

inline std::vector<std::string> serviceArguments(const std::string& prefix, const std::vector<std::string>& devices) {
  std::vector<std::string> arguments = {NQ_USB_SERVICE_SIM, "--prefix", prefix};
  for (const auto& device : devices) {
    arguments.push_back("--device");
    arguments.push_back(device);
  }
  return arguments;
}

// The program nq_usb_service_sim with the given devices.
class ServiceProcess : public ChildProcess {
 public:
  ServiceProcess(const std::string& prefix, const std::vector<std::string>& devices)
      : ChildProcess(serviceArguments(prefix, devices)) {}
};

}  // namespace vantorel::usb_test
