// Every call a user makes around inference, under memory that runs out for
// good: from the call's k-th allocation on, every allocation of every thread
// is refused (the wall) until the call returns. For each k the call ends OK
// with the right result, or fails for want of memory (BadAlloc or its
// allocator's status; an empty result where the call has no status); once the
// wall is lifted the same call on the same objects is right, every release
// and destructor returns within a bound, and nothing is left held: no pool
// buffer, device memory, core or open device. Each row in a child process of
// its own, so that one that aborts or hangs fails alone; with trace events
// recorded and without. The requests themselves have their table in
// tests/inference/request/out_of_memory_test.cpp.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../inference/request/resident_fixture.h"
#include "accelerator/acc_impl.h"
#include "api/model_access.h"
#include "kv_cache_fixture.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/log_capture.h"
#include "nq_test/point_deadline.h"
#include "nq_test/resident_program.h"
#include "nq_test/service_process.h"
#include "nq_test/tracing_events.h"
#include "nqruntime/nqruntime.h"
#include "platform/emulated/emulated_pcie.h"

namespace wall_test {
namespace {

using namespace vantorel;
namespace writer = zft::writer;
using internal::NPUDataAccess;
using resident_test::outOfMemory;
using resident_test::ScratchDirectory;

constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};
const std::vector<int64_t> kShape{1, 4, 4, 3};
constexpr size_t kElements = 48;

// Where a row's calls go and what is opened for them beforehand.
enum class Place {
  Bare,      // an emulated card, nothing opened
  Opened,    // its accelerator
  Card,      // and the resident model launched on Core0
  SlowCard,  // the same with the asynchronous pipeline, each run taking 150 ms
  KvCard,    // the kvcache model launched, the card running its rearrangement
  UsbBare,   // the simulated USB service with two USB devices and a card, nothing opened
  Usb,       // the resident model launched on the service's card
};

bool onService(Place place) { return place == Place::UsbBare || place == Place::Usb; }

// Integers, so that every conversion keeps them.
std::vector<float> inputValues() {
  std::vector<float> values(kElements);
  for (size_t i = 0; i < kElements; ++i) values[i] = static_cast<float>(static_cast<int>(i % 50) - 20);
  return values;
}

// What the resident program makes of the input on Core0.
std::vector<float> plusOne(const std::vector<float>& values) {
  std::vector<float> out(values);
  for (float& value : out) value += 1.0f;
  return out;
}

std::string text(const std::vector<float>& values) {
  std::string out;
  for (float value : values) out += std::to_string(value) + " ";
  return out;
}

std::string digest(const void* data, size_t size) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<const uint8_t*>(data)[i]) * 1099511628211ull;
  return std::to_string(size) + ":" + std::to_string(hash);
}

std::vector<uint8_t> fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The card and service rows' resident model: float input of 4 x 4 x 3.
writer::ModelSpec residentSpec(Place place) {
  writer::ResidentOptions options;
  options.floatInput = true;
  return writer::residentModel(0x70000, onService(place) ? 4 : 3, options);
}

// `hook` run as the device's own work, past the wall: it stands for no memory of the host's.
platform::RunHook pastTheWall(platform::RunHook hook) {
  return [hook = std::move(hook)](const platform::CardRun& run, platform::CardMemory& memory) {
    const nq_test::AllocationWall::Exemption exempt;
    hook(run, memory);
  };
}

// "right" when a request on `model` turns `values` into `expected`, else what it gave.
std::string requestResult(Model& model, std::vector<float>& values, const std::vector<float>& expected) {
  std::vector<NDArray<float>> outputs;
  const StatusCode ran = model.infer({NDArray<float>(values.data(), kShape)}, outputs);
  if (ran != StatusCode::OK || outputs.size() != 1) return "the request: " + statusCodeToString(ran);
  const std::vector<float> got(outputs[0].data(), outputs[0].data() + outputs[0].size());
  return got == expected ? "right" : "the request: " + text(got);
}

