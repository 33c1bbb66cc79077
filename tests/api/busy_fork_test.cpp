// A child forked at any moment of its parent's work, on an emulated card (from
// NQRUNTIME_DEV_EMULATED_PCIE) and on a card and a USB device of the simulated
// USB host service: while threads of the parent run synchronous, asynchronous
// and pinned requests and write log lines into a slow pipe, the parent forks
// again and again. Each child refuses at once the calls on the model and on
// the future it inherited (a future a thread of the parent is taking), opens
// its own accelerator and model, runs requests right and ends within its
// bound; the parent's threads go on right. Each child reports by its exit
// code, 0 when all went right. Not in a sanitizer's tree (see
// nq_test::kForkAtAnyMoment).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../model/model_fixture.h"
#include "fork_fixture.h"
#include "nq_test/forked_child.h"
#include "nqruntime/nqruntime.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
namespace writer = zft::writer;

enum class Card { Emulated, ServiceCard, UsbDevice };

struct Row {
  const char* name;
  Card card;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

constexpr Row kRows[] = {
    {"EmulatedCard", Card::Emulated},
    {"ServiceCard", Card::ServiceCard},
    {"UsbDevice", Card::UsbDevice},
};

// Forks of a row, each at a random moment.
constexpr int kForks = 90;

// How long a child may take, from its fork to its end.
constexpr auto kChildBound = 30s;

const std::vector<int64_t> kShape = {1, 4, 4, 3};

using api_test::inputValues;
using api_test::Opened;

std::vector<float> valuesOf(const NDArray<float>& array) { return {array.data(), array.data() + array.size()}; }

// Standard output made a pipe of one page, emptied by a thread a page a
// millisecond and dropped: a thread that writes log lines sits in the middle
// of one most of the time.
class SlowStandardOutput {
 public:
  SlowStandardOutput() {
    int ends[2];
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_ < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return;
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(ends[1], 1);
    ::close(ends[1]);
    drain_ = std::thread([from = ends[0]] {
      char page[4096];
      while (::read(from, page, sizeof page) > 0) std::this_thread::sleep_for(1ms);
      ::close(from);
    });
  }
  // Ends once every writer is gone: the children must have ended.
  ~SlowStandardOutput() {
    if (null_ >= 0) ::close(null_);
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    drain_.join();
  }
  SlowStandardOutput(const SlowStandardOutput&) = delete;
  SlowStandardOutput& operator=(const SlowStandardOutput&) = delete;

  bool ready() const { return saved_ >= 0; }

  // In a child: its lines go nowhere, so that they never wait for the
  // parent's drain behind the parent's own lines.
  void leave() const { ::dup2(null_, 1); }

 private:
  int null_ = -1;
  int saved_ = -1;
  std::thread drain_;
};

class BusyForkTest : public api_test::OpenedModelTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    if (!nq_test::kForkAtAnyMoment) {
      GTEST_SKIP() << "a sanitizer's runtime does not take a fork at any moment of other threads' work; the tree "
                      "without sanitizers runs this test (label unsanitized)";
    }
    const writer::ResidentOptions floatInput{.floatInput = true};
    switch (GetParam().card) {
      case Card::Emulated:
        openModel("orvix-rb", writer::echoModel(0x70000));
        break;
      case Card::ServiceCard:
        openModel("quendal-rb", writer::residentModel(0x70000, 4, floatInput), "0:card0:rb:pcie");
        break;
      case Card::UsbDevice:
        openModel("quendal-rb-usb", writer::residentModel(0x70000, 7, floatInput), "0:usb0:rb");
        break;
    }
  }

  // What the device hands back for `input`: the echo model's input, or the resident program's input + 1.
  std::vector<float> expected(std::vector<float> input) const {
    if (GetParam().card != Card::Emulated) {
      for (float& value : input) value += 1;
    }
    return input;
  }

  bool syncRight(Model& model, float offset) const {
    std::vector<float> input = inputValues(offset);
    StatusCode status = StatusCode::InternalError;
    const auto outputs = model.infer({NDArray<float>(input.data(), kShape)}, status);
    return status == StatusCode::OK && outputs.size() == 1 && valuesOf(outputs[0]) == expected(input);
  }

  // An asynchronous request, its future in `future` while it is taken.
  bool asyncRight(Model& model, float offset, Future<float>& future) const {
    std::vector<float> input = inputValues(offset);
    StatusCode status = StatusCode::InternalError;
    future = model.inferAsync({NDArray<float>(input.data(), kShape)}, status);
    if (status != StatusCode::OK) return false;
    const auto outputs = future.get(status);
    return status == StatusCode::OK && outputs.size() == 1 && valuesOf(outputs[0]) == expected(input);
  }
};

