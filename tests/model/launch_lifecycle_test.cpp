// Launch and dispose as a model's life goes: refusals, relaunch, the
// accelerator going first, two models on one card, and the roll-back of a
// launch that fails at any step.

#include <gmock/gmock.h>

#include <filesystem>
#include <stdexcept>

#include "inference/async/pipeline.h"
#include "launch_fixture.h"
#include "nq_test/scoped_env.h"
#include "nq_test/usb_service.h"

namespace launch_test {
namespace {

using ::testing::ElementsAre;

// Drives ModelImpl::launch and dispose, and AcceleratorImpl::dispose, over the fixture's recording
// and counting drivers, and checks after each step either that the accelerator's registries and
// the model agree (expectConsistent) or that they hold nothing of the model (expectNothingLeft). A
// refused launch must leave the model unlaunched and make no model allocation. Repeated launch and
// dispose rounds, disposing with tasks still queued, and destroying the accelerator must each give
// back every model block and host buffer. The roll-back tests fail one host allocation, driver
// call, file or pipeline link at a time, then check with expectRolledBack that nothing is held and
// that a clean relaunch still succeeds. Two models on one card coexist on disjoint single cores,
// and a third on a taken core is refused until that core is freed.
TEST_F(LaunchTest, RefusalsBeforePlacementChangeNothing) {
  // recordingAccelerator points this at the recording driver it builds, so the driver's call log
  // can be read after each launch.
  RecordingDriver* driver = nullptr;
  auto orvix = recordingAccelerator(simulatedDeviceConfig(DeviceKind::OrvixRb), driver);
  auto model = created(ddrSpec());
  ASSERT_EQ(launch(*model, *orvix).status, StatusCode::OK);
  // A second launch of a model that is already launched is refused, and the checks below confirm
  // the first launch stays intact.
  const Launched again = launch(*model, *orvix);
  EXPECT_EQ(again.status, StatusCode::Model_AlreadyLaunched);
  EXPECT_THAT(again.errors, ElementsAre("Model has already been launched on the `Accelerator`. Please check the "
                                        "usage of your model object."));
  EXPECT_TRUE(model->isLaunched());
  expectConsistent(*orvix, *model);
  // Disposing here lets the same model object be offered to an accelerator of another kind.
  EXPECT_EQ(model->dispose(), StatusCode::OK);

  RecordingDriver* other = nullptr;
  auto quendal = recordingAccelerator(kindConfig("quendal-ra"), other);
  const Launched foreign = launch(*model, *quendal);
  EXPECT_EQ(foreign.status, StatusCode::Model_IsNotSupportedHardware);
  EXPECT_THAT(foreign.errors, ElementsAre("Model targets device(s) \"orvix-rb\", but the accelerator is \"quendal-ra\"."));
  // The device-kind check comes before placement: the refused launch asked quendal's driver for no
  // model memory at all.
  EXPECT_EQ(other->log()->count(Op::AllocateModel), 0u);
  expectNothingLeft(*quendal, *model);

  // The line names the devices that launch the file's code, or says that none
  // does: quendal-ra's older code, and the kinds no device opens.
  const struct {
    uint32_t code;
    AcceleratorImpl& accelerator;
    const char* line;
  } refusals[] = {
      {2, *orvix, "Model targets device(s) \"quendal-ra, quendal-ra-usb\", but the accelerator is \"orvix-rb\"."},
      {0, *quendal, "Model targets device code 0, which no device launches; the accelerator is \"quendal-ra\"."},
      {0, *orvix, "Model targets device code 0, which no device launches; the accelerator is \"orvix-rb\"."},
      {5, *quendal, "Model targets device code 5, which no device launches; the accelerator is \"quendal-ra\"."},
      {6, *orvix, "Model targets device code 6, which no device launches; the accelerator is \"orvix-rb\"."},
  };
  // Each refusal builds its own model file, named after its device code, for example code5.zft, so
  // no case reuses another case's file.
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.line);
    auto other_model = created(ddrSpec(refusal.code), ModelConfig(), "code" + std::to_string(refusal.code) + ".zft");
    ASSERT_NE(other_model, nullptr);
    const Launched refused = launch(*other_model, refusal.accelerator);
    EXPECT_EQ(refused.status, StatusCode::Model_IsNotSupportedHardware);
    EXPECT_THAT(refused.errors, ElementsAre(refusal.line));
    // A refused launch leaves the new model unlaunched, whatever device code it carries.
    EXPECT_FALSE(other_model->isLaunched());
  }
  // Across all the refusals made on quendal, its driver still saw no model allocation.
  EXPECT_EQ(other->log()->count(Op::AllocateModel), 0u);
}

