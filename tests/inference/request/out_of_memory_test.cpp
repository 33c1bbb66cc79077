// Requests of every kind that run out of memory: each ends with a failure
// status instead of the process, gives back every pool buffer and core it
// took, and the next request is right; dispose then finds no buffer left in
// use. Memory runs out at each allocation of the calling thread in turn; for
// good from each allocation of any thread on (a wall: each kind in a child
// of its own, with trace events recorded and without); and, outside the
// sanitizers, where a limit on the address space puts it.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/device_kinds.h"
#include "hwprof/hardware_description.h"
#include "nq_test/address_space_limit.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/log_capture.h"
#include "nq_test/point_deadline.h"
#include "nq_test/sanitized.h"
#include "nq_test/tracing_events.h"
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

// `hook` run as the device's own work, which takes no memory of the host's:
// past any allocation wall.
template <typename Hook>
Hook pastTheWall(Hook hook) {
  return [hook = std::move(hook)](const auto& run, auto& device) {
    const nq_test::AllocationWall::Exemption exempt;
    hook(run, device);
  };
}

// The resident model launched on an emulated PCIe card that runs its program;
// or another model of the card, whose program the card does not run.
class ResidentCard {
 public:
  ResidentCard(const writer::ResidentOptions& options, ModelConfig config)
      : ResidentCard(writer::residentModel(0x70000, 3, options), options, std::move(config)) {
    if (card_) {
      const uint64_t elements = uint64_t{options.height} * options.width * options.channel;
      card_->setRunHook(pastTheWall(
          nq_test::ResidentProgram(hwprof::HardwareDescription("orvix-rb"), elements, options.floatInput).cardHook()));
    }
  }
  ResidentCard(const writer::ModelSpec& spec, const writer::ResidentOptions& options, ModelConfig config)
      : card_(platform::plug(0, platform::CardSpec{})), config_(std::move(config)), options_(options) {
    if (!card_) return;
    // The card's own log of requests is not part of what runs out of memory.
    card_->setRequestLog(false);
    path_ = dir_.write(spec);
    const DeviceConfig row = resolveDeviceConfig("orvix-rb", status);
    if (status != StatusCode::OK) return;
    accelerator_ = AcceleratorImpl::createWith(row, 0, status);
    if (status != StatusCode::OK) return;
    launchAnew();
  }
  ~ResidentCard() {
    if (model_ != nullptr && model_->isLaunched()) model_->dispose();
    model_.reset();
    accelerator_.reset();
  }

  // A fresh model of the same file in place of the current one, launched.
  void launchAnew() {
    if (model_ != nullptr && model_->isLaunched()) model_->dispose();
    model_ = ModelImpl::create(path_, config_, status);
    if (status == StatusCode::OK) status = model_->launch(*accelerator_);
  }
  ResidentCard(const ResidentCard&) = delete;
  ResidentCard& operator=(const ResidentCard&) = delete;

  ResidentTarget target() { return {*model_, *accelerator_, options_}; }
  bool coresFree() const { return card_->grants().empty(); }

  StatusCode status = StatusCode::InternalError;

