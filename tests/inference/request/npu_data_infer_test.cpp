// Requests on NPUData: on the device (read and written in place, the program
// relocated to the data once), in host memory (as an ordinary request), and
// every refusal before anything runs.

#include <gtest/gtest.h>

#include <thread>

#include "inference/request/npu_data_run.h"
#include "nq_test/log_capture.h"
#include "platform/emulated/emulated_pcie.h"
#include "resident_fixture.h"

namespace resident_test {
namespace {

// On both device kinds, inputs held on the device give outputs that the call makes on the device,
// and each output value is the input plus core 0's constant.
TEST(NPUDataInfer, DeviceResidentRunsInPlaceOnEveryDeviceKind) {
  for (const DeviceKind kind : {DeviceKind::OrvixRb, DeviceKind::QuendalRb}) {
    SCOPED_TRACE(kind == DeviceKind::OrvixRb ? "orvix-rb" : "quendal-rb");
    ResidentModel fixture(kind);
    ASSERT_EQ(fixture.status, StatusCode::OK);
    const std::vector<uint8_t> values = fixture.pattern(1);
    std::vector<NPUData> inputs{fixture.input(values, true)};
    StatusCode status = StatusCode::InternalError;
    // This form makes its own outputs and reports through status. The other form takes the
    // caller's output list and returns the status.
    std::vector<NPUData> outputs = fixture.model().inferNPUData(inputs, 0, false, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(implOf(outputs[0]).residency(), NPUDataImpl::kDevice);
    EXPECT_TRUE(implOf(outputs[0]).deviceNewer());
    EXPECT_EQ(ResidentModel::valuesOf(outputs[0]), plusCore0(values));
    // Nothing went through the model's host buffers or its queue.
    fixture.expectClean();
  }
}

// Runs the same request on an emulated card instead of the recording device: the accelerator is
// resolved from the device name, the program is hooked into the card's runs, and the card must
// record no violations by the end.
TEST(NPUDataInfer, DeviceResidentOnAnEmulatedCard) {
  platform::CardSpec spec;
  auto card = platform::plug(0, spec);
  ASSERT_TRUE(card);
  const hwprof::HardwareDescription hardware("orvix-rb");
  card->setRunHook(nq_test::ResidentProgram(hardware, 48, false).cardHook());
  StatusCode status = StatusCode::InternalError;
  const DeviceConfig row = resolveDeviceConfig("orvix-rb", status);
  ScratchDirectory dir;
  auto model = ModelImpl::create(dir.write(writer::residentModel(0x70000, 3)), onCore0(), status);
  ASSERT_EQ(status, StatusCode::OK);
  auto accelerator = AcceleratorImpl::createWith(row, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
  std::vector<uint8_t> values(48);
  // Values run 0, 5, 10 and so on up to 235 at i = 47, all within a byte.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 5);
  NPUData input = model->acquireInputNPUData(0, {1, 4, 4, 3}, 0, false, DataType::Uint8, status);
  ASSERT_EQ(status, StatusCode::OK);
  // The input is filled while its data is still in host memory, before launch is called on it with
  // the accelerator.
  std::memcpy(implOf(input).hostData(), values.data(), values.size());
  ASSERT_EQ(implOf(input).launch(*accelerator), StatusCode::OK);
  std::vector<NPUData> inputs{input};
  // Two requests on the same launched input: the second must give the same result as the first.
  for (int request = 0; request < 2; ++request) {
    std::vector<NPUData> outputs = model->inferNPUData(inputs, 0, false, status);
    ASSERT_EQ(status, StatusCode::OK);
    EXPECT_EQ(ResidentModel::valuesOf(outputs[0]), plusCore0(values));
  }
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_EQ(card->violations(), 0u);
}

// Host-resident data runs as the same request on host arrays does.
TEST(NPUDataInfer, HostResidentEqualsTheOrdinaryRequest) {
  ResidentModel fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  const std::vector<uint8_t> values = fixture.pattern(2);
  std::vector<NPUData> inputs{fixture.input(values, false)};
  StatusCode status = StatusCode::InternalError;
  std::vector<NPUData> outputs = fixture.model().inferNPUData(inputs, 0, false, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(implOf(outputs[0]).residency(), NPUDataImpl::kHost);

  // Runs the ordinary request on an NDArray over a copy of the same values, in HWC with variant 0.
  // Both results must match each other and the input-plus-core-0 values.
  std::vector<uint8_t> copy = values;
  NDArray<uint8_t> array(copy.data(), fixture.shape());
  std::vector<NDArray<float>> expected;
  ASSERT_EQ(fixture.model().infer({array}, expected, MemoryFormat::HWC, 0), StatusCode::OK);
  ASSERT_EQ(expected.size(), 1u);
  const std::vector<float> ordinary(expected[0].data(), expected[0].data() + expected[0].size());
  EXPECT_EQ(ResidentModel::valuesOf(outputs[0]), ordinary);
  EXPECT_EQ(ordinary, plusCore0(values));
  // No relocation for host data.
  EXPECT_EQ(fixture.relocationSets(), 0u);
  fixture.expectClean();
}

// Tests channel-first data in both residencies and both forms. The made output keeps the
// channel-first shape (3, 4, 4), and a caller's channel-first output gets the same values.
TEST(NPUDataInfer, ChannelFirstDataBothForms) {
  for (const bool onDevice : {true, false}) {
    SCOPED_TRACE(onDevice ? "device" : "host");
    ResidentModel fixture;
    ASSERT_EQ(fixture.status, StatusCode::OK);
    // Channel-first values: the program sees them height-width-channel.
    const std::vector<uint8_t> chw = fixture.pattern(3);
    // The third argument marks the data channel-first, and the request's last argument must be
    // true to match it, since a mix of formats is refused.
    std::vector<NPUData> inputs{fixture.input(chw, onDevice, true)};
    StatusCode status = StatusCode::InternalError;
    std::vector<NPUData> made = fixture.model().inferNPUData(inputs, 0, true, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].shape(), (std::vector<int64_t>{3, 4, 4}));
    // Values keep the input's own order, so plusCore0 applies to the channel-first values
    // directly.
    EXPECT_EQ(ResidentModel::valuesOf(made[0]), plusCore0(chw));

    std::vector<NPUData> outputs{fixture.output(onDevice, true)};
    ASSERT_EQ(fixture.model().inferNPUData(inputs, outputs, 0, true), StatusCode::OK);
    EXPECT_EQ(ResidentModel::valuesOf(outputs[0]), plusCore0(chw));
  }
}

// The relocated program is built once per list of addresses and loaded into
// the core once; the data's release takes what was built for it along.
TEST(NPUDataInfer, RelocationIsBuiltOnceAndGoesWithTheData) {
  ResidentModel fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  // Counts the model blocks live right after launch, the level the device must return to once the
  // data leaves it.
  const size_t launchBlocks = fixture.device().liveModelBlocks();
  const std::vector<uint8_t> values = fixture.pattern(4);
  std::vector<NPUData> inputs{fixture.input(values, true)};
  std::vector<NPUData> outputs{fixture.output(true)};
  ASSERT_EQ(fixture.model().inferNPUData(inputs, outputs, 0, false), StatusCode::OK);
  EXPECT_EQ(fixture.relocationSets(), 1u);
  // Records the IMEM writes so far. A second request on the same addresses must add none and build
  // no second relocation set.
  const uint64_t imemWrites = fixture.device().counters().imemWrites;
  ASSERT_EQ(fixture.model().inferNPUData(inputs, outputs, 0, false), StatusCode::OK);
  EXPECT_EQ(fixture.relocationSets(), 1u);
  EXPECT_EQ(fixture.device().counters().imemWrites, imemWrites);
  // The input records the model it ran with as its one user.
  EXPECT_EQ(implOf(inputs[0]).users(), std::vector<ModelImpl*>{&fixture.model()});

  // Reading the output back already leaves no relocation set. Moving the input to the host then
  // brings model blocks back to the launch count, with no transfers counted on freed blocks.
  EXPECT_EQ(ResidentModel::valuesOf(outputs[0]), plusCore0(values));
  EXPECT_EQ(fixture.relocationSets(), 0u);
  EXPECT_EQ(inputs[0].cpu(), StatusCode::OK);
  EXPECT_EQ(fixture.device().liveModelBlocks(), launchBlocks);
  EXPECT_EQ(fixture.device().counters().freedBlockTransfers, 0u);
  fixture.model().dispose();
  EXPECT_TRUE(fixture.model().mNPUDataRegistry.empty());
}

// Host data a model ran on leaves the model when it goes, so dispose never
// reaches it afterwards.
TEST(NPUDataInfer, HostDataLeavesTheModelsItWasRegisteredWith) {
  ResidentModel fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  {
    NPUData data = fixture.input(fixture.pattern(5), false);
    // Registers the model by hand, as a request would. When the handle leaves this scope it must
    // take its entry out of the registry, so dispose finds nothing to reach.
    implOf(data).registerUser(&fixture.model());
    EXPECT_EQ(fixture.model().mNPUDataRegistry.size(), 1u);
  }
  EXPECT_TRUE(fixture.model().mNPUDataRegistry.empty());
  EXPECT_EQ(fixture.model().dispose(), StatusCode::OK);
}

struct Refusal {
  const char* name;
  StatusCode status;
  std::vector<std::string> lines;
};

// Every row must be refused with its status and exact lines before any infer is posted to the
// device. Rows with no expected lines must log no error at all.
TEST(NPUDataInfer, EveryCheckRefusesBeforeAnythingRuns) {
  ResidentModel fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ResidentModel other;
  ASSERT_EQ(other.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  const std::vector<uint8_t> values = fixture.pattern(6);
  const NPUData onDevice = fixture.input(values, true);
  const NPUData onHost = fixture.input(values, false);
  const NPUData elsewhere = other.input(values, true);
  const NPUData channelFirst = fixture.input(values, true, true);
  const NPUData deviceOut = fixture.output(true);
  StatusCode status = StatusCode::InternalError;
  // An output the request does not produce: twice as high.
  Designation taller = model.mNPUOpDescs[0].mOutputDesignations[0];
  taller.bufferInfo.max_height = 8;
  const NPUData tallOut = NPUDataAccess::wrap(
      NPUDataImpl::create({1, 8, 4, 3}, taller, false, DataType::Float32, &fixture.accelerator(), status));
  ASSERT_EQ(status, StatusCode::OK);
  // The real output designation with Int8 instead of the Float32 that the output supports.
  const NPUData int8Out = NPUDataAccess::wrap(NPUDataImpl::create(
      {1, 4, 4, 3}, model.mNPUOpDescs[0].mOutputDesignations[0], false, DataType::Int8, &fixture.accelerator(), status));
  ASSERT_EQ(status, StatusCode::OK);
  // A handle that wraps no implementation.
  const NPUData empty = NPUDataAccess::wrap(nullptr);

  struct Case {
    const char* name;
    std::vector<NPUData> inputs;
    std::vector<NPUData> outputs;
    StatusCode status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no inputs", {}, {deviceOut}, StatusCode::Model_ShapeMismatched, {}},
      {"no outputs", {onDevice}, {}, StatusCode::Model_ShapeMismatched, {}},
      {"empty handle", {empty}, {deviceOut}, StatusCode::InternalError, {"NPUData has an invalid status."}},
      {"mixed residency",
       {onHost},
       {deviceOut},
       StatusCode::InternalError,
       {"All input/output NPUData must share the same status (all InCPU or all InNPU)."}},
      {"another accelerator's data",
       {elsewhere},
       {deviceOut},
       StatusCode::InternalError,
       {"All input/output NPUData must reside on the same accelerator as the model (\"orvix-rb\" device #0)."}},
      {"channel-first data in a height-width-channel request",
       {channelFirst},
       {deviceOut},
       StatusCode::Model_ShapeMismatched,
       {"All input/output NPUData must be same memory format"}},
      {"two outputs", {onDevice}, {deviceOut, deviceOut}, StatusCode::Model_ShapeMismatched, {}},
      {"output element type",
       {onDevice},
       {int8Out},
       StatusCode::Model_DtypeMismatched,
       {"Invalid output[0] data type - Requested: Int8, Supported: Float32"}},
      {"output larger than produced",
       {onDevice},
       {tallOut},
       StatusCode::Model_ShapeMismatched,
       {"NPUData output[0] has shape (1, 8, 4, 3); the request produces (4, 4, 3)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PostInfer operations recorded before the call, to show that a refusal posts none.
    const auto posts = fixture.device().log()->count(nq_test::RecordingDriver::Op::PostInfer);
    std::vector<NPUData> inputs = c.inputs, outputs = c.outputs;
    nq_test::LogCapture log;
    EXPECT_EQ(model.inferNPUData(inputs, outputs, 0, false), c.status);
    EXPECT_EQ(log.messages(spdlog::level::err), c.lines);
    EXPECT_EQ(fixture.device().log()->count(nq_test::RecordingDriver::Op::PostInfer), posts);
  }
  // The first form makes its outputs, and drops them on a refusal.
  std::vector<NPUData> mixed{onDevice, onHost};
  {
    nq_test::LogCapture quiet;
    // The making form with two inputs returns an empty list and reports Model_ShapeMismatched.
    EXPECT_TRUE(model.inferNPUData(mixed, 0, false, status).empty());
  }
  EXPECT_EQ(status, StatusCode::Model_ShapeMismatched);
  // After dispose, a request on data that passed before is refused as not launched.
  fixture.model().dispose();
  std::vector<NPUData> inputs{onDevice}, outputs{deviceOut};
  EXPECT_EQ(model.inferNPUData(inputs, outputs, 0, false), StatusCode::Model_NotLaunched);
}

// Both rows pass empty lists, which the data checks would refuse as Model_ShapeMismatched. Getting
// Model_NotSupported with the model's own line instead shows that the model is checked first.
TEST(NPUDataInfer, ModelsThatAreNotRelocatableAreRefusedBeforeTheDataIsLookedAt) {
  const struct {
    uint32_t format;
    const char* line;
  } rows[] = {
      {0x60000, "inferNPUData is not supported for model whose version is lower than ZFTv7."},
      {0x70000,
       "inferNPUData needs a relocatable model: the file is of format 0x70000, but bundle 0 has 0 relocation "
       "record(s) of group 0 for core mode Single; it needs 1."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    LaunchedModel fixture(writer::minimalModel(row.format), onCore0());
    ASSERT_EQ(fixture.status, StatusCode::OK);
    std::vector<NPUData> none;
    nq_test::LogCapture log;
    EXPECT_EQ(fixture.model().inferNPUData(none, none, 0, false), StatusCode::Model_NotSupported);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{row.line});
  }
}

// Each refused acquire gives its status and a handle with no implementation. A device acquire then
// counts one NPUData on the accelerator; after dispose it is refused as not launched, while a host
// acquire still succeeds.
TEST(NPUDataAcquire, RefusalsAndForms) {
  ResidentModel fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  StatusCode status = StatusCode::InternalError;
  struct Case {
    const char* name;
    int variant;
    bool isInput;
    int index;
    DataType type;
    StatusCode status;
  };
  // Index -1, and index 1 on the outputs, are both shape refusals, which leaves at most one
  // output. Float32 on the input is a type refusal.
  for (const Case& c : {Case{"variant out of range", 1, true, 0, DataType::Uint8, StatusCode::Model_InvalidVariantIdx},
                        Case{"index -1", 0, true, -1, DataType::Uint8, StatusCode::Model_ShapeMismatched},
                        Case{"index past the outputs", 0, false, 1, DataType::Float32,
                             StatusCode::Model_ShapeMismatched},
                        Case{"type the input does not take", 0, true, 0, DataType::Float32,
                             StatusCode::Model_DtypeMismatched}}) {
    SCOPED_TRACE(c.name);
    nq_test::LogCapture quiet;
    // The argument after the index asks for device residency, as in the acquire after dispose that
    // gets refused.
    const NPUData data = model.acquireNPUData(c.variant, fixture.shape(), c.isInput, c.index, true, c.type, status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(NPUDataAccess::impl(data), nullptr);
  }
  const NPUData onDevice = model.acquireInputNPUData(0, fixture.shape(), 0, true, DataType::Uint8, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(implOf(onDevice).residency(), NPUDataImpl::kDevice);
  EXPECT_EQ(fixture.accelerator().npuDataCount(), 1u);
  // Dispose drops the launch. Device residency needs the launch and host residency does not.
  model.dispose();
  nq_test::LogCapture log;
  const NPUData refused = model.acquireInputNPUData(0, fixture.shape(), 0, true, DataType::Uint8, status);
  EXPECT_EQ(status, StatusCode::Model_NotLaunched);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Cannot acquire an NPU-resident NPUData before the model is launched."});
  const NPUData host = model.acquireInputNPUData(0, fixture.shape(), 0, false, DataType::Uint8, status);
  EXPECT_EQ(status, StatusCode::OK);
}

// An empty list counts as all on the accelerator and as none in 16-bit float. A device number
// other than 0, or host data in the list, fails the first check.
TEST(NPUDataChecks, ListsOfData) {
  ResidentModel fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  const NPUData onDevice = fixture.input(fixture.pattern(7), true);
  const NPUData onHost = fixture.input(fixture.pattern(7), false);
  EXPECT_TRUE(allNPUDataOnAccelerator({}, 0, "orvix-rb"));
  EXPECT_TRUE(allNPUDataOnAccelerator({&implOf(onDevice)}, 0, "orvix-rb"));
  EXPECT_FALSE(allNPUDataOnAccelerator({&implOf(onDevice)}, 1, "orvix-rb"));
  EXPECT_FALSE(allNPUDataOnAccelerator({&implOf(onDevice), &implOf(onHost)}, 0, "orvix-rb"));
  EXPECT_FALSE(anyNPUDataIs16BitFloat({}));
  EXPECT_FALSE(anyNPUDataIs16BitFloat({&implOf(onHost)}));
}

}  // namespace
}  // namespace resident_test
