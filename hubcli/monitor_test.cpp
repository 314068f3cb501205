// The connection monitor over a scripted connection, in virtual time.
#include "hubcli/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "hubcli/logger.h"

namespace hubcli {
namespace {

using namespace std::chrono_literals;

// Reports the scripted states one after the other: each wait for a change
// moves to the next; after the last one it waits for the end of the run.
class ScriptedConnection final : public Connectivity {
 public:
  explicit ScriptedConnection(std::vector<ConnState> script) : script_(std::move(script)) {}
  ConnState State() override {
    std::lock_guard lk(mu_);
    return script_[pos_];
  }
  void WaitForChange(ConnState, const base::Context& ctx) override {
    {
      std::lock_guard lk(mu_);
      if (pos_ + 1 < script_.size()) {
        ++pos_;
        return;
      }
    }
    ctx.Wait();
  }

 private:
  std::mutex mu_;
  std::vector<ConnState> script_;
  size_t pos_ = 0;
};

struct Line {
  std::string level, message;
};

TEST(ConnectionMonitor, TheWaitGrowsToThirtySecondsAndIsNeverReset) {
  using S = ConnState;
  // Seven passes that are not ready, ready once, then three more.
  ScriptedConnection conn({S::IDLE, S::CONNECTING, S::TRANSIENT_FAILURE, S::CONNECTING,
                           S::TRANSIENT_FAILURE, S::CONNECTING, S::TRANSIENT_FAILURE, S::READY,
                           S::TRANSIENT_FAILURE, S::CONNECTING, S::TRANSIENT_FAILURE});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Line> lines;
  SetLogOutput([&](std::string_view l) {
    auto j = nlohmann::json::parse(l);
    std::lock_guard lk(mu);
    lines.push_back({j.at("level"), j.at("message")});
    cv.notify_all();
  });
  std::atomic<int> ready{0}, notReady{0};
  MonitorHooks hooks{[&] { ready++; }, [&] { notReady++; }};
  base::VirtualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { monitorConnection(ctx, conn, clock, hooks); });

  const std::vector<std::string> waits = {"1.5s",     "2.25s",      "3.375s",      "5.0625s",
                                          "7.59375s", "11.390625s", "17.0859375s", "25.62890625s",
                                          "30s",      "30s"};
  const std::vector<std::chrono::nanoseconds> durations = {
      1500ms,     2250ms,        3375ms,        5062500us, 7593750us,
      11390625us, 17085937500ns, 25628906250ns, 30s,       30s};
  size_t seen = 0;
  for (size_t i = 0; i < waits.size(); ++i) {
    std::unique_lock lk(mu);
    std::string want = "Connection not ready, waiting " + waits[i] + " before retry";
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] {
      for (size_t k = seen; k < lines.size(); ++k) {
        if (lines[k].message == want) {
          EXPECT_EQ(lines[k].level, "WARN");
          seen = k + 1;
          return true;
        }
      }
      return false;
    })) << want;
    lk.unlock();
    // Not a nanosecond early: the sleep ends only at the full wait.
    ASSERT_TRUE(clock.WaitForTimers(1, base::Context::Background()));
    clock.Advance(durations[i] - 1ns);
    EXPECT_EQ(clock.ArmedTimers(), 1u) << want;
    clock.Advance(1ns);
  }
  // The last state stays: the monitor waits for a change until the end.
  std::this_thread::sleep_for(50ms);
  cancel();
  t.join();
  SetLogOutput(LogSink());

  EXPECT_EQ(ready.load(), 1);
  EXPECT_EQ(notReady.load(), 10);
  std::vector<std::string> states;
  for (const auto& l : lines) {
    if (l.message.rfind("grpc state: ", 0) == 0) states.push_back(l.message.substr(12));
  }
  EXPECT_THAT(states,
              ::testing::ElementsAre("0", "1", "3", "1", "3", "1", "3", "2", "3", "1", "3"));
  EXPECT_EQ(lines.back().message, "stream canceled");
}

}  // namespace
}  // namespace hubcli
