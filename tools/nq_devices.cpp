// Lists the NPU device kinds present and the device numbers of each, one line
// per kind: "<name>: <numbers joined by ", ">". Prints no device line when
// there is none; always exits 0.
#include <cstdio>
#include <string>

#include "nqruntime/nqruntime.h"

int main() {
  for (const std::string& name : vantorel::getAvailableDevices()) {
    std::string line = name + ":";
    const char* separator = " ";
    for (int number : vantorel::getAvailableDeviceNumbers(name)) {
      line += separator + std::to_string(number);
      separator = ", ";
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
