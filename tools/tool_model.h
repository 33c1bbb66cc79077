#pragma once

// Model creation as the command-line tools do it: the configuration
// --core-mode names, the accelerator --device names, and the line each step
// of a check tool prints.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/acc_impl.h"
#include "model/model_impl.h"
#include "tool_arguments.h"
#include "tool_device_hint.h"

namespace vantorel {

// The values --core-mode takes.
inline const std::vector<std::string> kCoreModes = {"auto", "single"};

// What --core-mode takes, for the usage texts.
inline constexpr const char* kCoreModeUsage =
    "  --core-mode MODE  the configuration the model is created with:\n"
    "                    auto    the default ModelConfig, also without the option: a relocatable\n"
    "                            model is spread over every core of its device\n"
    "                    single  single-core mode on Core0 of Cluster0, which a relocatable model without\n"
    "                            multi-activation (zftgen resident) needs\n";

// What --device takes, for the usage texts of the check tools.
inline constexpr const char* kDeviceUsage =
    "  --device NAME[:N] the accelerator to open: a device kind or family as nq_devices lists them\n"
    "                    (orvix-rb, quendal-rb-usb, quendal-usb, ...) and its device number N (default 0);\n"
    "                    without the option auto:0, which refuses to choose between two device kinds\n"
    "                    (Acc_AmbiguousDevice)\n";

// The accelerator a check tool opens: Accelerator::create's name and number.
struct DeviceChoice {
  std::string name = "auto";
  int number = 0;
};

// The accelerator --device names ("auto", 0 without the option); none for a
// value it does not take.
inline std::optional<DeviceChoice> toolDevice(const tools::ToolArguments& arguments) {
  DeviceChoice choice;
  const auto device = arguments.options.find("--device");
  if (device == arguments.options.end()) return choice;
  const std::string& text = device->second;
  const size_t colon = text.rfind(':');
  choice.name = text.substr(0, colon);
  bool taken = !choice.name.empty();
  if (colon != std::string::npos) {
    // A device number has a few digits at most; more would overflow.
    const std::string digits = text.substr(colon + 1);
    taken = taken && !digits.empty() && digits.size() <= 4 &&
            digits.find_first_not_of("0123456789") == std::string::npos;
    if (taken) choice.number = std::stoi(digits);
  }
  if (taken) return choice;
  std::fprintf(stderr, "--device takes NAME[:N], not %s\n", text.c_str());
  return std::nullopt;
}

// The configuration --core-mode names, one of kCoreModes (the default one
// without the option).
inline ModelConfig toolModelConfig(const tools::ToolArguments& arguments) {
  ModelConfig config;
  const auto mode = arguments.options.find("--core-mode");
  if (mode != arguments.options.end() && mode->second == "single") {
    config.setSingleCoreMode({CoreId{Cluster::Cluster0, Core::Core0}});
  }
  return config;
}

// Prints "<step>: <status name>" at once; true when the step succeeded.
inline bool report(const char* step, StatusCode status) {
  std::printf("%s: %s\n", step, statusCodeToString(status).c_str());
  std::fflush(stdout);
  return status == StatusCode::OK;
}

// What a check tool works on: the model and the accelerator of its command
// line ([--core-mode MODE] [--device NAME[:N]] FILE).
struct CheckSubject {
  std::unique_ptr<ModelImpl> model;
  std::unique_ptr<AcceleratorImpl> accelerator;
};

// Creates and opens both, reporting the steps "create" and "open"; the exit
// status when the tool ends here (its usage, or 1 at a failed step).
inline std::optional<int> openCheckSubject(int argc, char** argv, const char* usage, CheckSubject& subject) {
  tools::ToolArguments arguments;
  if (const auto stop = tools::parseToolArguments(
          argc, argv, {usage, {}, {"--core-mode", "--device"}, 1, 1, {{"--core-mode", kCoreModes}}}, arguments)) {
    return stop;
  }
  const std::optional<DeviceChoice> device = toolDevice(arguments);
  if (!device) return tools::printUsage(usage, false);
  StatusCode status = StatusCode::OK;
  subject.model = ModelImpl::create(arguments.positional.front(), toolModelConfig(arguments), status);
  if (!report("create", status)) return 1;
  subject.accelerator = AcceleratorImpl::create(device->name, device->number, status);
  if (!report("open", status)) {
    // No device at all, or none of that kind or number (or a visible list refused).
    if (status == StatusCode::Acc_DeviceNotFound || status == StatusCode::Driver_NotInitialized) {
      tools::printNoDeviceHint();
    }
    return 1;
  }
  return std::nullopt;
}

}  // namespace vantorel
