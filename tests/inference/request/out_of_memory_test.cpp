// Requests of every kind that run out of memory: each ends with a failure
// status instead of the process, gives back every pool buffer and core it
// took, and the next request is right; dispose then finds no buffer left in
// use. Memory runs out at each allocation of the calling thread in turn,
// and, outside the sanitizers, where a limit on the address space puts it.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "device/device_kinds.h"
#include "hwprof/hardware_description.h"
#include "nq_test/address_space_limit.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/log_capture.h"
#include "nq_test/sanitized.h"
#include "platform/emulated/emulated_pcie.h"
#include "resident_fixture.h"

namespace resident_test {
namespace {

struct Kind {
  const char* name;
  DeviceKind device;
  RequestKind request;
  // Samples of one request: a batch where the kind takes one.
  int samples;
};

const Kind kKinds[] = {
    {"host arrays", DeviceKind::OrvixRb, hostArrayRequest, 8},
    {"buffers", DeviceKind::OrvixRb, bufferRequest, 8},
    {"NPUData in host memory", DeviceKind::OrvixRb, hostDataRequest, 1},
    {"NPUData on the device", DeviceKind::OrvixRb, residentDataRequest, 1},
    {"pinned buffers", DeviceKind::QuendalRb, pinnedRequest, 1},
    {"asynchronous", DeviceKind::OrvixRb, asyncRequest, 1},
};

ModelConfig withPipeline() {
  ModelConfig config = onCore0();
  config.setAsyncPipelineEnabled(true);
  return config;
}

// The resident model launched on an emulated PCIe card that runs its program.
class ResidentCard {
 public:
  ResidentCard(const writer::ResidentOptions& options, ModelConfig config)
      : card_(platform::plug(0, platform::CardSpec{})), options_(options) {
    if (!card_) return;
    const hwprof::HardwareDescription hardware("orvix-rb");
    const uint64_t elements = uint64_t{options.height} * options.width * options.channel;
    card_->setRunHook(nq_test::ResidentProgram(hardware, elements, options.floatInput).cardHook());
    const DeviceConfig row = resolveDeviceConfig("orvix-rb", status);
    if (status != StatusCode::OK) return;
    model_ = ModelImpl::create(dir_.write(writer::residentModel(0x70000, 3, options)), std::move(config), status);
    if (status != StatusCode::OK) return;
    accelerator_ = AcceleratorImpl::createWith(row, 0, status);
    if (status != StatusCode::OK) return;
    status = model_->launch(*accelerator_);
  }
  ~ResidentCard() {
    if (model_ != nullptr && model_->isLaunched()) model_->dispose();
    model_.reset();
    accelerator_.reset();
  }
  ResidentCard(const ResidentCard&) = delete;
  ResidentCard& operator=(const ResidentCard&) = delete;

  ResidentTarget target() { return {*model_, *accelerator_, options_}; }
  bool coresFree() const { return card_->grants().empty(); }

  StatusCode status = StatusCode::InternalError;

 private:
  ScratchDirectory dir_;
  platform::PluggedCard card_;
  std::unique_ptr<ModelImpl> model_;
  std::unique_ptr<AcceleratorImpl> accelerator_;
  writer::ResidentOptions options_;
};

bool coresFree(ResidentModel& fixture) { return fixture.device().lockedCores() == 0; }
bool coresFree(ResidentCard& fixture) { return fixture.coresFree(); }

std::vector<uint8_t> samplesOf(const ResidentTarget& target, int samples) {
  std::vector<uint8_t> values;
  for (int s = 0; s < samples; ++s) {
    const std::vector<uint8_t> sample = target.pattern(static_cast<uint32_t>(s + 1));
    values.insert(values.end(), sample.begin(), sample.end());
  }
  return values;
}

// Pool buffers the model keeps on purpose: those of the programs relocated
// for data in device memory.
size_t relocationBuffers(ModelImpl& model) {
  std::lock_guard lock(model.mMutex);
  size_t buffers = 0;
  for (const auto& preps : model.mPinnedPrepMaps) {
    for (const auto& [core, prep] : preps) {
      for (const RelocationSet& set : prep.relocationSets) buffers += set.hostBuffers.size();
    }
  }
  return buffers;
}

// Nothing of a request is left: pool buffers beyond launch's and the
// relocations', core locks.
template <typename Fixture>
bool settled(Fixture& fixture, size_t launchBuffers) {
  ModelImpl& model = fixture.target().model;
  return model.mMemoryPool.buffersInUse() == launchBuffers + relocationBuffers(model) && coresFree(fixture);
}

// Dispose finds no buffer in use.
bool disposesClean(ModelImpl& model) {
  nq_test::LogCapture log;
  const StatusCode disposed = model.dispose();
  for (const std::string& line : log.messages(spdlog::level::err)) {
    if (line.find("unreleased buffer") != std::string::npos) return false;
  }
  return disposed == StatusCode::OK;
}

TEST(OutOfMemory, EachAllocationOfARequestMayFail) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    ResidentModel fixture(kind.device, {}, withPipeline());
    ASSERT_EQ(fixture.status, StatusCode::OK);
    const size_t launchBuffers = fixture.model().mMemoryPool.buffersInUse();
    const std::vector<uint8_t> values = samplesOf(fixture.target(), kind.samples);
    const RunRequest request = kind.request(fixture.target(), values);
    size_t point = 0;
    bool happened = true;
    // The allocation `point` of the calling thread fails inside the request's calls.
    const Call failing = [&](const Calls& calls) {
      const nq_test::AllocationFailure failure(0, point, nq_test::AllocationFailure::Threads::This);
      const StatusCode status = calls();
      happened = failure.happened();
      return status;
    };
    size_t failures = 0;
    for (; happened && point < 2000; ++point) {
      SCOPED_TRACE(point);
      StatusCode status = StatusCode::InternalError;
      std::vector<float> outputs;
      {
        nq_test::LogCapture quiet(spdlog::level::off);
        outputs = request(failing, status);
      }
      // Not every allocation is needed for the result (a log line's, say).
      if (status == StatusCode::OK) {
        EXPECT_EQ(outputs, plusCore0(values));
      } else {
        EXPECT_TRUE(happened) << statusCodeToString(status);
        ++failures;
      }
      ASSERT_TRUE(settled(fixture, launchBuffers)) << statusCodeToString(status);
    }
    EXPECT_FALSE(happened) << "the request still allocates after " << point << " allocations";
    EXPECT_GT(failures, 0u);
    EXPECT_TRUE(disposesClean(fixture.model()));
  }
}

