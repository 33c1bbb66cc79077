#pragma once

// Programs the USB tests run beside them: the simulated service as a process
// of its own (nq_usb_service_sim, whose path the test defines as
// NQ_USB_SERVICE_SIM) and the clients that speak to it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// A number of /proc/<pid>/status, e.g. "RssAnon" (kB) or "voluntary_ctxt_switches"; 0 when absent.
inline uint64_t statusField(const std::string& path, const std::string& field) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// The process's private memory in RAM: its heap and anonymous mappings, not the sections it shares.
inline uint64_t residentAnonBytes(pid_t pid) {
  return statusField("/proc/" + std::to_string(pid) + "/status", "RssAnon") * 1024;
}

// Times its threads have gone to sleep or been put off the processor: a
// process that spins keeps adding to it, one that waits does not.
inline uint64_t contextSwitches(pid_t pid) {
  uint64_t switches = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string status = task.path() / "status";
    switches += statusField(status, "voluntary_ctxt_switches") + statusField(status, "nonvoluntary_ctxt_switches");
  }
  return switches;
}

// The processor time the process has spent, in user and system mode.
inline double cpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // After the command's closing parenthesis: state is field 3, utime 14, stime 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  uint64_t ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One run of a program, its standard output read through a pipe (its
// standard error into `errorPath` when one is given); killed when the test
// leaves it running.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> arguments, const std::string& errorPath = "") {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int output[2];
    if (::pipe(output) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    if (!errorPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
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
