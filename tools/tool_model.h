#pragma once

// Model creation as the command-line tools do it: the configuration
// --core-mode names, and the line each step of a check tool prints.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "accelerator/acc_impl.h"
#include "model/model_impl.h"
#include "tool_arguments.h"

namespace vantorel {

// What --core-mode takes, for the usage texts.
inline constexpr const char* kCoreModeUsage =
    "  --core-mode MODE  the configuration the model is created with:\n"
    "                    auto    the default ModelConfig, also without the option: a relocatable\n"
    "                            model is spread over every core of its device\n"
    "                    single  single-core mode on Core0 of Cluster0, which a relocatable model without\n"
    "                            multi-activation (zftgen resident) needs\n";

// The configuration --core-mode names (the default one without the option);
// none for a name it does not take.
inline std::optional<ModelConfig> toolModelConfig(const tools::ToolArguments& arguments) {
  ModelConfig config;
  const auto mode = arguments.options.find("--core-mode");
  if (mode == arguments.options.end() || mode->second == "auto") return config;
  if (mode->second == "single" && config.setSingleCoreMode({CoreId{Cluster::Cluster0, Core::Core0}})) return config;
  std::fprintf(stderr, "unknown core mode %s\n", mode->second.c_str());
  return std::nullopt;
}

// Prints "<step>: <status name>" at once; true when the step succeeded.
inline bool report(const char* step, StatusCode status) {
  std::printf("%s: %s\n", step, statusCodeToString(status).c_str());
  std::fflush(stdout);
  return status == StatusCode::OK;
}

// What a check tool works on: the model of its command line ([--core-mode
// MODE] FILE) and the "auto" accelerator.
struct CheckSubject {
  std::unique_ptr<ModelImpl> model;
  std::unique_ptr<AcceleratorImpl> accelerator;
};

// Creates and opens both, reporting the steps "create" and "open"; the exit
// status when the tool ends here (its usage, or 1 at a failed step).
inline std::optional<int> openCheckSubject(int argc, char** argv, const char* usage, CheckSubject& subject) {
  tools::ToolArguments arguments;
  if (const auto stop = tools::parseToolArguments(argc, argv, {usage, {}, {"--core-mode"}, 1, 1}, arguments)) {
    return stop;
  }
  const std::optional<ModelConfig> config = toolModelConfig(arguments);
  if (!config) return tools::printUsage(usage, false);
  StatusCode status = StatusCode::OK;
  subject.model = ModelImpl::create(arguments.positional.front(), *config, status);
  if (!report("create", status)) return 1;
  subject.accelerator = AcceleratorImpl::create("auto", 0, status);
  if (!report("open", status)) return 1;
  return std::nullopt;
}

}  // namespace vantorel
