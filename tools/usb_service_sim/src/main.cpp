// nq_usb_service_sim: the simulated USB host service as a process of its own.
//   nq_usb_service_sim [--prefix P] [--resident H,W,C[:float]] [--run-us N]
//                      --device <id>:<name>:<ra|rb>[:<usb|pcie>] ...
// A device is a USB one unless its fourth field is "pcie": then it is served
// as a PCIe card, which the runtime opens as quendal-ra or quendal-rb. Runs
// change no memory unless --resident makes them run the resident preset's program.
// Prints "ready" once its pipes and sections exist; on SIGTERM (or SIGINT) it
// closes every connection, unlinks its sections and exits 0. What it has to
// say besides goes to standard error.
#include <pthread.h>
#include <signal.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/name_prefix.h"
#include "tool_arguments.h"
#include "usb_service_sim/resident_program.h"
#include "usb_service_sim/simulated_usb_service.h"
#include "vcommon/log.h"

namespace {

using vantorel::usb_sim::DeviceSpec;

constexpr const char* kUsage =
    "usage: nq_usb_service_sim [--prefix P] [--resident H,W,C[:float]] [--run-us N]\n"
    "                          --device <id>:<name>:<ra|rb>[:<usb|pcie>] [--device ...]\n"
    "Stands in for the USB host service: serves simulated QUENDAL devices over its pipes and\n"
    "shared-memory sections, prints \"ready\" once they exist, and runs until SIGTERM or SIGINT, which\n"
    "close its connections, remove its sections and end it with exit status 0.\n"
    "  --prefix P                   put P before the names of its pipes and sections (default:\n"
    "                               NQRUNTIME_DEV_PLATFORM_PREFIX); a runtime started with that\n"
    "                               variable set to P finds its devices\n"
    "  --device <id>:<name>:<ra|rb>[:<usb|pcie>]\n"
    "                               serve a device: its id, its name, its revision (ra or rb) and how\n"
    "                               it is attached: usb (default) serves quendal-ra-usb or\n"
    "                               quendal-rb-usb, pcie a card of kind quendal-ra or quendal-rb,\n"
    "                               which takes pinned memory; at least one\n"
    "  --resident H,W,C[:float]     every run on Core0 carries out the program of zftgen's resident\n"
    "                               preset for an input of H x W x C elements (uint8, float32 with\n"
    "                               \":float\"): each output element is its input element + 1;\n"
    "                               without it, runs change no memory\n"
    "  --run-us N                   a run ends N microseconds after it starts (default 200, at most\n"
    "                               one hour)\n"
    "  -h, --help                   print this text\n"
    "Environment: NQRUNTIME_DEV_PLATFORM_PREFIX (the default prefix).\n";

int refuse(const std::string& what) { return vantorel::tools::refuseCommandLine(kUsage, what); }

// <id>:<name>:<ra|rb>[:<usb|pcie>]; the name may itself hold colons.
bool parseDevice(std::string text, DeviceSpec& spec) {
  const size_t tail = text.rfind(':');
  const std::string attachment = tail == std::string::npos ? "" : text.substr(tail + 1);
  if (attachment == "usb" || attachment == "pcie") {
    spec.attachment = attachment == "pcie" ? vantorel::usb_sim::Attachment::Pcie : vantorel::usb_sim::Attachment::Usb;
    text.resize(tail);
  }
  const size_t first = text.find(':');
  const size_t last = text.rfind(':');
  if (first == std::string::npos || first == last || first == 0) return false;
  const std::string id = text.substr(0, first);
  if (id.find_first_not_of("0123456789") != std::string::npos || id.size() > 9) return false;
  spec.id = static_cast<uint32_t>(std::stoul(id));
  spec.name = text.substr(first + 1, last - first - 1);
  const std::string revision = text.substr(last + 1);
  if (spec.name.empty()) return false;
  if (revision == "ra") {
    spec.targetWord = vantorel::usb_sim::kTargetRa;
  } else if (revision == "rb") {
    spec.targetWord = vantorel::usb_sim::kTargetRb;
  } else {
    return false;
  }
  return true;
}

// The most input elements --resident takes (64 MiB of float32).
constexpr uint64_t kMaxResidentElements = uint64_t{1} << 24;
// The longest run --run-us sets: an hour.
constexpr uint64_t kMaxRunUs = uint64_t{3600} * 1000 * 1000;

// H,W,C[:float], each extent at least 1.
bool parseResident(const std::string& text, vantorel::usb_sim::ResidentInput& input) {
  const size_t colon = text.find(':');
  const std::string extents = text.substr(0, colon);
  if (colon != std::string::npos && text.substr(colon + 1) != "float") return false;
  input.isFloat = colon != std::string::npos;
  input.elements = 1;
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t comma = extents.find(',', start);
    if ((i < 2) != (comma != std::string::npos)) return false;
    const std::string part = extents.substr(start, i < 2 ? comma - start : std::string::npos);
    if (part.empty() || part.size() > 8 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    const uint64_t extent = std::stoull(part);
    if (extent == 0) return false;
    input.elements *= extent;
    if (input.elements > kMaxResidentElements) return false;
    start = comma + 1;
  }
  return true;
}

// Every client process may hold 32 connections of a device: the service takes
// as many descriptors as the system lets it have.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Standard output says only "ready"; the service's lines go to standard error.
void logToStandardError() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  sink->set_pattern("nq_usb_service_sim: %v");
  vantorel::vcommon::defaultLogger()->sinks().assign(1, sink);
}

}  // namespace

int main(int argc, char** argv) {
  if (vantorel::tools::asksForHelp(argc, argv)) return vantorel::tools::printUsage(kUsage, true);
  vantorel::usb_sim::ServiceConfig config;
  config.prefix = vantorel::platform::platformNamePrefix();
  std::optional<vantorel::usb_sim::ResidentInput> resident;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool valued =
        argument == "--prefix" || argument == "--resident" || argument == "--run-us" || argument == "--device";
    if (!valued)
      return refuse((argument.size() < 2 || argument[0] != '-' ? "unexpected argument " : "unknown flag ") + argument);
    if (i + 1 == argc) return refuse("no value after " + argument);
    const std::string value = argv[++i];
    if (argument == "--prefix") {
      config.prefix = value;
    } else if (argument == "--resident") {
      resident.emplace();
      if (!parseResident(value, *resident)) return refuse("nq_usb_service_sim: bad resident input '" + value + "'");
    } else if (argument == "--run-us") {
      if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stoull(value) > kMaxRunUs) {
        return refuse("nq_usb_service_sim: bad run time '" + value + "'");
      }
      config.inferLatency = std::chrono::microseconds(std::stoull(value));
    } else {
      DeviceSpec spec;
      if (!parseDevice(value, spec)) return refuse("nq_usb_service_sim: bad device '" + value + "'");
      config.devices.push_back(spec);
    }
  }
  if (config.devices.empty()) return refuse("missing --device");
  raiseDescriptorLimit();
  logToStandardError();

  // Every thread of the service inherits the blocked signals; only sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  vantorel::usb_sim::SimulatedUsbService service(config);
  if (resident) service.setRunHook(vantorel::usb_sim::residentRunHook(service, *resident));
  std::string error;
  if (!service.start(&error)) {
    std::fprintf(stderr, "nq_usb_service_sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  service.stop();
  service.unlinkSections();
  return 0;
}
