#include "nexmesh2/daemon/engine/tun_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/testing.h"

namespace nexmesh2::daemon::engine {
namespace {

using namespace std::chrono_literals;

// The device: every write call with its packets (headroom cut off).
class Device {
 public:
  TUNWriter::WriteFn Fn() {
    return [this](std::span<const std::span<uint8_t>> bufs) {
      std::lock_guard lk(mu_);
      calls_.push_back(bufs.size());
      for (const auto& b : bufs) {
        EXPECT_GE(b.size(), kHeadroom);
        written_.emplace_back(b.begin() + kHeadroom, b.end());
      }
      cv_.notify_all();
      return fail_ ? base::New("input/output error") : base::Error();
    };
  }
  std::vector<size_t> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits (generously: the writer is a thread of its own) for n calls.
  bool WaitCalls(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return calls_.size() >= n; });
  }
  void Fail(bool on) {
    std::lock_guard lk(mu_);
    fail_ = on;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> calls_;
  std::vector<std::vector<uint8_t>> written_;
  bool fail_ = false;
};

class TUNWriterTest : public ::testing::Test {
 protected:
  void Start(size_t batch) {
    writer = std::make_unique<TUNWriter>(in, pools, clock, batch, dev.Fn(), room);
    thread = std::thread([this] {
      writer->Run(ctx, [this](const base::Error& e) {
        std::lock_guard lk(errMu);
        errors.push_back(e.Message());
      });
    });
  }
  void TearDown() override {
    cancel();
    if (thread.joinable()) thread.join();
  }
  void Put(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      PayloadPtr p = pools.Get(kHeadroom + 40);
      std::memset(p->Data.data() + kHeadroom, 0x60, 40);
      ASSERT_TRUE(in.TryPutOrKeep(p));
    }
  }
  // The writer has armed its wait on the clock.
  bool Armed(size_t n = 1) {
    auto [c, stop] = base::WithTimeout(base::Context::Background(), 10s);
    const bool ok = clock.WaitForTimers(n, c);
    stop();
    return ok;
  }

  base::VirtualClock clock;
  Packets pools;
  PacketChan in{kQueueCapacity};
  Room room;
  Device dev;
  std::unique_ptr<TUNWriter> writer;
  std::pair<base::Context, base::CancelFunc> cc = base::WithCancel(base::Context::Background());
  base::Context& ctx = cc.first;
  base::CancelFunc& cancel = cc.second;
  std::thread thread;
  std::mutex errMu;
  std::vector<std::string> errors;
};

TEST_F(TUNWriterTest, ALonePacketWaitsOneMillisecondAndNoLonger) {
  Start(128);
  Put(1);
  ASSERT_TRUE(Armed());
  // Nothing but the clock can make the writer write now.
  clock.Advance(kTUNWriteWait - 1us);
  EXPECT_TRUE(dev.Calls().empty());
  clock.Advance(1us);
  ASSERT_TRUE(dev.WaitCalls(1)) << "not written 1 ms after it came";
  EXPECT_EQ(dev.Calls(), std::vector<size_t>{1});
  // The next lone packet waits its own millisecond.
  Put(1);
  ASSERT_TRUE(Armed());
  clock.Advance(kTUNWriteWait);
  ASSERT_TRUE(dev.WaitCalls(2));
  EXPECT_EQ(dev.Calls(), (std::vector<size_t>{1, 1}));
}

TEST_F(TUNWriterTest, AFullBatchGoesAtOnceAndItsWaitIsCancelled) {
  Start(128);
  Put(1);
  ASSERT_TRUE(Armed());
  Put(127);
  ASSERT_TRUE(dev.WaitCalls(1));
  EXPECT_EQ(dev.Calls(), std::vector<size_t>{128});
  ASSERT_TRUE(base::testing::Eventually([&] { return clock.ArmedTimers() == 0; }));
  // The wait the first packet armed leads to no empty write afterwards.
  clock.Advance(10 * kTUNWriteWait);
  Put(1);
  ASSERT_TRUE(Armed());
  clock.Advance(kTUNWriteWait);
  ASSERT_TRUE(dev.WaitCalls(2));
  EXPECT_EQ(dev.Calls(), (std::vector<size_t>{128, 1}));
}

TEST_F(TUNWriterTest, BatchSizeOneWritesEveryPacketAtOnce) {
  Start(1);
  Put(3);
  ASSERT_TRUE(dev.WaitCalls(3));
  EXPECT_EQ(dev.Calls(), (std::vector<size_t>{1, 1, 1}));
  EXPECT_EQ(clock.ArmedTimers(), 0u);
}

TEST_F(TUNWriterTest, AFailedWriteLosesItsBatchAndWritingGoesOn) {
  Start(1);
  dev.Fail(true);
  Put(1);
  ASSERT_TRUE(dev.WaitCalls(1));
  dev.Fail(false);
  Put(1);
  ASSERT_TRUE(dev.WaitCalls(2));
  std::lock_guard lk(errMu);
  EXPECT_EQ(errors, std::vector<std::string>{"input/output error"});
}

// A reader that found the queue full is woken by the writer's next take.
TEST_F(TUNWriterTest, TakingWakesTheReadersWaitingForRoom) {
  struct Waiter final : RoomWaiter {
    std::atomic<int> woken{0};
    void RoomMade() override { woken++; }
  } w, gone;
  room.Wait(w);
  room.Wait(gone);
  room.Cancel(gone);
  Start(1);
  Put(1);
  ASSERT_TRUE(base::testing::Eventually([&] { return w.woken.load() == 1; }));
  // Woken once per registration.
  Put(1);
  ASSERT_TRUE(dev.WaitCalls(2));
  EXPECT_EQ(w.woken.load(), 1);
  EXPECT_EQ(gone.woken.load(), 0);
}

}  // namespace
}  // namespace nexmesh2::daemon::engine
