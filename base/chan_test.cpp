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
