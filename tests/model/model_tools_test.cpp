// The command-line tools on model files with a malformed model description:
// each reports the create step's status and exits 1 instead of ending the
// process by abort.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>

#include "model_fixture.h"

namespace model_test {
namespace {

// The exit code as the shell reports it: 128 + the signal for a process a signal ended.
struct ToolRun {
  int exitCode = -1;
  std::string output;
};

ToolRun run(const std::string& tool, const std::string& path) {
  ToolRun result;
  const std::string command = "NQRUNTIME_LOG_LEVEL=off '" + tool + "' '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return result;
  }
  char chunk[256];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

using ToolTest = ModelTest;

TEST_F(ToolTest, AMalformedDescriptionFailsTheCreateStep) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
  };
  const Case cases[] = {
      {"host layer without srcShape",
       [](nlohmann::json& d) {
         d["npu_0"]["isUnsupported"] = true;
         d["npu_0"].erase("srcShape");
       }},
      {"model inputs not a list", [](nlohmann::json& d) { d["info"]["modelInputList"] = 5; }},
  };
  const struct {
    const char* tool;
    std::string output;
  } tools[] = {{NQ_MODEL_INFO, "Model_BrokenZFT\n"}, {NQ_LAUNCH_CHECK, "create: Model_BrokenZFT\n"}};
  for (const Case& c : cases) {
    nlohmann::json document = chainDoc(1).toJson();
    c.change(document);
    writer::ModelSpec spec = minimalSpec();
    spec.metadata = {writer::metadatumOf(nlohmann::json::to_msgpack(document))};
    const std::string path = write(spec, std::string(c.name) + ".zft");
    for (const auto& tool : tools) {
      SCOPED_TRACE(std::string(c.name) + ", " + tool.tool);
      const ToolRun result = run(tool.tool, path);
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.output, tool.output);
    }
  }
}

}  // namespace
}  // namespace model_test
