#pragma once

// nq_usb_service_sim in a process of its own (NQ_USB_SERVICE_SIM is its path),
// for tests whose processes fork: a service inside the test process would
// live on in every child as a copy without its threads.

#include <signal.h>
#include <stdio.h>

#include <cstdlib>
#include <string>

namespace api_test {

// Serves one quendal-rb device under `prefix`, given as nq_usb_service_sim's
// --device takes it ("0:card0:rb:pcie" a card, "0:usb0:rb" a USB device),
// whose runs carry out the resident program for a float input of (4, 4, 3)
// (each output element is its input element + 1), each run taking `runUs`.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& prefix, const std::string& device, int runUs) {
    const std::string command = std::string("echo $$; exec ") + NQ_USB_SERVICE_SIM + " --prefix " + prefix +
                                " --device " + device + " --resident 4,4,3:float --run-us " + std::to_string(runUs);
    output_ = ::popen(command.c_str(), "r");
    char line[64];
    if (output_ == nullptr || std::fgets(line, sizeof line, output_) == nullptr) return;
    pid_ = std::atoi(line);
    ready_ = std::fgets(line, sizeof line, output_) != nullptr && std::string(line) == "ready\n";
  }
  ~ServiceProcess() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (output_ != nullptr) ::pclose(output_);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool ready() const { return ready_; }

 private:
  FILE* output_ = nullptr;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace api_test