// What a row's calls go to, made once for all of its points.
class World {
 public:
  World(Place place, bool tracing) : place_(place) {
    ready_ = open(tracing);
    if (!ready_) return;
    if (card_) {
      allocations_ = card_->allocations();
      files_ = card_->openFiles();
    }
    if (model_ != nullptr) launchBuffers_ = impl().mMemoryPool.buffersInUse();
  }
  ~World() {
    model_.reset();
    accelerator_.reset();
    if (trace_ && trace_->started()) {
      trace_->stop();
      EXPECT_TRUE(trace_->complete()) << "the trace file is not a whole array";
    }
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  bool ready() const { return ready_; }
  Place place() const { return place_; }
  Accelerator& accelerator() { return *accelerator_; }
  Model& model() { return *model_; }
  ModelImpl& impl() { return *ModelAccess::impl(*model_); }
  const std::string& path() const { return path_; }
  const std::string& echoPath() const { return echoPath_; }
  const std::string& describedPath() const { return describedPath_; }
  const ModelConfig& config(bool pipeline = false) const { return pipeline ? pipelineConfig_ : config_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path directoryB() const { return dir_.path() / "caches_b"; }
  const std::vector<std::vector<int8_t>>& cachesA() const { return cachesA_; }
  const std::vector<std::vector<int8_t>>& cachesB() const { return cachesB_; }
  size_t deviceAllocations() const { return card_ ? card_->allocations() : 0; }
  std::vector<uint8_t> peek(uint64_t address, uint64_t size) const { return card_->peek(address, size); }

  // What a point left held, or empty. A request on the resident model must
  // still be right; on the slow card the rows' own requests show it.
  std::string leftover() {
    if (card_) {
      if (!card_->grants().empty()) return "a core is still locked";
      if (card_->allocations() != allocations_) return "device memory is still held";
      if (card_->openFiles() != files_) return "a device is still open";
      // The models of a point are gone with it, and their host memory with
      // them: as many buffers stay mapped as after the unwalled point (the
      // accelerator keeps some for the next model).
      if (!mappings_.has_value()) mappings_ = card_->mappings();
      if (model_ == nullptr && card_->mappings() != *mappings_) return "host memory of a model is still mapped";
    }
    if (model_ == nullptr) return "";
    if (impl().mMemoryPool.buffersInUse() != launchBuffers_) return "pool buffers are still in use";
    if (AcceleratorAccess::impl(*accelerator_)->npuDataCount() != 0) return "device data is still registered";
    if (place_ == Place::SlowCard || place_ == Place::KvCard) return "";
    std::vector<float> values = inputValues();
    const std::string result = requestResult(*model_, values, plusOne(values));
    return result == "right" ? "" : "the next request is not right: " + result;
  }

 private:
  // Opens what the place asks for; false when something would not open.
  bool open(bool tracing) {
    if (onService(place_)) {
      service_.emplace(NQ_USB_SERVICE_SIM, std::vector<std::string>{"0:usb0:ra", "1:usb1:rb", "2:card0:rb:pcie"},
                       "--resident 4,4,3:float --run-us 200");
      if (!service_->ready()) return false;
    } else {
      platform::CardSpec spec;
      // Runs that outlast a first slice of waiting.
      if (place_ == Place::SlowCard) spec.runLatency = std::chrono::milliseconds(40);
      card_ = platform::plug(0, spec);
      if (!card_) return false;
      card_->setRequestLog(false);
      card_->setRunHook(
          pastTheWall(nq_test::ResidentProgram(hwprof::HardwareDescription("orvix-rb"), kElements, true).cardHook()));
    }
    const bool kv = place_ == Place::KvCard;
    path_ = dir_.write(kv ? writer::kvCacheModel(0x70000) : residentSpec(place_));
    // Models of the rows that create or launch their own: one at fixed
    // addresses, one whose file describes its layers.
    echoPath_ = dir_.write(writer::echoModel(0x70000), "echo.zft");
    describedPath_ = dir_.write(writer::describedModel(0x70000), "described.zft");
    config_.setSingleCoreMode({kCore0});
    config_.setAsyncPipelineEnabled(place_ == Place::SlowCard);
    pipelineConfig_ = config_;
    pipelineConfig_.setAsyncPipelineEnabled(true);
    trace_.emplace(tracing, (dir_.path() / "trace.json").string());
    if (place_ == Place::Bare || place_ == Place::UsbBare) return true;
    StatusCode status = StatusCode::InternalError;
    accelerator_ = Accelerator::create(onService(place_) ? "quendal-rb" : "auto", status);
    if (status != StatusCode::OK || place_ == Place::Opened) return status == StatusCode::OK;
    model_ = Model::create(path_, kv ? ModelConfig() : config_, status);
    if (status != StatusCode::OK || model_->launch(*accelerator_) != StatusCode::OK) return false;
    if (!kv) return true;
    card_->setRunHook(pastTheWall(kv_test::rearranger(impl(), rearrangements_)));
    std::vector<std::vector<int8_t>> first = model_->dumpCacheMemory(0, status);
    if (status != StatusCode::OK) return false;
    for (size_t i = 0; i < first.size(); ++i) {
      cachesA_.push_back(kv_test::signedBytes(kv_test::pattern(first[i].size(), static_cast<uint8_t>(1 + i))));
      cachesB_.push_back(kv_test::signedBytes(kv_test::pattern(first[i].size(), static_cast<uint8_t>(9 + i))));
    }
    // The files a directory load reads: B's.
    return model_->loadCacheMemory(cachesB_, 0) == StatusCode::OK &&
           model_->dumpCacheMemory(directoryB().string(), 0) == StatusCode::OK;
  }

  Place place_;
  bool ready_ = false;
  ScratchDirectory dir_;
  std::optional<nq_test::ServiceProcess> service_;
  platform::PluggedCard card_;
  std::string path_;
  std::string echoPath_;
  std::string describedPath_;
  ModelConfig config_;
  ModelConfig pipelineConfig_;
  std::optional<nq_test::TracingEvents> trace_;
  std::unique_ptr<Accelerator> accelerator_;
  std::unique_ptr<Model> model_;
  std::atomic<int> rearrangements_{0};
  std::vector<std::vector<int8_t>> cachesA_, cachesB_;
  size_t launchBuffers_ = 0;
  size_t allocations_ = 0;
  size_t files_ = 0;
  std::optional<size_t> mappings_;
};

// What one point's call works on, made before the wall; what the call makes
// lands here too, in room made beforehand: the call itself allocates nothing
// of the test's own. Destroyed after the lift, within the point's bound.
struct Point {
  explicit Point(World& world) : world(world) {
    data.reserve(4);
    pinned.reserve(2);
  }
  ~Point() {
    if (!buffers.empty()) world.model().releaseBuffer(buffers);
  }
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;

  World& world;
  std::unique_ptr<Accelerator> accelerator;
  std::unique_ptr<Model> model;
  std::vector<NPUData> data;
  std::vector<Buffer> buffers;
  std::vector<std::vector<float>> floats;
  std::vector<std::vector<int8_t>> bytes;
  std::vector<PinnedMemory<float>> pinned;
  std::vector<PinnedMemory<float>> pinnedInputs;
  std::vector<NDArray<float>> outputs;
  std::optional<Future<float>> future;
  std::vector<std::string> names;
  std::vector<int> numbers;
  std::string text;
  std::vector<float> values = inputValues();
  std::vector<float*> pointers{values.data()};
  const std::vector<bool> mask{true, false, true, true};
  const std::vector<int64_t> pinnedShape{4, 4, 3};
  int size = 0;
};

using Step = std::function<void(Point&)>;
using Call = std::function<StatusCode(Point&)>;
// What the call made or changed, read once the wall is lifted; kFailed when
// the call's own work failed for want of memory after it returned (a job of
// the asynchronous pipeline).
using Result = std::function<std::string(Point&)>;
const std::string kFailed = "failed for want of memory";

// The status of a call that has none: its result is empty when it failed.
StatusCode emptyMeansFailed(bool empty) { return empty ? StatusCode::BadAlloc : StatusCode::OK; }

struct Row {
  const char* name;
  Place place;
  Step prepare;
  Call call;
  Result result;
  // After a failed call: the same call once more. Where a failed call spends
  // its object (a future), what the call stands for on a new one.
  Call retry = nullptr;
  // The right result where the row knows it beforehand; else the unwalled point's.
  const char* expected = nullptr;
  // A release: it takes no memory, so it never fails.
  bool releases = false;
};

// The device scan: the kinds present and the numbers of one. Calls without a
// status, they let std::bad_alloc out when memory runs out.
StatusCode listed(Point& p, const std::string& kind) {
  try {
    p.names = getAvailableDevices();
    p.numbers = getAvailableDeviceNumbers(kind);
  } catch (const std::bad_alloc&) {
    return StatusCode::BadAlloc;
  }
  return emptyMeansFailed(p.names.empty() || p.numbers.empty());
}

// ---- what the rows read back ----

std::vector<float> hostValues(NPUData& data) {
  if (data.devNo() >= 0 && data.cpu() != StatusCode::OK) return {};
  const NPUDataImpl& impl = *NPUDataAccess::impl(data);
  const auto* values = static_cast<const float*>(impl.hostData());
  return std::vector<float>(values, values + impl.hostSize() / sizeof(float));
}

std::string dataResult(Point& p) {
  NPUData& data = p.data.at(0);
  return std::to_string(data.devNo()) + " " + text(hostValues(data));
}

std::string pinnedValues(const PinnedMemory<float>& pinned) {
  return text(std::vector<float>(pinned.data(), pinned.data() + pinned.size() / sizeof(float)));
}

std::string cachesResult(World& world) {
  StatusCode status = StatusCode::InternalError;
  const std::vector<std::vector<int8_t>> caches = world.model().dumpCacheMemory(0, status);
  if (status != StatusCode::OK) return "no dump: " + statusCodeToString(status);
  if (caches == world.cachesA()) return "A";
  if (caches == world.cachesB()) return "B";
  std::string out;
  for (const auto& cache : caches) out += digest(cache.data(), cache.size()) + " ";
  return out;
}

std::string outputsResult(Point& p, StatusCode status) {
  if (outOfMemory(status)) return kFailed;
  if (status != StatusCode::OK || p.outputs.size() != 1) return "get: " + statusCodeToString(status);
  const std::vector<float> values(p.outputs[0].data(), p.outputs[0].data() + p.outputs[0].size());
  return values == plusOne(p.values) ? "right" : "wrong: " + text(values);
}

// ---- what the rows prepare ----

NPUData acquired(Point& p, bool upload) {
  StatusCode status = StatusCode::InternalError;
  NPUData data = p.world.model().acquireInputNPUData(kShape, 0, upload, DataType::Float32, status);
  EXPECT_EQ(status, StatusCode::OK);
  return data;
}

// Input data holding the point's values, in host memory or moved onto the device.
NPUData filled(Point& p, bool onDevice) {
  NPUData data = acquired(p, false);
  std::memcpy(NPUDataAccess::impl(data)->hostData(), p.values.data(), kElements * sizeof(float));
  if (onDevice) {
    EXPECT_EQ(data.launch(p.world.accelerator()), StatusCode::OK);
  }
  return data;
}

// The output of a request on data in device memory, left there.
NPUData deviceOutput(Point& p) {
  NPUData input = acquired(p, true);
  NPUData host = filled(p, false);
  EXPECT_EQ(input.copyFrom(host), StatusCode::OK);
  std::vector<NPUData> inputs{input};
  StatusCode status = StatusCode::InternalError;
  std::vector<NPUData> outputs = p.world.model().infer(inputs, status, 0);
  EXPECT_EQ(status, StatusCode::OK);
  p.data.push_back(input);
  return outputs.empty() ? NPUData(acquired(p, false)) : outputs[0];
}

void loadA(Point& p) { EXPECT_EQ(p.world.model().loadCacheMemory(p.world.cachesA(), 0), StatusCode::OK); }

void submit(Point& p) {
  StatusCode status = StatusCode::InternalError;
  p.future.emplace(p.world.model().inferAsync({NDArray<float>(p.values.data(), {4, 4, 3})}, status));
  EXPECT_EQ(status, StatusCode::OK);
}

StatusCode submitAndGet(Point& p) {
  submit(p);
  StatusCode status = StatusCode::InternalError;
  p.outputs = p.future->get(status);
  return status;
}

// The launch of a model made for the point: the resident model, with the
// asynchronous pipeline or without, or the echo model, whose areas lie at
// fixed addresses and which hands back its input as the card holds it (these
// integers as they are).
Row launchRow(const char* name, bool echo, bool pipeline) {
  return {name, Place::Opened,
          [=](Point& p) {
            StatusCode status = StatusCode::InternalError;
            p.model = echo ? Model::create(p.world.echoPath(), ModelConfig(), status)
                           : Model::create(p.world.path(), p.world.config(pipeline), status);
            EXPECT_EQ(status, StatusCode::OK);
          },
          [](Point& p) { return p.model->launch(p.world.accelerator()); },
          [=](Point& p) { return requestResult(*p.model, p.values, echo ? p.values : plusOne(p.values)); }, nullptr,
          "right"};
}

// Copies between data in host and device memory: the destination's values once copied.
Row copyRow(const char* name, bool toDevice, bool fromDevice) {
  return {name, Place::Card,
          [=](Point& p) {
            NPUData source = filled(p, fromDevice);
            p.data = {acquired(p, toDevice), source};
          },
          [](Point& p) { return p.data[0].copyFrom(p.data[1]); }, dataResult};
}

const Row kRows[] = {
    // Devices and accelerators.
    {"device scan on the card", Place::Bare, nullptr, [](Point& p) { return listed(p, "orvix-rb"); },
     [](Point& p) {
       return p.names == std::vector<std::string>{"orvix-rb"} && p.numbers == std::vector{0} ? "right" : "wrong";
     },
     nullptr, "right"},
    {"accelerator opened on the card", Place::Bare, nullptr,
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.accelerator = Accelerator::create("auto", status);
       return status;
     },
     [](Point& p) { return p.accelerator->getDeviceName(); }, nullptr, "orvix-rb"},
    {"device scan on the USB service", Place::UsbBare, nullptr, [](Point& p) { return listed(p, "quendal-rb-usb"); },
     [](Point& p) {
       std::string out;
       for (const std::string& name : p.names) out += name + " ";
       return out + std::to_string(p.numbers.size());
     }},
    {"accelerator opened on a USB device", Place::UsbBare, nullptr,
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.accelerator = Accelerator::create("quendal-rb-usb", status);
       return status;
     },
     [](Point& p) { return p.accelerator->getDeviceName(); }, nullptr, "quendal-rb-usb"},
    // Models.
    {"model creation", Place::Bare, nullptr,
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.model = Model::create(p.world.path(), p.world.config(), status);
       return status;
     },
     [](Point& p) {
       return std::to_string(p.model->getNumModelVariants()) + " " +
              std::to_string(p.model->getModelInputShape().size());
     }},
    {"model creation from a file that describes its layers", Place::Bare, nullptr,
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.model = Model::create(p.world.describedPath(), ModelConfig(), status);
       return status;
     },
     [](Point& p) {
       return std::to_string(p.model->getNumModelVariants()) + " " +
              std::to_string(p.model->getModelInputShape().size());
     }},
    launchRow("launch", false, false),
    launchRow("launch at fixed addresses", true, false),
    launchRow("launch with the asynchronous pipeline", false, true),
    {"dispose", Place::Opened,
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.model = Model::create(p.world.path(), p.world.config(), status);
       EXPECT_EQ(status, StatusCode::OK);
       EXPECT_EQ(p.model->launch(p.world.accelerator()), StatusCode::OK);
     },
     [](Point& p) { return p.model->dispose(); },
     [](Point& p) {
       // Disposed for good: launched again, it runs.
       const StatusCode launched = p.model->launch(p.world.accelerator());
       std::vector<NDArray<float>> outputs;
       const StatusCode ran = p.model->infer({NDArray<float>(p.values.data(), kShape)}, outputs);
       return statusCodeToString(launched) + " " + statusCodeToString(ran) + " " +
              statusCodeToString(p.model->dispose());
     },
     nullptr, "OK OK OK"},
    {"model summary", Place::Bare, nullptr,
     [](Point& p) {
       p.text = getModelSummary(p.world.path());
       return emptyMeansFailed(p.text.empty());
     },
     [](Point& p) { return p.text; }},
    // Buffers.
    {"buffer acquire", Place::Card, nullptr,
     [](Point& p) {
       p.buffers = p.world.model().acquireInputBuffer({});
       return emptyMeansFailed(p.buffers.empty());
     },
     [](Point& p) {
       std::string out;
       for (const Buffer& buffer : p.buffers) {
         out += std::to_string(buffer.size) +
                (std::all_of(buffer.data, buffer.data + buffer.size, [](uint8_t b) { return b == 0; }) ? " zeros "
                                                                                                       : " not zeros ");
       }
       return out;
     }},
    {"input repositioning", Place::Card, [](Point& p) { p.buffers = p.world.model().acquireInputBuffer({}); },
     [](Point& p) { return p.world.model().repositionInputs(p.pointers, p.buffers, {}); },
     [](Point& p) { return digest(p.buffers.at(0).data, p.buffers.at(0).size); }},
    {"output repositioning", Place::Card,
     [](Point& p) {
       p.buffers = p.world.model().acquireOutputBuffer({});
       for (Buffer& buffer : p.buffers) {
         for (uint64_t i = 0; i < buffer.size / sizeof(float); ++i) reinterpret_cast<float*>(buffer.data)[i] = i * 0.5f;
       }
     },
     [](Point& p) { return p.world.model().repositionOutputs(p.buffers, p.floats, {}); },
     [](Point& p) { return p.floats.size() == 1 ? text(p.floats[0]) : "outputs: " + std::to_string(p.floats.size()); }},
    {"buffer release", Place::Card, [](Point& p) { p.buffers = p.world.model().acquireInputBuffer({}); },
     [](Point& p) { return p.world.model().releaseBuffer(p.buffers); },
     [](Point& p) { return p.buffers.empty() && p.world.leftover().empty() ? "released" : "not released"; }, nullptr,
     "released", true},
    // Device-resident data.
    {"NPUData acquired in host memory", Place::Card, nullptr,
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.data.clear();
       p.data.push_back(p.world.model().acquireInputNPUData(kShape, 0, false, DataType::Float32, status));
       return status;
     },
     [](Point& p) { return std::to_string(p.data[0].devNo()) + " " + std::to_string(p.data[0].shape().size()); }},
    {"NPUData acquired in device memory", Place::Card, nullptr,
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.data.clear();
       p.data.push_back(p.world.model().acquireInputNPUData(kShape, 0, true, DataType::Float32, status));
       return status;
     },
     [](Point& p) { return std::to_string(p.data[0].devNo()) + " " + std::to_string(p.data[0].shape().size()); }},
    {"NPUData launch", Place::Card, [](Point& p) { p.data = {filled(p, false)}; },
     [](Point& p) { return p.data[0].launch(p.world.accelerator()); }, dataResult},
    {"NPUData cpu", Place::Card,
     [](Point& p) {
       NPUData output = deviceOutput(p);
       p.data.insert(p.data.begin(), output);
     },
     [](Point& p) { return p.data[0].cpu(); },
     [](Point& p) {
       const std::vector<float> values = hostValues(p.data[0]);
       return values == plusOne(p.values) ? "right" : "wrong: " + text(values);
     },
     nullptr, "right"},
    copyRow("copy_from host to host", false, false),
    copyRow("copy_from device to host", false, true),
    copyRow("copy_from host to device", true, false),
    copyRow("copy_from device to device", true, true),
    {"NPUData release after a request", Place::Card, [](Point& p) { p.data.push_back(deviceOutput(p)); },
     [](Point& p) {
       p.data.clear();
       return StatusCode::OK;
     },
     [](Point& p) { return p.world.leftover().empty() ? "released" : "not released"; }, nullptr, "released", true},
    // KV caches.
    {"KV dump to buffers", Place::KvCard, loadA, [](Point& p) { return p.world.model().dumpCacheMemory(p.bytes, 0); },
     [](Point& p) { return p.bytes == p.world.cachesA() ? "A" : "wrong"; }, nullptr, "A"},
    {"KV dump to a directory", Place::KvCard,
     [](Point& p) {
       loadA(p);
       p.text = (p.world.dir() / "caches").string();
     },
     [](Point& p) { return p.world.model().dumpCacheMemory(p.text, 0); },
     [](Point& p) {
       std::string out;
       for (const auto& entry : std::filesystem::directory_iterator(p.world.dir() / "caches")) {
         const std::vector<uint8_t> bytes = fileBytes(entry.path());
         out += digest(bytes.data(), bytes.size()) + " ";
       }
       return out;
     }},
    {"KV load from buffers", Place::KvCard, loadA,
     [](Point& p) { return p.world.model().loadCacheMemory(p.world.cachesB(), 0); },
     [](Point& p) { return cachesResult(p.world); }, nullptr, "B"},
    {"KV load from a directory", Place::KvCard,
     [](Point& p) {
       loadA(p);
       p.text = p.world.directoryB().string();
     },
     [](Point& p) { return p.world.model().loadCacheMemory(p.text, 0); },
     [](Point& p) { return cachesResult(p.world); }, nullptr, "B"},
    {"KV reset", Place::KvCard, loadA, [](Point& p) { return p.world.model().resetFixedTailCacheMemory(0); },
     [](Point& p) { return cachesResult(p.world); }},
    {"KV tail move", Place::KvCard, loadA,
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.size = p.world.model().moveCacheTail(0, 40, 128, status);
       return status;
     },
     [](Point& p) { return std::to_string(p.size) + " " + cachesResult(p.world); }},
    {"KV tail filter", Place::KvCard, loadA,
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.size = p.world.model().filterCacheTail(100, 4, p.mask, status);
       return status;
     },
     [](Point& p) { return std::to_string(p.size) + " " + cachesResult(p.world); }},
    // Futures: waits that outlast a slice of 100 ms, and a drop.
    {"future get", Place::SlowCard, submit,
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.outputs = p.future->get(status);
       return status;
     },
     [](Point& p) { return outputsResult(p, StatusCode::OK); }, submitAndGet, "right"},
    {"future wait", Place::SlowCard, submit,
     [](Point& p) { return p.future->waitFor(5000) ? StatusCode::OK : StatusCode::Model_AsyncPipelineTimeout; },
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.outputs = p.future->get(status);
       return outputsResult(p, status);
     },
     [](Point& p) {
       submit(p);
       return p.future->waitFor(5000) ? StatusCode::OK : StatusCode::Model_AsyncPipelineTimeout;
     },
     "right"},
    {"future drop", Place::SlowCard, submit,
     [](Point& p) {
       p.future.reset();
       return StatusCode::OK;
     },
     [](Point& p) { return p.world.leftover().empty() ? "dropped" : "left: " + p.world.leftover(); }, nullptr,
     "dropped", true},
    // Pinned buffers of the service's card.
    {"pinned allocation", Place::Usb, nullptr,
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.pinned.clear();
       p.pinned.push_back(p.world.accelerator().allocatePinnedMemory<float>(p.pinnedShape, status));
       return status;
     },
     [](Point& p) {
       std::copy(p.values.begin(), p.values.end(), p.pinned[0].data());
       std::vector<PinnedMemory<float>> outputs;
       const StatusCode ran = p.world.model().inferPinnedMemory(p.pinned, outputs, 0);
       return statusCodeToString(ran) + " " + (outputs.size() == 1 ? pinnedValues(outputs[0]) : "");
     }},
    {"pinned write and request", Place::Usb,
     [](Point& p) {
       StatusCode status = StatusCode::InternalError;
       p.pinnedInputs.push_back(p.world.accelerator().allocatePinnedMemory<float>(p.pinnedShape, status));
       p.pinned.push_back(p.world.accelerator().allocatePinnedMemory<float>(p.pinnedShape, status));
       EXPECT_EQ(status, StatusCode::OK);
     },
     [](Point& p) {
       std::copy(p.values.begin(), p.values.end(), p.pinnedInputs[0].data());
       return p.world.model().inferPinnedMemory(p.pinnedInputs, p.pinned, 0);
     },
     [](Point& p) { return pinnedValues(p.pinned[0]) == text(plusOne(p.values)) ? "right" : "wrong"; }, nullptr,
     "right"},
};

