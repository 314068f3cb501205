#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/testing.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorIs;

TEST(Chan, FifoAndBounds) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TryPut(1));
  EXPECT_TRUE(ch.TryPut(2));
  EXPECT_FALSE(ch.TryPut(3)) << "full";
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(*ch.Take(Context::Background()), 1);
  EXPECT_EQ(*ch.TryTake(), 2);
  EXPECT_FALSE(ch.TryTake());
}

TEST(Chan, MoveOnlyElements) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.TryPut(std::make_unique<int>(7)));
  auto r = ch.Take(Context::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, 7);
}

TEST(Chan, TryPutOrKeepLeavesARefusedElementWithTheCaller) {
  auto ch = std::make_unique<Chan<std::unique_ptr<int>>>(1);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  ASSERT_TRUE(ch->TryPutOrKeep(first));
  EXPECT_EQ(first, nullptr) << "moved in";
  EXPECT_FALSE(ch->TryPutOrKeep(second)) << "full";
  ASSERT_NE(second, nullptr) << "kept";
  EXPECT_EQ(*second, 2);
  ch->Close();
  EXPECT_FALSE(ch->TryPutOrKeep(second)) << "closed";
  EXPECT_NE(second, nullptr);
  ch.reset();  // the queued element is freed with the queue (LeakSanitizer checks)
}

TEST(Chan, BlockedPutAndTakeEndWithContext) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TryPut(1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_THAT(ch.Put(ctx, 2), ErrorIs(ErrDeadlineExceeded));

  Chan<int> empty(1);
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread t([c = cancel2] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_THAT(empty.Take(ctx2).error(), ErrorIs(ErrCanceled));
  t.join();
}

TEST(Chan, TakeUntilTimesOutWithoutError) {
  Chan<int> ch(1);
  auto r = ch.TakeUntil(Context::Background(), std::chrono::steady_clock::now() + 5ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(ch.TryPut(4));
  r = ch.TakeUntil(Context::Background(), std::chrono::steady_clock::now() + 1h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, 4);
}

TEST(Chan, CloseDrainsThenFails) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.TryPut(1));
  ch.Close();
  EXPECT_FALSE(ch.TryPut(2));
  EXPECT_THAT(ch.Put(Context::Background(), 2), ErrorIs(ErrChanClosed));
  EXPECT_EQ(*ch.Take(Context::Background()), 1);
  EXPECT_THAT(ch.Take(Context::Background()).error(), ErrorIs(ErrChanClosed));

  // Close wakes a blocked taker.
  Chan<int> ch2(1);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ch2.Close();
  });
  EXPECT_THAT(ch2.Take(Context::Background()).error(), ErrorIs(ErrChanClosed));
  t.join();
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kPer = 20000;
  Chan<int> ch(16);
  std::atomic<long long> sum{0};
  std::atomic<int> got{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < kProducers; ++p) {
    ts.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) ASSERT_FALSE(ch.Put(Context::Background(), p * kPer + i));
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    ts.emplace_back([&] {
      for (;;) {
        auto r = ch.Take(Context::Background());
        if (!r.ok()) return;
        sum += *r;
        got++;
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) ts[p].join();
  ch.Close();
  for (size_t i = kProducers; i < ts.size(); ++i) ts[i].join();
  const long long n = kProducers * kPer;
  EXPECT_EQ(got, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

// Every capacity, power of two or not, one cell included: FIFO across many
// laps of the ring, full exactly at capacity, queued elements destroyed with
// the channel.
TEST(Chan, RingLapsKeepOrderAndBoundAtEveryCapacity) {
  for (size_t cap : {1u, 2u, 3u, 5u, 8u, 2000u}) {
    auto live = std::make_shared<int>(0);
    {
      Chan<std::shared_ptr<int>> ch(cap);
      int next = 0, expect = 0;
      for (int lap = 0; lap < 7; ++lap) {
        for (size_t i = 0; i < cap; ++i)
          ASSERT_TRUE(ch.TryPut(std::make_shared<int>(next++))) << cap;
        EXPECT_FALSE(ch.TryPut(std::make_shared<int>(-1))) << "full at " << cap;
        EXPECT_EQ(ch.Size(), cap);
        // Take all but one, so the next lap starts at another cell.
        for (size_t i = 0; i + 1 < cap || (cap == 1 && i == 0); ++i) {
          auto v = ch.TryTake();
          ASSERT_TRUE(v) << cap;
          EXPECT_EQ(**v, expect++) << cap;
        }
        while (ch.Size() > 0) {
          auto v = ch.TryTake();
          EXPECT_EQ(**v, expect++);
        }
      }
      for (size_t i = 0; i < cap; ++i) ASSERT_TRUE(ch.TryPut(live));
      EXPECT_EQ(live.use_count(), static_cast<long>(cap) + 1);
    }
    EXPECT_EQ(live.use_count(), 1) << "the destructor destroys what is queued, cap " << cap;
  }
}

TEST(Chan, TakeBatch) {
  Chan<int> ch(8);
  std::vector<int> out(3);
  EXPECT_EQ(ch.TryTakeBatch(out), 0u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch.TryPut(i));
  EXPECT_EQ(ch.TryTakeBatch(out), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  auto r = ch.TakeBatch(Context::Background(), out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2u) << "takes what is queued, does not wait to fill the span";
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);

  auto t = ch.TakeBatchUntil(Context::Background(), out, std::chrono::steady_clock::now() + 5ms);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, 0u) << "time-out";

  // Waits for the first element.
  std::thread p([&] {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ch.TryPut(9));
  });
  r = ch.TakeBatch(Context::Background(), out);
  p.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(out[0], 9);

  ASSERT_TRUE(ch.TryPut(10));
  ch.Close();
  r = ch.TakeBatch(Context::Background(), out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
  EXPECT_THAT(ch.TakeBatch(Context::Background(), out).error(), ErrorIs(ErrChanClosed));
}

// Close and a context's end each release a putter that sleeps on a full
// queue, and a taker that sleeps on an empty one.
TEST(Chan, SleepersWakeOnCloseAndContextEnd) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TryPut(1));
  Chan<int> empty(1);
  std::thread a([&] { EXPECT_THAT(full.Put(Context::Background(), 2), ErrorIs(ErrChanClosed)); });
  std::thread b(
      [&] { EXPECT_THAT(empty.Take(Context::Background()).error(), ErrorIs(ErrChanClosed)); });
  std::this_thread::sleep_for(10ms);
  full.Close();
  empty.Close();
  a.join();
  b.join();

  Chan<int> full2(1);
  ASSERT_TRUE(full2.TryPut(1));
  Chan<int> empty2(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread c([&, ctx = ctx] { EXPECT_THAT(full2.Put(ctx, 2), ErrorIs(ErrCanceled)); });
  std::thread d([&, ctx = ctx] {
    std::vector<int> out(4);
    EXPECT_THAT(empty2.TakeBatch(ctx, out).error(), ErrorIs(ErrCanceled));
  });
  std::this_thread::sleep_for(10ms);
  cancel();
  c.join();
  d.join();
}

// A queue keeps the context subscriptions of earlier waits for later ones.
// Each context here is waited on several times, then ended while a taker
// sleeps: the end must reach it, whether its context's subscription was kept
// or (every slot taken) made for the one wait, and a new context whose state
// may sit where an ended one's was is never taken for it.
TEST(Chan, ContextEndsReachWaitersAcrossManyContexts) {
  Chan<int> q(1);
  for (int round = 0; round < 40; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    for (int i = 0; i < 3; ++i) {
      auto r = q.TakeUntil(ctx, std::chrono::steady_clock::now() + 100us);
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r->has_value());
    }
    std::atomic<bool> ended{false};
    std::thread t([&, ctx = ctx] {
      EXPECT_THAT(q.Take(ctx).error(), ErrorIs(ErrCanceled));
      ended = true;
    });
    std::this_thread::sleep_for(1ms);
    cancel();
    t.join();
    EXPECT_TRUE(ended);
  }
  // Still a working queue.
  ASSERT_TRUE(q.TryPut(7));
  EXPECT_EQ(*q.Take(Context::Background()), 7);
}

