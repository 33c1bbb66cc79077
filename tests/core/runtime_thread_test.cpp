// The runtime's threads: a body runs once, its handle's join returns when the
// body and what it captured are gone, the operating-system thread is taken
// again by the next start, and a forked child, whose parent's threads did not
// come along, starts threads of its own.

#include "core/runtime_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "nq_test/forked_child.h"
#include "nq_test/process_threads.h"
#include "platform/clock.h"

namespace {

using namespace vantorel;
using namespace std::chrono_literals;

// Kernel thread ID from the raw syscall; equal values across runs mean the same operating-system
// thread served both.
pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }


// Holds `count` bodies until all of them have arrived.
class Meeting {
 public:
  // left_ counts the callers still to arrive. The last arrival wakes the rest, and each caller
  // waits until the count reaches zero.
  explicit Meeting(size_t count) : left_(count) {}
  void arrive() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) all_.notify_all();
    all_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  size_t left_;
};

TEST(RuntimeThread, JoinReturnsOnceTheBodyAndWhatItCapturedAreGone) {
  auto captured = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = captured;
  std::atomic<int> seen{0};
  // After the move, the body holds the only strong reference, so watch expires only once the
  // body's lambda is destroyed. The sleep makes join actually wait.
  RuntimeThread thread = startRuntimeThread([captured = std::move(captured), &seen] {
    std::this_thread::sleep_for(20ms);
    seen = *captured;
  });
  EXPECT_TRUE(thread.joinable());
  thread.join();
  EXPECT_FALSE(thread.joinable());
  EXPECT_EQ(seen.load(), 7);
  EXPECT_TRUE(watch.expired()) << "the body's captures outlive its join";
  thread.join();  // a second join returns at once
}

TEST(RuntimeThread, TheNextStartTakesTheThreadAnEndedBodyLeft) {
  nq_test::threadsWithoutParked();
  pid_t first = 0;
  startRuntimeThread([&first] { first = threadId(); }).join();
  // The baseline is taken after one body has already ended, so it includes the thread that run
  // left parked. Twenty more starts must neither add a thread nor use a different one.
  const size_t threads = nq_test::threadsListed();
  for (int i = 0; i < 20; ++i) {
    pid_t again = 0;
    startRuntimeThread([&again] { again = threadId(); }).join();
    EXPECT_EQ(again, first) << "start " << i << " made a thread of its own";
  }
  EXPECT_EQ(nq_test::threadsListed(), threads);
  EXPECT_EQ(nq_test::threadsWithoutParked(), threads - 1) << "a parked thread did not end";
}

TEST(RuntimeThread, BodiesStartedTogetherRunTogetherOnThreadsOfTheirOwn) {
  for (const size_t count : {1u, 3u, 8u}) {
    SCOPED_TRACE(count);
    // count + 1 because the test thread arrives too. No body can return before all are running at
    // once, which forces count distinct threads.
    Meeting meeting(count + 1);
    std::mutex mutex;
    std::set<pid_t> ids;
    {
      // ids is read only after this scope ends and threads is destroyed.
      JoinedThreads threads(count);
      for (size_t i = 0; i < count; ++i) {
        threads.start([&] {
          {
            const std::lock_guard lock(mutex);
            ids.insert(threadId());
          }
          meeting.arrive();
        });
      }
      meeting.arrive();
    }
    EXPECT_EQ(ids.size(), count);
    // No body ran on the test thread itself.
    EXPECT_EQ(ids.count(threadId()), 0u);
  }
}

TEST(RuntimeThread, ThePolicyABodySetsOnItsThreadIsGoneForTheNextBody) {
  const auto policyNow = [] {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
  };
  pid_t first = 0;
  int during = -1;
  startRuntimeThread([&] {
    first = threadId();
    // Where the batch policy could not be applied, during is set to SCHED_BATCH anyway, so the
    // test then checks only the policy the next body sees.
    const platform::BatchScheduling batch;
    during = batch.applied() ? policyNow() : SCHED_BATCH;
  }).join();
  EXPECT_EQ(during, SCHED_BATCH);
  pid_t next = 0;
  int after = -1;
  startRuntimeThread([&] {
    next = threadId();
    after = policyNow();
  }).join();
  ASSERT_EQ(next, first) << "the second body ran on a thread of its own";
  // The reused thread must give the next body the default policy, whatever the previous body set.
  EXPECT_EQ(after, SCHED_OTHER);
}