// What a sweep found wrong, by what and at which points. A problem is
// printed when it is first found (a later point may end the process), and
// all of them with their points at the end.
class Findings {
 public:
  explicit Findings(std::string label) : label_(std::move(label)) {}

  void add(size_t k, const std::string& what) {
    auto found = std::find_if(found_.begin(), found_.end(), [&](const auto& entry) { return entry.first == what; });
    if (found == found_.end()) {
      std::fprintf(stderr, "%s, k = %zu: %s\n", label_.c_str(), k, what.c_str());
      std::fflush(stderr);
      found_.emplace_back(what, std::vector<size_t>{});
      found = std::prev(found_.end());
    }
    found->second.push_back(k);
  }
  bool empty() const { return found_.empty(); }
  // Each problem with the points it came at, runs of points as ranges.
  void print() const {
    for (const auto& [what, points] : found_) {
      std::string at;
      for (size_t i = 0; i < points.size(); ++i) {
        size_t j = i;
        while (j + 1 < points.size() && points[j + 1] == points[j] + 1) ++j;
        at += (at.empty() ? "" : ", ") + std::to_string(points[i]) + (j > i ? "-" + std::to_string(points[j]) : "");
        i = j;
      }
      std::fprintf(stderr, "%s: %s at k = %s\n", label_.c_str(), what.c_str(), at.c_str());
    }
  }