 private:
  ScratchDirectory dir_;
  platform::PluggedCard card_;
  ModelConfig config_;
  std::string path_;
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

// The host-layer model (host layers around an echo bundle): one sample of
// float integers, both outputs in order.
RunRequest hostLayerRequest(const ResidentTarget& target, const std::vector<uint8_t>& values) {
  auto image = std::make_shared<std::vector<float>>();
  for (size_t i = 0; i < 48; ++i) image->push_back(static_cast<float>(values[i % values.size()] % 41) - 20.0f);
  return [target, image](const Call& call, StatusCode& status) {
    const std::vector<NDArray<float>> inputs{NDArray<float>(image->data(), {1, 4, 4, 3})};
    std::vector<NDArray<float>> outputs;
    status = call([&] { return target.model.infer(inputs, outputs, MemoryFormat::HWC, 0, {}); });
    std::vector<float> values;
    if (status != StatusCode::OK) return values;
    for (const NDArray<float>& output : outputs) values.insert(values.end(), output.data(), output.data() + output.size());
    return values;
  };
}

struct WallRow {
  const char* name;
  // On an emulated PCIe card, else on the small device of `device`.
  bool onCard;
  DeviceKind device;
  RequestKind request;
  int samples;
  // The card's model when not the resident one.
  std::optional<writer::ModelSpec> spec;
  // The model is made with the asynchronous pipeline.
  bool pipeline = false;
};

// The wall, for one row: a fresh model for every k takes one request while
// every allocation of every thread from the k-th on is refused. The request
// ends, right or out of memory; once the wall is lifted nothing of it is
// left, the next request is right and dispose finds every buffer back.
// Problems are collected per k.
template <typename Fresh>
void sweepWall(const WallRow& row, nq_test::PointDeadline& deadline, const Fresh& fresh,
               std::vector<std::string>& problems, size_t& failures, size_t& points) {
  // The first request of a fresh model counts its allocations and gives the right outputs.
  size_t count = 0;
  std::vector<float> right;
  {
    auto& fixture = fresh();
    ASSERT_EQ(fixture.status, StatusCode::OK);
    const ResidentTarget target = fixture.target();
    const std::vector<uint8_t> values = samplesOf(target, row.samples);
    const RunRequest request = row.request(target, values);
    StatusCode status = StatusCode::InternalError;
    const Call counted = [&](const Calls& calls) {
      const nq_test::AllocationWall wall(std::numeric_limits<size_t>::max());
      const StatusCode ran = calls();
      count = wall.requests();
      return ran;
    };
    right = request(counted, status);
    ASSERT_EQ(status, StatusCode::OK);
    if (!row.spec) {
      EXPECT_EQ(right, plusCore0(values));
    }
    ASSERT_TRUE(disposesClean(target.model));
  }
  // Threads of the runtime allocate as they go: their counts vary from run to run.
  const size_t last = count + count / 4 + 16;
  for (size_t k = 1; k <= last; ++k) {
    auto& fixture = fresh();
    ASSERT_EQ(fixture.status, StatusCode::OK);
    const ResidentTarget target = fixture.target();
    const size_t launchBuffers = target.model.mMemoryPool.buffersInUse();
    const std::vector<uint8_t> values = samplesOf(target, row.samples);
    const RunRequest request = row.request(target, values);
    StatusCode status = StatusCode::InternalError;
    bool escaped = false;
    const Call walled = [&](const Calls& calls) {
      nq_test::AllocationWall wall(k - 1);
      try {
        return calls();
      } catch (...) {
        wall.lift();
        escaped = true;
        return StatusCode::InternalError;
      }
    };
    const auto problem = [&](const std::string& what) {
      problems.push_back(std::string(row.name) + ", k = " + std::to_string(k) + ": " + what);
      std::printf("%s\n", problems.back().c_str());
    };
    deadline.start(row.name, k);
    std::vector<float> outputs;
    {
      // Lines the runtime logs while memory is out go to the capture, which
      // cannot keep them either.
      nq_test::LogCapture log(spdlog::level::err);
      outputs = request(walled, status);
    }
    ++points;
    if (escaped) {
      problem("an exception left the request");
    } else if (status == StatusCode::OK) {
      if (outputs != right) problem("OK with wrong outputs");
    } else if (outOfMemory(status)) {
      ++failures;
    } else {
      problem("ended with " + statusCodeToString(status));
    }
    if (!settled(fixture, launchBuffers)) problem("buffers or cores still held");
    const std::vector<float> next = request(direct, status);
    if (status != StatusCode::OK || next != right) problem("the next request: " + statusCodeToString(status));
    if (!disposesClean(target.model)) problem("dispose left buffers in use");
    deadline.stop();
  }
}

// One row in a child of its own, with trace events recorded or not: a row
// that aborts or hangs fails alone. The child ends with 0 when no problem
// was found.
void sweepRowInChild(const WallRow& each, bool tracing) {
  const std::string label = std::string(each.name) + (tracing ? ", tracing" : "");
  WallRow row = each;
  row.name = label.c_str();
  std::vector<std::string> problems;
  size_t failures = 0;
  size_t points = 0;
  const auto started = std::chrono::steady_clock::now();
  {
    nq_test::PointDeadline deadline(std::chrono::seconds(60));
    ScratchDirectory traces;
    // Every event of the row's launches and requests is recorded, or dropped
    // where it finds no memory.
    nq_test::TracingEvents trace(tracing, (traces.path() / "trace.json").string());
    if (trace.started() != tracing) problems.push_back(label + ": tracing did not start");
    // Only the asynchronous kind needs the pipeline, whose threads cost every
    // launch; the host-layer model runs on the cores it names.
    const ModelConfig config = row.spec ? ModelConfig() : row.pipeline ? withPipeline() : onCore0();
    if (row.onCard) {
      // One card and accelerator for the row, a model launched anew for each point.
      std::optional<ResidentCard> card;
      sweepWall(row, deadline, [&]() -> ResidentCard& {
        if (card) {
          card->launchAnew();
        } else if (row.spec) {
          card.emplace(*row.spec, writer::ResidentOptions{}, config);
        } else {
          card.emplace(writer::ResidentOptions{}, config);
        }
        return *card;
      }, problems, failures, points);
    } else {
      std::unique_ptr<ResidentModel> model;
      sweepWall(row, deadline, [&]() -> ResidentModel& {
        model.reset();
        model = std::make_unique<ResidentModel>(row.device, writer::ResidentOptions{}, config);
        model->device().setRunHook(pastTheWall(
            nq_test::ResidentProgram(*model->accelerator().hwDesc, model->elements(), false).smallDeviceHook()));
        return *model;
      }, problems, failures, points);
    }
    trace.stop();
    if (tracing && !trace.complete()) problems.push_back(label + ": the trace file is not a whole array");
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("%s: %zu points, %zu out of memory, %zu problems, %lld ms\n", row.name, points, failures, problems.size(),
              static_cast<long long>(ms.count()));
  std::fflush(stdout);
  if (failures == 0) problems.push_back(label + ": no point ran out of memory");
  for (size_t i = 0; i < problems.size() && i < 12; ++i) std::fprintf(stderr, "%s\n", problems[i].c_str());
  std::_Exit(problems.empty() && !::testing::Test::HasFailure() ? 0 : 1);
}

TEST(OutOfMemory, EveryRequestKindEndsCleanlyWhereverMemoryRunsOutForGood) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const WallRow rows[] = {
      {"host arrays", true, DeviceKind::OrvixRb, hostArrayRequest, 2, std::nullopt},
      {"buffers", true, DeviceKind::OrvixRb, bufferRequest, 2, std::nullopt},
      {"NPUData in host memory", true, DeviceKind::OrvixRb, hostDataRequest, 1, std::nullopt},
      {"NPUData in device memory", true, DeviceKind::OrvixRb, residentDataRequest, 1, std::nullopt},
      {"pinned buffers", false, DeviceKind::QuendalRb, pinnedRequest, 1, std::nullopt},
      {"host layers", true, DeviceKind::OrvixRb, hostLayerRequest, 1, writer::cpuOffloadModel(0x70000)},
      {"asynchronous", true, DeviceKind::OrvixRb, asyncRequest, 1, std::nullopt, true},
  };
  for (const WallRow& row : rows) {
    for (const bool tracing : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (tracing ? ", tracing" : ""));
      EXPECT_EXIT(sweepRowInChild(row, tracing), ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace resident_test
