// The exported objects in a forked child, on an emulated card (from
// NQRUNTIME_DEV_EMULATED_PCIE) and on a card of the simulated USB host service
// in a process of its own: the child ends in every way without touching what
// it inherited, refuses calls on it at once with the line, opens and runs its
// own; the parent goes on as before; and a parent killed while it holds the
// card's core, with an idle child alive, frees the core for the next client.
// Each child reports by its exit code, 0 when all went right.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../model/model_fixture.h"
#include "fork_fixture.h"
#include "nq_test/forked_child.h"
#include "nq_test/log_capture.h"
#include "nqruntime/nqruntime.h"

// The leak check is the test process's (see nq_test/forked_child.h).
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return nq_test::inForkedChild() ? 1 : 0; }

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using nq_test::forkChild;
using nq_test::waitChild;
namespace writer = zft::writer;

enum class Card { Emulated, Service };

using api_test::inputValues;
using api_test::Opened;

class ForkTest : public api_test::OpenedModelTest, public ::testing::WithParamInterface<Card> {
 protected:
  static constexpr int kSlowRunUs = 20000;

  void SetUp() override {
    ModelTest::SetUp();
    if (GetParam() == Card::Service) {
      openModel("quendal-rb", writer::residentModel(0x70000, 4, writer::ResidentOptions{.floatInput = true}),
                "0:card0:rb:pcie", serviceRunUs());
    } else {
      openModel("orvix-rb", writer::echoModel(0x70000));
    }
  }

  virtual int serviceRunUs() const { return 0; }

  // What the card hands back for `input`: the echo model's input, or the resident program's input + 1.
  std::vector<float> expected(const std::vector<float>& input) const {
    std::vector<float> output = input;
    if (GetParam() == Card::Service) {
      for (float& value : output) value += 1;
    }
    return output;
  }

  // Whether a request of `model` on values from `offset` comes back right.
  bool runsRight(Model& model, float offset) const {
    std::vector<float> input = inputValues(offset);
    StatusCode status = StatusCode::InternalError;
    const auto outputs = model.infer({NDArray<float>(input.data(), {1, 4, 4, 3})}, status);
    if (status != StatusCode::OK || outputs.size() != 1) return false;
    return std::vector<float>(outputs[0].data(), outputs[0].data() + outputs[0].size()) == expected(input);
  }
};

std::string cardName(const ::testing::TestParamInfo<Card>& info) {
  return info.param == Card::Service ? "ServiceCard" : "EmulatedCard";
}

// The ways a child ends: with the inherited objects left alone (the static
// destructors run), destroyed first, unwound by an exception, or at once.
enum class Ending { ExitLeavingThem, DestroyThenExit, ExceptionUnwindsThem, QuickExit };