 private:
  std::string label_;
  std::vector<std::pair<std::string, std::vector<size_t>>> found_;
};

// The point a child is at, for the line of a signal that ends it.
const char* gLabel = "";
std::atomic<size_t> gPoint{0};

// Names the point a signal ended the child at, then lets the signal end it.
void sayWhereAndEnd(int signal) {
  char line[256];
  const int length =
      std::snprintf(line, sizeof line, "%s, k = %zu: ended by signal %d\n", gLabel, gPoint.load(), signal);
  if (length > 0) (void)!::write(STDERR_FILENO, line, static_cast<size_t>(std::min<int>(length, sizeof line - 1)));
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Sweeps one row: every k from 1 to the call's allocation count and a margin.
void sweep(const Row& row, const std::string& label, World& world, Findings& findings, size_t& count, size_t& failures,
           size_t& points) {
  nq_test::PointDeadline deadline(std::chrono::seconds(30));
  const auto problem = [&](size_t k, const std::string& what) { findings.add(k, what); };
  // The result of the unwalled point, which every other must give.
  std::string right;
  // Runs one point: the call behind a wall letting `passed` allocations
  // through; point 0 is the unwalled one, which counts the call's allocations.
  const auto point = [&](size_t k, size_t passed, size_t* counted) {
    deadline.start(label.c_str(), k);
    gPoint = k;
    {
      Point p(world);
      if (row.prepare) row.prepare(p);
      StatusCode status = StatusCode::InternalError;
      bool escaped = false;
      {
        // Lines logged while memory is out go to the capture, which cannot keep them either.
        nq_test::LogCapture quiet(spdlog::level::off);
        nq_test::AllocationWall wall(passed);
        try {
          status = row.call(p);
        } catch (...) {
          escaped = true;
        }
        wall.lift();
        if (counted != nullptr) *counted = wall.requests();
      }
      std::string result;
      if (escaped) {
        problem(k, "an exception left the call");
      } else if (status == StatusCode::OK) {
        result = row.result(p);
      } else if (!outOfMemory(status) || k == 0) {
        problem(k, "ended with " + statusCodeToString(status));
      }
      if (!escaped && k > 0 && (outOfMemory(status) || result == kFailed)) {
        ++failures;
        if (row.releases) problem(k, "a release failed for want of memory");
        const StatusCode again = (row.retry ? row.retry : row.call)(p);
        result = again == StatusCode::OK ? row.result(p) : "the call again: " + statusCodeToString(again);
      }
      if (k == 0) {
        right = result;
        if (row.expected != nullptr && result != row.expected) problem(k, "unwalled: " + result.substr(0, 300));
      } else if (!result.empty() && result != right) {
        problem(k, "after the lift: " + result.substr(0, 300) + " instead of " + right.substr(0, 300));
      }
    }
    ++points;
    const std::string left = world.leftover();
    if (!left.empty()) problem(k, left);
    deadline.stop();
  };
  point(0, std::numeric_limits<size_t>::max(), &count);
  // Threads of the runtime allocate as they go: their counts vary from run to run.
  const size_t last = count + count / 4 + 16;
  for (size_t k = 1; k <= last; ++k) point(k, k - 1, nullptr);
}

// Runs in a child of its own: sweeps the row, with trace events recorded or
// not, and ends the child with 0 when no problem was found.
void sweepInChild(const Row& row, bool tracing) {
  const std::string label = std::string(row.name) + (tracing ? ", tracing" : "");
  const auto started = std::chrono::steady_clock::now();
  Findings findings(label);
  size_t count = 0;
  size_t failures = 0;
  size_t points = 0;
  gLabel = label.c_str();
  std::signal(SIGABRT, sayWhereAndEnd);
  std::signal(SIGSEGV, sayWhereAndEnd);
  {
    World world(row.place, tracing);
    if (!world.ready()) {
      std::fprintf(stderr, "%s: the world did not open\n", label.c_str());
      std::_Exit(2);
    }
    sweep(row, label, world, findings, count, failures, points);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("%s: %zu allocations, %zu points, %zu out of memory, %lld ms\n", label.c_str(), count, points, failures,
              static_cast<long long>(ms.count()));
  std::fflush(stdout);
  findings.print();
  // A call that allocates and is no release must meet the wall somewhere;
  // with tracing, a call may allocate for its trace events alone, which are
  // dropped where they find no memory.
  const bool met = failures > 0 || count == 0 || row.releases || tracing;
  if (!met) std::fprintf(stderr, "%s: no point ran out of memory\n", label.c_str());
  std::_Exit(findings.empty() && met && !::testing::Test::HasFailure() ? 0 : 1);
}

TEST(OutOfMemoryCalls, EveryCallEndsAloneWhereverMemoryRunsOutForGood) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* only = std::getenv("NQ_WALL_ROW");
  for (const Row& row : kRows) {
    if (only != nullptr && std::string(row.name).find(only) == std::string::npos) continue;
    for (const bool tracing : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (tracing ? ", tracing" : ""));
      EXPECT_EXIT(sweepInChild(row, tracing), ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace wall_test