TEST(RuntimeThread, AHandleKnowsItsOwnRunOnly) {
  // Each body asks once its handle holds it.
  std::atomic<bool> held{false};
  // Bodies wait for held so that they query their handle only after the assignment to it has
  // completed.
  const auto awaitHeld = [&held] {
    while (!held.load()) std::this_thread::yield();
  };
  RuntimeThread first;
  std::atomic<bool> firstOnItself{false};
  first = startRuntimeThread([&] {
    awaitHeld();
    // Asked inside the body through its own handle, this is true; asked from the test thread after
    // join, it is false.
    firstOnItself = first.runsOnCallingThread();
  });
  held = true;
  first.join();
  EXPECT_TRUE(firstOnItself.load());
  EXPECT_FALSE(first.runsOnCallingThread());

  // The earlier run's handle, kept, on the same operating-system thread's next run.
  held = false;
  RuntimeThread earlier = startRuntimeThread([] {});
  const RuntimeThread* earlierHandle = &earlier;
  earlier.join();
  std::atomic<int> answers{0};
  RuntimeThread later;
  later = startRuntimeThread([&] {
    awaitHeld();
    // Earlier's thread is reused for this run. The kept earlier handle must answer false while
    // later answers true, giving 1 rather than 3.
    answers = (later.runsOnCallingThread() ? 1 : 0) + (earlierHandle->runsOnCallingThread() ? 2 : 0);
  });
  held = true;
  later.join();
  EXPECT_EQ(answers.load(), 1);
}

TEST(RuntimeThread, AMovedOntoHandleJoinsWhatItHeld) {
  std::atomic<bool> ended{false};
  RuntimeThread thread = startRuntimeThread([&ended] {
    std::this_thread::sleep_for(30ms);
    ended = true;
  });
  // Assigning onto a handle whose body is still sleeping joins that body first, so ended is
  // already true when the assignment returns.
  thread = startRuntimeThread([] {});
  EXPECT_TRUE(ended.load()) << "the replaced body still ran";
}

TEST(RuntimeThread, ABodyThatEndsItsOwnHandleDetachesIt) {
  std::atomic<bool> ended{false};
  auto holder = std::make_unique<RuntimeThread>();
  RuntimeThread* raw = holder.get();
  std::mutex mutex;
  // Holding the lock keeps the body waiting until raw is assigned and ownership has moved to
  // owned.
  std::unique_lock start(mutex);
  *raw = startRuntimeThread([&, raw] {
    const std::lock_guard wait(mutex);
    raw->detach();
    ended = true;
  });
  auto owned = std::move(holder);
  start.unlock();
  while (!ended.load()) std::this_thread::sleep_for(1ms);
  // The handle the body detached is destroyed here, on the test thread.
  owned.reset();
}

TEST(RuntimeThread, AForkedChildStartsThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer stops a child that starts threads once its parent had several";
#endif
  // Threads parked in the parent, which the child does not have.
  {
    // Four runs leave threads parked in the parent before the fork.
    JoinedThreads warm(4);
    for (int i = 0; i < 4; ++i) warm.start([] {});
  }
  // Three rounds of two starts each. A body that did not run makes the child return 1, and a start
  // that hangs runs into waitChild's 20-second limit.
  const pid_t child = nq_test::forkChild([] {
    for (int round = 0; round < 3; ++round) {
      std::atomic<int> ran{0};
      {
        JoinedThreads threads(2);
        threads.start([&ran] { ++ran; });
        threads.start([&ran] { ++ran; });
      }
      if (ran.load() != 2) return 1;
    }
    return 0;
  });
  EXPECT_EQ(nq_test::waitChild(child, 20s), 0) << "a start in the child waited on a thread of the parent";
  std::atomic<bool> ran{false};
  // The parent must also still start threads after forking.
  startRuntimeThread([&ran] { ran = true; }).join();
  EXPECT_TRUE(ran.load()) << "the parent's parked threads after the fork";
}

}  // namespace

// A child's exit leaves its parent's threads' memory out of sight.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return nq_test::inForkedChild(); }