// Putters are woken in bursts, once enough room is free; a putter still
// finds a single freed cell when the consumer takes one and then stops.
TEST(Chan, BlockedPutFindsRoomThatNoBurstAnnounces) {
  Chan<int> ch(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.TryPut(i));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  std::thread p([&, ctx = ctx] { EXPECT_FALSE(ch.Put(ctx, 8)) << "never saw the free cell"; });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*ch.TryTake(), 0);
  p.join();
  EXPECT_EQ(ch.Size(), 8u);
}

// Producers block on a small queue while batch takers drain it: nothing is
// lost or duplicated, and every blocked put is eventually released.
TEST(Chan, BatchTakersWithBlockedProducersLoseNothing) {
  constexpr int kProducers = 8, kConsumers = 2, kPer = 20000;
  Chan<int> ch(7);
  std::atomic<long long> sum{0};
  std::atomic<int> got{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < kProducers; ++p) {
    ts.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) ASSERT_FALSE(ch.Put(Context::Background(), p * kPer + i));
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    ts.emplace_back([&] {
      std::vector<int> out(5);
      for (;;) {
        auto r =
            ch.TakeBatchUntil(Context::Background(), out, std::chrono::steady_clock::now() + 1ms);
        if (!r.ok()) return;
        for (size_t i = 0; i < *r; ++i) sum += out[i];
        got += static_cast<int>(*r);
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) ts[p].join();
  ch.Close();
  for (size_t i = kProducers; i < ts.size(); ++i) ts[i].join();
  const long long n = kProducers * kPer;
  EXPECT_EQ(got, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Signal, CoalescesBursts) {
  Signal s;
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake()) << "a burst is one signal";

  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(s.Wait(ctx));
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    s.Notify();
  });
  EXPECT_TRUE(s.Wait(Context::Background()));
  t.join();
}

}  // namespace
}  // namespace base
