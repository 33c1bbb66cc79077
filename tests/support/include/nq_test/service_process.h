#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nq_test/usb_service.h"
#include "platform/name_prefix.h"

namespace nq_test {

// The simulated USB host service (the program at `program`,
// nq_usb_service_sim) in a process of its own, serving `devices` as its
// --device takes them ("0:card0:rb:pcie" a card, "0:usb0:rb" a USB device)
// with further arguments `options`. Apart from the test's process, its
// threads neither share the test's allocations nor live on in a forked
// child. It keeps none of the test's descriptors (a death test's pipe among
// them) and ends with the test's process, however that ends. While it lives
// the runtime's names carry its fresh prefix.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& program, const std::vector<std::string>& devices, const std::string& options) {
    const std::string prefix = freshPlatformPrefix();
    std::vector<std::string> arguments{program, "--prefix", prefix};
    std::istringstream words(options);
    for (std::string word; words >> word;) arguments.push_back(word);
    for (const std::string& device : devices) {
      arguments.push_back("--device");
      arguments.push_back(device);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], STDOUT_FILENO);
      ::close_range(3, ~0u, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
    char line[64];
    ready_ = pid_ > 0 && output_ != nullptr && std::fgets(line, sizeof line, output_) != nullptr &&
             std::string(line) == "ready\n";
    previous_prefix_ = vantorel::platform::setPlatformNamePrefixOverride(prefix);
  }
  ~ServiceProcess() {
    vantorel::platform::setPlatformNamePrefixOverride(previous_prefix_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ != nullptr) std::fclose(output_);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool ready() const { return ready_; }

 private:
  FILE* output_ = nullptr;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::optional<std::string> previous_prefix_;
};

}  // namespace nq_test