TEST_P(ForkTest, AChildEndsInEveryWayAndTheParentGoesOn) {
  // The parent's pinned buffers live at the service: a child that freed its
  // copies there would take them from the parent.
  StatusCode status = StatusCode::InternalError;
  std::vector<PinnedMemory<float>> pinnedIn, pinnedOut;
  if (GetParam() == Card::Service) {
    pinnedIn.push_back(opened_.accelerator->allocatePinnedMemory<float>({1, 4, 4, 3}, status));
    ASSERT_EQ(status, StatusCode::OK);
    pinnedOut.push_back(opened_.accelerator->allocatePinnedMemory<float>({1, 4, 4, 3}, status));
    ASSERT_EQ(status, StatusCode::OK);
  }
  for (const Ending ending : {Ending::ExitLeavingThem, Ending::DestroyThenExit, Ending::ExceptionUnwindsThem,
                              Ending::QuickExit}) {
    SCOPED_TRACE(static_cast<int>(ending));
    std::vector<float> input = inputValues(3);
    Future<float> future = opened_.model->inferAsync({NDArray<float>(input.data(), {1, 4, 4, 3})}, status);
    ASSERT_EQ(status, StatusCode::OK);
    const pid_t pid = forkChild([&] {
      switch (ending) {
        case Ending::ExitLeavingThem:
          std::exit(3);
        case Ending::DestroyThenExit:
          future = Future<float>();
          pinnedIn.clear();
          pinnedOut.clear();
          opened_ = {};
          std::exit(4);
        case Ending::ExceptionUnwindsThem:
          try {
            const Opened unwound = std::move(opened_);
            const Future<float> unwoundFuture = std::move(future);
            const auto unwoundPinned = std::move(pinnedIn);
            throw std::runtime_error("ends the child");
          } catch (const std::runtime_error&) {
            std::exit(5);
          }
        case Ending::QuickExit:
          ::_exit(6);
      }
      return 1;
    });
    EXPECT_EQ(waitChild(pid), 3 + static_cast<int>(ending));
    const auto outputs = future.get(status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(std::vector<float>(outputs[0].data(), outputs[0].data() + outputs[0].size()), expected(input));
    EXPECT_TRUE(runsRight(*opened_.model, 10));
  }
  if (GetParam() == Card::Service) {
    std::copy_n(inputValues(20).data(), 48, pinnedIn[0].data());
    ASSERT_EQ(opened_.model->inferPinnedMemory(pinnedIn, pinnedOut, 0), StatusCode::OK);
    EXPECT_EQ(std::vector<float>(pinnedOut[0].data(), pinnedOut[0].data() + 48), expected(inputValues(20)));
  }
}

TEST_P(ForkTest, InheritedObjectsRefuseAtOnceWithTheLine) {
  StatusCode status = StatusCode::InternalError;
  std::vector<float> input = inputValues(0);
  Future<float> future = opened_.model->inferAsync({NDArray<float>(input.data(), {1, 4, 4, 3})}, status);
  ASSERT_EQ(status, StatusCode::OK);
  const auto line = [](const std::string& member, const std::string& object) {
    return member + ": this " + object +
           " was opened by another process, of which this process is a fork; open it again in this process.";
  };
  const pid_t pid = forkChild([&] {
    nq_test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    StatusCode sc = StatusCode::OK;
    opened_.model->infer({NDArray<float>(input.data(), {1, 4, 4, 3})}, sc);
    if (sc != StatusCode::Model_NotAlive) return 1;
    if (std::chrono::steady_clock::now() - start > 1s) return 2;
    if (log.messages(spdlog::level::err) != std::vector<std::string>{line("Model::infer", "Model")}) return 3;
    log.clear();
    future.get(sc);
    if (sc != StatusCode::Future_NotValid) return 4;
    std::unique_ptr<Model> fresh = Model::create(path_, sc);
    if (sc != StatusCode::OK || fresh->launch(*opened_.accelerator) != StatusCode::Driver_NotInitialized) return 5;
    opened_.accelerator->allocatePinnedMemory<float>({1, 4, 4, 3}, sc);
    if (sc != StatusCode::Driver_NotInitialized) return 6;
    if (opened_.model->dispose() != StatusCode::Model_NotAlive) return 7;
    const std::vector<std::string> lines = {line("Future::get", "Future"), line("Model::launch", "Accelerator"),
                                            line("Accelerator::allocatePinnedMemory", "Accelerator"),
                                            line("Model::dispose", "Model")};
    if (log.messages(spdlog::level::err) != lines) return 8;
    // What was fixed at creation still answers: it tells what to open again.
    return opened_.model->getModelPath() == path_ ? 0 : 9;
  });
  EXPECT_EQ(waitChild(pid), 0);
  future.get(status);
  EXPECT_EQ(status, StatusCode::OK);
}

TEST_P(ForkTest, AChildOpensAndRunsItsOwn) {
  const pid_t pid = forkChild([&] {
    Opened own = open();
    if (own.model == nullptr) return 1;
    if (!runsRight(*own.model, 5)) return 2;
    own = {};
    // Once more after its own went: the card is free for it.
    own = open();
    return own.model != nullptr && runsRight(*own.model, 7) ? 0 : 3;
  });
  EXPECT_EQ(waitChild(pid), 0);
  EXPECT_TRUE(runsRight(*opened_.model, 9));
}

INSTANTIATE_TEST_SUITE_P(Cards, ForkTest, ::testing::Values(Card::Emulated, Card::Service), cardName);

// The service's card with runs of 20 ms, so that a process looping requests
// holds its core most of the time.
class SlowCardForkTest : public ForkTest {
 protected:
  int serviceRunUs() const override { return kSlowRunUs; }
};

TEST_P(SlowCardForkTest, AParentKilledHoldingTheCoreFreesItWhileItsIdleChildLives) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The parent: a process that opens its own, loops requests on a thread and
  // forks an idle child amid them, then says so with the child's pid.
  const pid_t parent = forkChild([&] {
    Opened own = open();
    if (own.model == nullptr) return 1;
    std::atomic<int> done{0};
    std::thread([&] {
      while (runsRight(*own.model, 1)) done.fetch_add(1);
    }).detach();
    while (done.load() < 3) std::this_thread::sleep_for(1ms);
    const pid_t idle = ::fork();
    if (idle == 0) {
      ::pause();
      ::_exit(0);
    }
    if (::write(ready[1], &idle, sizeof idle) != sizeof idle) return 2;
    ::pause();
    return 3;
  });
  pid_t idle = -1;
  ASSERT_EQ(::read(ready[0], &idle, sizeof idle), static_cast<ssize_t>(sizeof idle));
  ::kill(parent, SIGKILL);
  EXPECT_EQ(waitChild(parent), -SIGKILL);
  // The next client, within seconds, while the idle child lives on.
  const pid_t next = forkChild([&] {
    Opened own = open();
    return own.model != nullptr && runsRight(*own.model, 2) ? 0 : 1;
  });
  EXPECT_EQ(waitChild(next, 20s), 0);
  EXPECT_EQ(::kill(idle, 0), 0);
  ::kill(idle, SIGKILL);
  ::close(ready[0]);
  ::close(ready[1]);
}

INSTANTIATE_TEST_SUITE_P(Cards, SlowCardForkTest, ::testing::Values(Card::Service), cardName);

}  // namespace
}  // namespace vantorel