// Threads that run `work` over and over until stopped, or until it first
// fails, and then say which did.
class Workers {
 public:
  ~Workers() { stop(); }

  void add(const char* name, std::function<bool(int)> work) {
    threads_.emplace_back([this, name, work = std::move(work)] {
      int round = 0;
      while (!stopping_.load()) {
        if (!work(round++)) {
          const std::lock_guard lock(failed_mutex_);
          failed_.push_back(name);
          return;
        }
        rounds_.fetch_add(1);
      }
    });
  }
  void stop() {
    stopping_.store(true);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Once stopped.
  const std::vector<std::string>& failed() const { return failed_; }
  int rounds() const { return rounds_.load(); }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<int> rounds_{0};
  std::vector<std::thread> threads_;
  std::mutex failed_mutex_;
  std::vector<std::string> failed_;  // each thread at most once, then it ends
};

TEST_P(BusyForkTest, EachChildRefusesWhatItInheritedAndRunsItsOwn) {
  const Row& row = GetParam();
  Model& model = *opened_.model;
  std::vector<PinnedMemory<float>> pinnedIn, pinnedOut;
  if (row.card == Card::ServiceCard) {
    StatusCode status = StatusCode::InternalError;
    pinnedIn.push_back(opened_.accelerator->allocatePinnedMemory<float>(kShape, status));
    ASSERT_EQ(status, StatusCode::OK);
    pinnedOut.push_back(opened_.accelerator->allocatePinnedMemory<float>(kShape, status));
    ASSERT_EQ(status, StatusCode::OK);
  }
  std::vector<int> codes;
  Workers workers;
  {
    SlowStandardOutput output;
    ASSERT_TRUE(output.ready());
    // The future the asynchronous thread is taking, most of the time.
    Future<float> taken;
    workers.add("sync", [&](int round) { return syncRight(model, static_cast<float>(round % 11)); });
    workers.add("async", [&](int round) { return asyncRight(model, static_cast<float>(round % 13), taken); });
    if (!pinnedIn.empty()) {
      workers.add("pinned", [&](int round) {
        const std::vector<float> input = inputValues(static_cast<float>(round % 7));
        std::copy(input.begin(), input.end(), pinnedIn[0].data());
        return model.inferPinnedMemory(pinnedIn, pinnedOut, 0) == StatusCode::OK &&
               std::vector<float>(pinnedOut[0].data(), pinnedOut[0].data() + 48) == expected(input);
      });
    }
    // Each round one warning line: a wait on a future that holds nothing.
    workers.add("log", [](int) { return !Future<float>().waitFor(0); });

    const auto child = [&] {
      output.leave();
      const auto start = std::chrono::steady_clock::now();
      std::vector<float> input = inputValues(0);
      StatusCode status = StatusCode::OK;
      model.infer({NDArray<float>(input.data(), kShape)}, status);
      if (status != StatusCode::Model_NotAlive) return 1;
      taken.get(status);
      if (status != StatusCode::Future_NotValid) return 2;
      if (std::chrono::steady_clock::now() - start > 1s) return 3;
      const Opened own = open();
      if (own.model == nullptr) return 4;
      if (!syncRight(*own.model, 5)) return 5;
      Future<float> future;
      return asyncRight(*own.model, 6, future) ? 0 : 6;
    };
    std::mt19937 random(kForks);
    // Under way first; a thread that fails ends, and says so below.
    const auto warmed = std::chrono::steady_clock::now() + 10s;
    while (workers.rounds() < 20 && std::chrono::steady_clock::now() < warmed) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < kForks; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      codes.push_back(nq_test::waitChild(nq_test::forkNow(child), kChildBound));
      // A child that hung took its bound: the row has failed already.
      if (codes.back() != 0) break;
    }
    workers.stop();
  }
  EXPECT_EQ(codes, std::vector<int>(codes.size(), 0))
      << "the codes of the children, in order; " << nq_test::kChildHung << ": hung";
  EXPECT_EQ(workers.failed(), std::vector<std::string>{});
  EXPECT_TRUE(syncRight(model, 3));
}

INSTANTIATE_TEST_SUITE_P(Cards, BusyForkTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantorel
