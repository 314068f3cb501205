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

// The TUN writer's wait, spelled out here rather than taken from the code:
// a test that used the code's constant would follow it to any length.
constexpr std::chrono::microseconds kWait{1000};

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
  bool WaitCalls(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return calls_.size() >= n; });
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
      ASSERT_TRUE(in.TryPut(p));
    }
  }
  // The writer has taken a packet and set the n-th batch's deadline.
  bool Waiting(uint64_t n) {
    return base::testing::Eventually([&] { return writer->Waits() == n; }, 10s);
  }

  base::VirtualClock clock;
  Packets pools;
  TUNQueue in{kQueueCapacity};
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
  ASSERT_TRUE(Waiting(1));
  // The clock stands still: however long the writer looks again, it has
  // not waited its millisecond yet.
  clock.Advance(kWait - 1us);
  EXPECT_FALSE(dev.WaitCalls(1, 20ms));
  clock.Advance(1us);
  ASSERT_TRUE(dev.WaitCalls(1)) << "not written 1 ms after it came";
  EXPECT_EQ(dev.Calls(), std::vector<size_t>{1});
  // The next lone packet waits its own millisecond.
  Put(1);
  ASSERT_TRUE(Waiting(2));
  clock.Advance(kWait);
  ASSERT_TRUE(dev.WaitCalls(2));
  EXPECT_EQ(dev.Calls(), (std::vector<size_t>{1, 1}));
}

TEST_F(TUNWriterTest, AFullBatchGoesAtOnceAndItsWaitIsCancelled) {
  Start(128);
  Put(1);
  ASSERT_TRUE(Waiting(1));
  Put(127);
  ASSERT_TRUE(dev.WaitCalls(1));
  EXPECT_EQ(dev.Calls(), std::vector<size_t>{128});
  // The first packet's deadline passes with nothing written; the next
  // packet starts a batch of its own.
  clock.Advance(10 * kWait);
  Put(1);
  ASSERT_TRUE(Waiting(2));
  clock.Advance(kWait);
  ASSERT_TRUE(dev.WaitCalls(2));
  EXPECT_EQ(dev.Calls(), (std::vector<size_t>{128, 1}));
}

TEST_F(TUNWriterTest, BatchSizeOneWritesEveryPacketAtOnce) {
  Start(1);
  Put(3);
  ASSERT_TRUE(dev.WaitCalls(3));
  EXPECT_EQ(dev.Calls(), (std::vector<size_t>{1, 1, 1}));
  EXPECT_EQ(writer->Waits(), 0u);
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