// Disposing a model that was never launched returns OK and logs nothing at error or warning level.
TEST_F(LaunchTest, DisposeOfAModelNeverLaunchedIsQuietlyOk) {
  auto model = created(ddrSpec());
  // LogCapture collects spdlog messages while it lives, so the checks below see only what dispose
  // logged.
  nq_test::LogCapture log;
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_TRUE(log.messages(spdlog::level::err).empty());
  EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
}

TEST_F(LaunchTest, DisposingAModelTheAcceleratorDoesNotHoldNamesBothMisses) {
  RecordingDriver* driver = nullptr;
  auto accelerator = recordingAccelerator(simulatedDeviceConfig(DeviceKind::OrvixRb), driver);
  auto model = created(ddrSpec());
  nq_test::LogCapture log;
  // The accelerator is asked to dispose a model it never placed, so it finds neither a task queue
  // nor a registration for it.
  EXPECT_EQ(accelerator->dispose(model.get()), StatusCode::Acc_NoSuchModel);
  // Both misses are logged, in this order: the task queue lookup first, then the dispose.
  EXPECT_THAT(log.messages(spdlog::level::err), ElementsAre("Failed to get task queue.", "Failed to dispose model."));
}

TEST_F(LaunchTest, LaunchDisposeLaunchKeepsTheRegistriesInStepAndLogsNoComplaint) {
  std::shared_ptr<nq_test::CountingDriver::Tally> tally;
  // The tally is a shared_ptr kept by the test, so its counts of live model blocks and host
  // buffers stay readable whatever the accelerator does.
  auto accelerator = countedSimulated(tally);
  auto model = created(ddrSpec());
  expectConsistent(*accelerator, *model);
  // Three rounds on the same model and accelerator: a block, buffer or registry entry left by one
  // round would show up in the next round's checks.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    nq_test::LogCapture log;
    ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
    expectConsistent(*accelerator, *model);
    EXPECT_NE(model->mTaskQueue, nullptr);
    // The model's task queue is the same object the accelerator lists for it.
    EXPECT_EQ(model->mTaskQueue, accelerator->findTaskQueue(model.get()));
    // With a single core, the one bundle targets only kCore0.
    EXPECT_EQ(model->mBundleTargetCoreIds, (std::vector<std::vector<CoreId>>{{kCore0}}));
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    expectConsistent(*accelerator, *model);
    expectNothingLeft(*accelerator, *model);
    // Both tallies return to zero after each dispose, not only after the last round.
    EXPECT_EQ(tally->liveModelBlocks(), 0u);
    EXPECT_EQ(tally->liveHostBuffers(), 0u);
    EXPECT_TRUE(log.messages(spdlog::level::err).empty());
    EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
  }
}

// A task pushed but never run must be failed by dispose: its promise is answered false and each
// tracked output buffer is marked failed.
TEST_F(LaunchTest, TasksLeftInTheQueueFailWhenTheModelIsDisposed) {
  std::shared_ptr<nq_test::CountingDriver::Tally> tally;
  auto accelerator = countedSimulated(tally);
  auto model = created(ddrSpec());
  ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
  NPUTask task;
  auto status = std::make_shared<BufferStatus>();
  // The output carries only the shared status, with a null buffer of size zero; the test keeps the
  // status so it can read it after dispose.
  task.outputs = {{TrackedBuffer{nullptr, 0, status}}};
  // The future is taken before the task is moved into the queue, because the promise moves with
  // the task.
  std::future<bool> done = task.done.get_future();
  ASSERT_EQ(model->mTaskQueue->push(std::move(task)), NPUTaskQueue::kPushed);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  // A dispose that destroyed the task without setting its promise would make get throw
  // std::future_error (broken_promise) rather than return false.
  EXPECT_FALSE(done.get());
  EXPECT_EQ(status->state(), BufferStatus::kFailed);
}

