// The command-line tools on model files with a malformed model description:
// each reports the create step's status and exits 1 instead of ending the
// process by abort. nq_launch_check on the simulated USB host service's card
// with files whose input or output lies in a core's on-chip memory.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>

#include "model_fixture.h"
#include "nq_test/usb_service.h"

namespace model_test {
namespace {

// The exit code as the shell reports it: 128 + the signal for a process a signal ended.
struct ToolRun {
  int exitCode = -1;
  std::string output;
};

// `environment` and `arguments` go before and after the tool as they stand;
// with `errors` its error lines come after its output, else none.
ToolRun run(const std::string& tool, const std::string& path, const std::string& environment = "",
            const std::string& arguments = "", bool errors = false) {
  ToolRun result;
  const std::string command = environment + (errors ? " NQRUNTIME_LOG_LEVEL=err '" : " NQRUNTIME_LOG_LEVEL=off '") +
                              tool + "' " + arguments + " '" + path + "' " + (errors ? "2>&1" : "2>/dev/null");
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

// nq_launch_check on the simulated USB host service's quendal-rb card, the
// fixed-address file for it with its input in Core0's SRAM and its output
// 0x1000 above (or in DDR): a file whose output the card cannot read back is
// refused at launch with the line that names the output, one whose input
// alone lies there launches and disposes twice.
TEST_F(ToolTest, LaunchCheckOnTheQuendalCardSaysWhyAnOutputInSramIsRefused) {
  usb_sim::ServiceConfig config;
  usb_sim::DeviceSpec card = nq_test::UsbService::rb(0, "card0");
  card.attachment = usb_sim::Attachment::Pcie;
  config.devices = {card};
  nq_test::UsbService service(config);
  const std::string environment = "NQRUNTIME_DEV_PLATFORM_PREFIX='" + service.prefix() + "'";
  constexpr uint64_t kSram = 0x109000000;
  const struct {
    const char* name;
    uint64_t output;
    int exitCode;
    std::string lines;
  } cases[] = {
      {"output in SRAM", kSram + 0x1000, 1,
       "create: OK\nopen: OK\nsetFixedAddressModel: output \"output_0\" of bundle 0 lies at 0x109001000, in the "
       "on-chip memory of core [10001], and quendal-rb reads outputs back from its DDR only.\nlaunch: "
       "Model_IsNotSupportedHardware\n"},
      {"output in DDR", 0x800001000, 0, "create: OK\nopen: OK\nlaunch: OK\ndispose: OK\nlaunch: OK\ndispose: OK\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer::ModelSpec spec = writer::minimalModel(0x70000, 4);
    spec.bundles[0].inputs[0].placements[0].address = kSram;
    spec.bundles[0].outputs[0].placements[0].address = c.output;
    const ToolRun result = run(NQ_LAUNCH_CHECK, write(spec, "quendal.zft"), environment, "--device quendal-rb", true);
    EXPECT_EQ(result.exitCode, c.exitCode);
    // Log lines carry a time and a source position before their text.
    std::string lines;
    for (size_t start = 0; start < result.output.size();) {
      const size_t end = result.output.find('\n', start);
      std::string line = result.output.substr(start, end - start);
      const size_t text = line.find("] ");
      if (line.rfind('E', 0) == 0 && text != std::string::npos) line = line.substr(text + 2);
      lines += line + "\n";
      start = end == std::string::npos ? result.output.size() : end + 1;
    }
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace model_test
