// The scheduler's hand-over queue: draining after close, and a consumer woken
// early by expectPush, which must go on waiting for a real element.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/closable_queue.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using Queue = ClosableQueue<int>;

TEST(ClosableQueue, ClosedQueueRefusesAndIsDrained) {
  Queue queue;
  ASSERT_EQ(queue.push(1), Queue::kPushed);
  ASSERT_EQ(queue.push(2), Queue::kPushed);
  queue.close();
  EXPECT_EQ(queue.push(3), Queue::kClosed);
  int value = 0;
  ASSERT_TRUE(queue.pop(value));
  EXPECT_EQ(value, 1);
  ASSERT_TRUE(queue.pop(value));
  EXPECT_EQ(value, 2);
  EXPECT_FALSE(queue.pop(value));
}

// A consumer blocked on the empty queue, woken by expectPush (repeatedly),
// then ended by what the row does next.
TEST(ClosableQueue, ExpectPushWakesButDoesNotEndTheWait) {
  struct Row {
    const char* name;
    bool closeInstead;  // close the queue rather than push 7
    bool popped;
    int value;
  };
  const Row rows[] = {{"a push after the nudges", false, true, 7}, {"a close after the nudges", true, false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Queue queue;
    std::atomic<bool> returned{false};
    bool popped = false;
    int value = 0;
    std::thread consumer([&] {
      popped = queue.pop(value);
      returned = true;
    });
    // Long past the consumer's spin: it is blocked (if not, the nudges are
    // no-ops and the row still holds).
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 5; ++i) {
      queue.expectPush();
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(returned.load()) << "the consumer returned with nothing pushed and the queue open";
    if (row.closeInstead) {
      queue.close();
    } else {
      ASSERT_EQ(queue.push(7), Queue::kPushed);
    }
    consumer.join();
    EXPECT_EQ(popped, row.popped);
    EXPECT_EQ(value, row.value);
  }
}

// Producers, consumers and nudges at once: every element comes out once.
TEST(ClosableQueue, NudgesDuringTrafficLoseNothing) {
  constexpr int kProducers = 3, kConsumers = 3, kEach = 2000;
  Queue queue;
  std::vector<std::vector<int>> taken(kConsumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      int value = 0;
      while (queue.pop(value)) taken[c].push_back(value);
    });
  }
  std::atomic<bool> nudging{true};
  std::thread nudger([&] {
    while (nudging) queue.expectPush();
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(queue.push(p * kEach + i), Queue::kPushed);
        if (i % 64 == 0) std::this_thread::sleep_for(100us);
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  nudging = false;
  nudger.join();
  queue.close();
  for (std::thread& consumer : threads) consumer.join();
  std::multiset<int> all;
  for (const auto& list : taken) all.insert(list.begin(), list.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kEach));
  for (int v = 0; v < kProducers * kEach; ++v) EXPECT_EQ(all.count(v), 1u) << v;
}

}  // namespace
}  // namespace vantorel