TEST_F(LaunchTest, DestroyingTheAcceleratorDisposesTheModelsOnIt) {
  std::shared_ptr<nq_test::CountingDriver::Tally> tally;
  auto accelerator = countedSimulated(tally);
  auto model = created(ddrSpec());
  ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
  // Destroying the accelerator disposes the model it holds: afterwards the model is unlaunched,
  // has no task queue, and both tallies read zero.
  accelerator.reset();
  EXPECT_FALSE(model->isLaunched());
  EXPECT_EQ(model->mTaskQueue, nullptr);
  EXPECT_EQ(tally->liveModelBlocks(), 0u);
  EXPECT_EQ(tally->liveHostBuffers(), 0u);
  // A later dispose of the already disposed model is still OK.
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

TEST_F(LaunchTest, TwoModelsShareACardOnDisjointCores) {
  CountedCard card;
  ASSERT_NE(card.accelerator, nullptr);
  AcceleratorImpl& accelerator = *card.accelerator;
  // Both models come from one spec that covers Core0 and Core1; the single-core configs give
  // kCore0 to a and kCore1 to b.
  const writer::ModelSpec spec = coresSpec({Core::Core0, Core::Core1});
  ModelConfig first;
  first.setSingleCoreMode(std::vector<CoreId>{kCore0});
  ModelConfig second;
  second.setSingleCoreMode(std::vector<CoreId>{kCore1});
  auto a = created(spec, first, "a.zft");
  auto b = created(spec, second, "b.zft");
  ASSERT_EQ(a->launch(accelerator), StatusCode::OK);
  ASSERT_EQ(b->launch(accelerator), StatusCode::OK);
  EXPECT_EQ(accelerator.placedModelCount(), 2u);
  // One model block per launched model.
  EXPECT_EQ(card.tally->liveModelBlocks(), 2u);
  // A third model on a's core finds its area taken.
  auto c = created(spec, first, "c.zft");
  // launch here is the fixture helper that returns the status together with the logged lines.
  EXPECT_EQ(launch(*c, accelerator).status, StatusCode::Acc_CoreAlreadyInUse);
  EXPECT_EQ(a->dispose(), StatusCode::OK);
  expectConsistent(accelerator, *a);
  expectConsistent(accelerator, *b);
  // Only b's block is left once a is disposed.
  EXPECT_EQ(card.tally->liveModelBlocks(), 1u);
  // c now gets Core0, which a gave back.
  EXPECT_EQ(c->launch(accelerator), StatusCode::OK);
  EXPECT_EQ(b->dispose(), StatusCode::OK);
  EXPECT_EQ(c->dispose(), StatusCode::OK);
  EXPECT_EQ(card.tally->liveModelBlocks(), 0u);
  EXPECT_EQ(card.tally->liveHostBuffers(), 0u);
}

// Fails the n-th call of allocateHostMemory, by status or by exception.
class FailingHostDriver : public RecordingDriver {
 public:
  // n counts from 1. With n equal to 0 the driver never fails, because calls_ is raised before the
  // comparison, and only counts the calls.
  FailingHostDriver(int n, bool throws) : n_(n), throws_(throws) {}
  StatusCode allocateHostMemory(void** out, uint64_t size) override {
    // calls_ counts every call, the failing one included, so calls() after a clean launch is the
    // number of host allocations that launch made.
    if (++calls_ == n_) {
      // The exception path checks that roll-back also runs when the allocation throws rather than
      // returning a status.
      if (throws_) throw std::runtime_error("host memory exhausted");
      return StatusCode::Driver_FailedToAllocateHostMemory;
    }
    return RecordingDriver::allocateHostMemory(out, size);
  }
  int calls() const { return calls_; }

 private:
  int n_;
  bool throws_;
  int calls_ = 0;
};

// Adds the roll-back check shared by the failure tests below.
class RollBackTest : public LaunchTest {
 protected:
  // After a failed launch: nothing registered, nothing held, no thread more
  // than before, candidates back; then a clean launch succeeds.
  void expectRolledBack(AcceleratorImpl& accelerator, ModelImpl& model, const RecordingDriver& driver,
                        size_t threadsBefore, const std::vector<CoreId>& candidates) {
    expectNothingLeft(accelerator, model);
    EXPECT_EQ(driver.liveModelBlocks(), 0u);
    EXPECT_EQ(driver.liveHostBuffers(), 0u);
    // The thread count is compared with the count taken before the launch, so any thread a failed
    // launch left running fails this check.
    EXPECT_EQ(threadCountSettled(threadsBefore), threadsBefore);
    // A launch narrows mTargetCoreIds to the cores it takes; roll-back must restore the full
    // candidate list captured before the launch.
    EXPECT_EQ(model.mTargetCoreIds, candidates);
    void* buffer = nullptr;
    // After roll-back the model's memory pool has no allocator again, so even a 16-byte host
    // request is refused.
    EXPECT_EQ(model.mMemoryPool.allocateHostMemory(&buffer, 16), StatusCode::MemoryPool_AllocatorNotSet);
  }
};

TEST_F(RollBackTest, AFailedHostAllocationAtAnyStepLeavesNothing) {
  // Every host allocation of a clean launch: the upload's bounce buffer,
  // then the program images and section payloads.
  writer::ModelSpec spec = ddrSpec();
  spec.bundles[0].section_binaries.push_back(section(7, 0x100b00000, 0x80, kCore0, 7));
  int allocations = 0;
  {
    // The counting run: n equal to 0 never fails, and calls() afterwards gives the number of host
    // allocations a clean launch makes.
    auto owned = std::make_unique<FailingHostDriver>(0, false);
    FailingHostDriver* driver = owned.get();
    auto accelerator = adopt(simulatedDeviceConfig(DeviceKind::OrvixRb), std::move(owned));
    auto model = created(spec, ModelConfig(1), "count.zft");
    ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
    allocations = driver->calls();
  }
  // The loop below fails each of those allocations in turn, with a status and then with an
  // exception.
  ASSERT_GE(allocations, 3);
  for (const bool throws : {false, true}) {
    for (int n = 1; n <= allocations; ++n) {
      SCOPED_TRACE(testing::Message() << (throws ? "throw at " : "fail at ") << n);
      auto owned = std::make_unique<FailingHostDriver>(n, throws);
      FailingHostDriver* driver = owned.get();
      auto accelerator = adopt(simulatedDeviceConfig(DeviceKind::OrvixRb), std::move(owned));
      auto model = created(spec, ModelConfig(1), "model.zft");
      // The candidates and the thread count are captured before the failing launch, to compare
      // with after the roll-back.
      const std::vector<CoreId> candidates = model->mTargetCoreIds;
      const size_t threads = threadCount();
      nq_test::LogCapture quiet;
      if (throws) {
        EXPECT_THROW(model->launch(*accelerator), std::runtime_error);
      } else {
        EXPECT_EQ(model->launch(*accelerator), StatusCode::Driver_FailedToAllocateHostMemory);
      }
      expectRolledBack(*accelerator, *model, *driver, threads, candidates);
      // The relaunch makes calls n+1 onward, so none of them matches n. For example, with n equal
      // to 2 the failed launch made calls 1 and 2 and the relaunch starts at 3.
      EXPECT_EQ(model->launch(*accelerator), StatusCode::OK);
    }
  }
}

TEST_F(RollBackTest, EachFailingStepLeavesNothing) {
  struct Case {
    const char* name;
    // arrange runs just before the launch, after the model is created and the candidates and
    // thread count are taken.
    std::function<void(RecordingDriver&)> arrange;
    std::function<writer::ModelSpec()> spec;
    std::function<ModelConfig()> config;
    std::optional<std::string> environment;  // NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING
    StatusCode status;
  };
  const auto plain = [] { return ddrSpec(); };
  const auto withExecutor = [] {
    writer::ModelSpec spec = ddrSpec();
    spec.version = 0x70001;
    spec.gc_executor.properties_word = 1;
    spec.gc_executor.executor = pattern(64, 3);
    spec.gc_executor.abi = {0x80};
    return spec;
  };
  const auto defaults = [] { return ModelConfig(); };
  // ModelConfig(n) asks for n cores to be picked at launch; this one asks for one.
  const auto automatic = [] { return ModelConfig(1); };
  const auto asynchronous = [] {
    ModelConfig config;
    config.setAsyncPipelineEnabled(true);
    return config;
  };
  const Case cases[] = {
      {"allocation", [](RecordingDriver& d) { d.failNth(Op::AllocateModel, 1); }, plain, automatic, std::nullopt,
       StatusCode::Acc_CoreAlreadyInUse},
      {"upload", [](RecordingDriver& d) { d.failNth(Op::Write, 1); }, plain, automatic, std::nullopt,
       StatusCode::Driver_FailedToWriteMemoryBuffer},
      // An empty map as the executor's ABI: its keys are missing.
      {"GlobalCore ABI without keys", [](RecordingDriver&) {}, withExecutor, automatic, "1", StatusCode::Model_BrokenZFT},
      // The input element is linked to the queue element instead of the NPU op element.
      {"asynchronous pipeline wrongly linked",
       [](RecordingDriver&) {
         // The hook is global and swaps elements 1 and 2 when the pipeline is built; it is cleared
         // again after every case.
         AsyncPipeline::setElementHookForTesting(
             [](std::vector<std::unique_ptr<PipelineElement>>& elements) { std::swap(elements[1], elements[2]); });
       },
       plain, asynchronous, std::nullopt, StatusCode::Model_AsyncPipelineCheckFailed},
      // The device places the window 3 GiB above the DDR base: a displacement RMEM cannot take.
      {"relocation refused",
       [](RecordingDriver& d) {
         d.setBackingLimit(0x100000);
         d.setIgnoreWantedAddress(true);
         uint64_t taken = 0;
         d.allocateModelMemory(3 * kGiB, &taken, 0);
         // Freed again at once, so the zero live blocks expected by expectRolledBack counts only
         // the launch's own blocks.
         d.freeModelMemory(taken);
       },
       [] { return ddrSpec(2); }, defaults, std::nullopt, StatusCode::InternalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the relocation case expects InternalError, so it alone runs on quendal-ra.
    const bool quendal = c.status == StatusCode::InternalError;
    RecordingDriver* driver = nullptr;
    auto accelerator =
        recordingAccelerator(quendal ? kindConfig("quendal-ra") : simulatedDeviceConfig(DeviceKind::OrvixRb), driver);
    auto model = created(c.spec(), c.config(), std::string(c.name) + ".zft");
    ASSERT_NE(model, nullptr);
    const std::vector<CoreId> candidates = model->mTargetCoreIds;
    const size_t threads = threadCount();
    c.arrange(*driver);
    Launched launched;
    {
      // The variable is set, or left unset when environment is std::nullopt, only for this launch
      // and restored before the checks and the relaunch.
      nq_test::ScopedEnv gc("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", c.environment);
      launched = launch(*model, *accelerator);
    }
    // Cleared after every case, those that set no hook included, so the swap cannot reach a later
    // case or a relaunch.
    AsyncPipeline::setElementHookForTesting({});
    EXPECT_EQ(launched.status, c.status);
    if (c.status == StatusCode::Model_AsyncPipelineCheckFailed) {
      EXPECT_THAT(launched.errors,
                  ElementsAre("Next element of input reposition element must be NPUOpElement type. But it is not.",
                              "Check for AsyncPipeline failed."));
    }
    expectRolledBack(*accelerator, *model, *driver, threads, candidates);
    // The clean relaunch is tried only on orvix and only for cases that set no environment
    // variable.
    if (!quendal && c.environment == std::nullopt && c.status != StatusCode::NotImplemented) {
      EXPECT_EQ(model->launch(*accelerator), StatusCode::OK);
    }
  }
}

// Relocation refuses a relocatable model without its hardware description
// (the DDR bases of its cores): the blocks allocated for it are given back.
TEST_F(RollBackTest, ARelocationThatFailsLeavesNoBlock) {
  RecordingDriver* driver = nullptr;
  auto accelerator = recordingAccelerator(simulatedDeviceConfig(DeviceKind::OrvixRb), driver);
  auto model = created(writer::relocatableModel(0x70000, 3), ModelConfig(), "relocatable.zft");
  ASSERT_NE(model, nullptr);
  const std::vector<zft::Bundle> bundles = model->mZFT.getBundles();
  // The hardware description is saved here and restored below for the clean launch.
  const std::optional<hwprof::HardwareDescription> hardware = model->mHwDesc;
  // Without the cores' DDR bases relocation cannot run, so the launch fails only after its blocks
  // are allocated.
  model->mHwDesc.reset();
  const size_t threads = threadCount();
  const Launched launched = launch(*model, *accelerator);
  EXPECT_EQ(launched.status, StatusCode::InternalError);
  EXPECT_THAT(launched.errors, ElementsAre("[RELOCATION] ZFT relocation failed."));
  // At least one model allocation was made before relocation failed, so roll-back had blocks to
  // give back.
  EXPECT_GE(driver->log()->count(Op::AllocateModel), 1u);
  // The failed relocation left the model's bundles exactly as they were loaded.
  EXPECT_EQ(model->mZFT.getBundles(), bundles);
  expectRolledBack(*accelerator, *model, *driver, threads, model->mTargetCoreIds);
  model->mHwDesc = hardware;
  EXPECT_EQ(launch(*model, *accelerator).status, StatusCode::OK);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

TEST_F(RollBackTest, AUsbLaunchThatFailsGivesEverythingBack) {
  nq_test::UsbService service;
  StatusCode status = StatusCode::InternalError;
  const DeviceConfig config = kindConfig("quendal-ra-usb");
  // The device is opened through the USB service, and the returned status must be OK before the
  // driver is wrapped.
  std::unique_ptr<Driver> opened = openDevice(config, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  // CountingDriver wraps the real driver; its tally is shared, so the counts stay readable once
  // the accelerator owns the driver.
  auto counting = std::make_unique<nq_test::CountingDriver>(std::move(opened));
  const std::shared_ptr<nq_test::CountingDriver::Tally> tally = counting->tally();
  auto accelerator = adopt(config, std::move(counting));
  auto model = created(ddrSpec(2));
  // The type-8 payload is missing when the launch uploads it, after the
  // window was allocated and the model moved to it.
  std::string payload;
  for (const zft::SectionBinary& section : model->mZFT.getBundles()[0].getSectionBinaryList()) {
    // If several sections have type 8, the last one found is used.
    if (section.type == 8) payload = section.path;
  }
  ASSERT_FALSE(payload.empty());
  // Renaming the file makes opening it fail during upload; the rename below puts it back before
  // the clean launch.
  std::filesystem::rename(payload, payload + ".away");
  EXPECT_EQ(launch(*model, *accelerator).status, StatusCode::Model_FailedToOpenSectionBinary);
  EXPECT_EQ(tally->liveModelBlocks(), 0u);
  EXPECT_EQ(tally->liveHostBuffers(), 0u);
  expectNothingLeft(*accelerator, *model);
  std::filesystem::rename(payload + ".away", payload);
  ASSERT_EQ(launch(*model, *accelerator).status, StatusCode::OK);
  // While the model is launched it holds exactly one block; dispose gives that block back.
  EXPECT_EQ(tally->liveModelBlocks(), 1u);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_EQ(tally->liveModelBlocks(), 0u);
  EXPECT_EQ(tally->liveHostBuffers(), 0u);
}

}  // namespace
}  // namespace launch_test