using nq_test::AddressSpaceLimit;

// In a child whose address space leaves the request less than it needs, as
// when a machine's memory runs out: three requests fail, then with the limit
// lifted the next one is right and dispose finds nothing left. False (with
// the statuses on standard error) when anything else happens.
template <typename Fixture>
bool failsAndLeavesNothing(Fixture& fixture, const RequestKind& kind, int samples, uint64_t headroom) {
  if (fixture.status != StatusCode::OK) return false;
  const ResidentTarget target = fixture.target();
  const size_t launchBuffers = target.model.mMemoryPool.buffersInUse();
  const std::vector<uint8_t> values = samplesOf(target, samples);
  const RunRequest request = kind(target, values);
  bool ok = true;
  StatusCode status = StatusCode::OK;
  for (int round = 0; round < 3; ++round) {
    {
      nq_test::LogCapture quiet(spdlog::level::off);
      const AddressSpaceLimit limit(headroom);
      request(direct, status);
    }
    std::fprintf(stderr, "%s, ", statusCodeToString(status).c_str());
    ok = ok && status != StatusCode::OK && settled(fixture, launchBuffers);
  }
  ok = ok && request(direct, status) == plusCore0(values) && status == StatusCode::OK;
  std::fprintf(stderr, "then %s\n", statusCodeToString(status).c_str());
  return ok && disposesClean(target.model);
}

// Each kind where the trouble shows: on an emulated PCIe card, whose driver
// allocates for every buffer it maps; pinned buffers need a quendal device,
// and data on the device the small device, which holds it in host memory
// (the card's program would run out of memory first). Host arrays and
// buffers take a batch of many small buffers; the other kinds one sample of
// 4 MiB of output. A child for each row: what an earlier row freed is no
// slack for a later one. The sanitizers reserve terabytes of address space
// for their shadow memory, so the limit means nothing there.
TEST(OutOfMemory, ARequestBeyondTheAddressSpaceFailsAndLeavesNothing) {
  if (NQ_TEST_SANITIZED) GTEST_SKIP() << "an address-space limit cannot apply under the sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const Kind& kind;
    bool onCard;
    writer::ResidentOptions extents;
    int samples;
    uint64_t headroom;
  };
  const Row rows[] = {
      {kKinds[0], true, extents(4, 4, 3), 16384, 8 << 20},   {kKinds[1], true, extents(4, 4, 3), 16384, 8 << 20},
      {kKinds[2], true, extents(128, 128, 64), 1, 2 << 20}, {kKinds[3], false, extents(128, 128, 64), 1, 2 << 20},
      {kKinds[4], false, extents(128, 128, 64), 1, 2 << 20}, {kKinds[5], true, extents(128, 128, 64), 1, 2 << 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind.name);
    const auto run = [&] {
      // One heap for every thread, large blocks mapped one by one, free
      // memory given back: what the process has mapped is what it uses.
      ::mallopt(M_ARENA_MAX, 1);
      ::mallopt(M_MMAP_THRESHOLD, 64 << 10);
      ::mallopt(M_TRIM_THRESHOLD, 64 << 10);
      bool ok = false;
      if (row.onCard) {
        ResidentCard fixture(row.extents, withPipeline());
        ok = failsAndLeavesNothing(fixture, row.kind.request, row.samples, row.headroom);
      } else {
        ResidentModel fixture(row.kind.device, row.extents, withPipeline());
        ok = failsAndLeavesNothing(fixture, row.kind.request, row.samples, row.headroom);
      }
      std::_Exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace resident_test
