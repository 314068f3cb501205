/*
 * Checks subsystem loggers against capturing primary cores. The tests cover the default error
 * level, levels set before a logger exists, rejected level names, and loggers following core
 * replacement, also while other threads write. SetUp installs a fresh capture at Debug and
 * TearDown restores the previous primary. Levels stay in the process-wide registry, so each test
 * uses its own name.
 */
#include "libp2p/logging/subsystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/testing.h"
#include "libp2p/logging/testing.h"

namespace libp2p::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

std::shared_ptr<Core> CaptureCore(std::shared_ptr<testing::CaptureSyncer> out, Level min) {
  return NewIoCore(NewConsoleEncoder(EncoderConfig{}), std::move(out), min);
}

class SubsystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = PrimaryCore();
    SetPrimaryCore(CaptureCore(out, Level::Debug));
  }
  void TearDown() override { SetPrimaryCore(saved_); }

  std::shared_ptr<testing::CaptureSyncer> out = std::make_shared<testing::CaptureSyncer>();
  std::shared_ptr<Core> saved_;
};

TEST_F(SubsystemTest, ErrorLevelUntilSet) {
  auto log = Subsystem("test-a");
  EXPECT_EQ(GetLogLevel("test-a"), Level::Error);
  log.Info("dropped");
  // The line number is taken on the same line as the call so the expected caller location matches;
  // Debugf is two lines further down.
  log.Error("kept");  const int line = __LINE__;
  ASSERT_THAT(SetLogLevel("test-a", "debug"), base::testing::IsOk());
  log.Debugf("now {}", "visible");
  // Info was dropped at error, so two lines arrive, tab-separated as level, logger name, caller
  // and message.
  EXPECT_THAT(out->Lines(),
              ElementsAre(HasSubstr("\tERROR\ttest-a\tlogging/subsystem_test.cpp:" + std::to_string(line) + "\tkept\n"),
                          EndsWith("\tDEBUG\ttest-a\tlogging/subsystem_test.cpp:" + std::to_string(line + 2) +
                                   "\tnow visible\n")));
}

TEST_F(SubsystemTest, LevelSetBeforeTheLoggerIsMade) {
  // The mixed case shows that level names are parsed in any letter case.
  ASSERT_THAT(SetLogLevel("test-b", "Info"), base::testing::IsOk());
  // Each Subsystem call makes a new logger, but both share the cell set above.
  Subsystem("test-b").Info("seen");
  Subsystem("test-b").Debug("not seen");
  EXPECT_EQ(out->Lines().size(), 1u);
}

TEST_F(SubsystemTest, BadLevelChangesNothing) {
  EXPECT_THAT(SetLogLevel("test-c", "loud"), base::testing::HasMessage("unrecognized level: \"loud\""));
  EXPECT_EQ(GetLogLevel("test-c"), Level::Error);
}

TEST_F(SubsystemTest, PrimaryCoreReplacedUnderExistingLoggers) {
  auto log = Subsystem("test-d");
  ASSERT_THAT(SetLogLevel("test-d", "debug"), base::testing::IsOk());
  log.Debug("first");
  // The new core's own level applies after the subsystem's.
  auto second = std::make_shared<testing::CaptureSyncer>();
  SetPrimaryCore(CaptureCore(second, Level::Info));
  log.Debug("filtered by the new core");
  log.Info("second");
  SetPrimaryCore(nullptr);
  // After the null core, this entry reaches neither capture.
  log.Error("nowhere");
  EXPECT_EQ(out->Lines().size(), 1u);
  EXPECT_THAT(second->Lines(), ElementsAre(EndsWith("\tsecond\n")));
}

TEST_F(SubsystemTest, ConcurrentLoggingWhileTheCoreChanges) {
  ASSERT_THAT(SetLogLevel("test-e", "info"), base::testing::IsOk());
  auto other = std::make_shared<testing::CaptureSyncer>();
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([] {
      auto log = Subsystem("test-e");
      for (int i = 0; i < 500; ++i) log.Infow("tick", "i", i);
    });
  }
  for (int i = 0; i < 100; ++i) SetPrimaryCore(CaptureCore(i % 2 ? out : other, Level::Debug));
  for (auto& t : ts) t.join();
  // Each entry goes to whichever core was current at its write, so 3 threads of 500 entries give
  // 1500 lines across both captures.
  EXPECT_EQ(out->Lines().size() + other->Lines().size(), 1500u);
}

TEST_F(SubsystemTest, StarSetsEverySubsystem) {
  // Runs last in this file's order on purpose: it changes the default.
  auto log = Subsystem("test-f");
  ASSERT_THAT(SetLogLevel("*", "warn"), base::testing::IsOk());
  EXPECT_EQ(GetLogLevel("test-f"), Level::Warn);
  EXPECT_EQ(GetLogLevel("never-made"), Level::Warn);
  log.Warn("w");
  EXPECT_EQ(out->Lines().size(), 1u);
  // Puts the default back to error for anything run later.
  ASSERT_THAT(SetLogLevel("*", "error"), base::testing::IsOk());
}

}  // namespace
}  // namespace libp2p::logging
