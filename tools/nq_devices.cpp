// Lists the NPU device kinds present and the device numbers of each, one line
// per kind: "<name>: <numbers joined by ", ">". Prints no line for a kind
// without a number, and "no device found" when no kind has one (when no kind is
// present, with a line on standard error saying how to have one); always exits 0.
#include <cstdio>
#include <string>
#include <vector>

#include "nqruntime/nqruntime.h"
#include "tool_arguments.h"
#include "tool_device_hint.h"

namespace {

constexpr const char* kUsage =
    "usage: nq_devices\n"
    "Lists the NPU device kinds present, one line per kind with the device numbers an accelerator\n"
    "opens it by: \"<kind>: <numbers>\" (e.g. \"orvix-rb: 0, 1\"). No line for a kind without a number\n"
    "(no device, or a visible list that names none of its devices or repeats one); \"no device found\"\n"
    "when no kind has one. With NQRUNTIME_VISIBLE_DEVICES the numbers are positions in its list,\n"
    "which accelerator creation refuses when two device kinds are present.\n"
    "  -h, --help  print this text\n"
    "Environment: NQRUNTIME_DEV_EMULATED_PCIE (emulated PCIe cards), NQRUNTIME_DEV_PLATFORM_PREFIX (the USB\n"
    "host service's names), NQRUNTIME_VISIBLE_DEVICES, NQRUNTIME_LOG_LEVEL.\n";

}  // namespace

int main(int argc, char** argv) {
  vantorel::tools::ToolArguments arguments;
  if (const auto stop = vantorel::tools::parseToolArguments(argc, argv, {kUsage, {}, {}, 0, 0}, arguments)) {
    return *stop;
  }
  // A kind present may have no number (a visible list that names none of its
  // devices, or one refused for a repeat): it gets no line.
  const std::vector<std::string> kinds = vantorel::getAvailableDevices();
  bool listed = false;
  for (const std::string& name : kinds) {
    const std::vector<int> numbers = vantorel::getAvailableDeviceNumbers(name);
    if (numbers.empty()) continue;
    listed = true;
    std::string line = name + ":";
    const char* separator = " ";
    for (int number : numbers) {
      line += separator + std::to_string(number);
      separator = ", ";
    }
    std::printf("%s\n", line.c_str());
  }
  // An empty listing would look like a tool that did nothing.
  if (!listed) {
    std::printf("%s\n", kinds.empty() ? "no device found"
                                      : "no device found: NQRUNTIME_VISIBLE_DEVICES leaves none of the devices present");
  }
  if (kinds.empty()) vantorel::tools::printNoDeviceHint();
  return 0;
}
