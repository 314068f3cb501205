/*
 * Tests how sink configurations become cores. It covers New following the process-wide list from
 * empty through added sinks, the console's choice of output stream, file sinks creating their
 * directories and defaulting unknown levels to info, and tees writing each member at its own
 * level. Output is caught by redirecting descriptors 1 and 2 or by reading the log file, and
 * timestamps are matched against the kTime pattern.
 */
#include "nexmesh2/mlog/mlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "libp2p/logging/testing.h"

namespace nexmesh2::mlog {
namespace {

namespace testing = ::libp2p::logging::testing;

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The timestamp is matched by its shape only, because these loggers use no test clock.
constexpr const char* kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// The only test that appends to the process-wide sink list, so it can walk
// through the list's life in order.
TEST(SinkListTest, NewCoreFollowsTheList) {
  // Relies on nothing earlier in the process having added sinks.
  ASSERT_TRUE(CoreConfigs().empty());
  const fs::path dir = testing::MakeTempDir();

  {  // Empty list: standard output, info, coloured, with name and caller.
    // Captures what goes to descriptor 1 while out is alive, so the logger is made and used inside
    // this block.
    testing::Redirect out(1);
    auto log = New("core");
    log.Info("hello");  const int line = __LINE__;
    log.Debug("hidden");
    // Debug is below the fallback's info level, so only hello is written.
    EXPECT_THAT(out.Text(), ContainsRegex(std::string("^") + kTime +
                                          "\t\x1b\\[34mINFO\x1b\\[0m\tcore\tmlog/mlog_test.cpp:" +
                                          std::to_string(line) + "\thello\n$"));
  }

  // "File" is not "file": no sink, still the fallback.
  SetOutputTypes(CoreConfig{"File", (dir / "never.log").string(), "debug", "", false});
  {
    testing::Redirect out(1);
    New("core").Info("fallback");
    EXPECT_THAT(out.Text(), HasSubstr("\tfallback\n"));
    // The rejected sink must not even create its file.
    EXPECT_FALSE(fs::exists(dir / "never.log"));
  }

  // A file sink at error beside a console sink on standard error at debug.
  const fs::path file = dir / "logs" / "nexMesh.log";
  SetOutputTypes(CoreConfig{"file", file.string(), "error", "", true},
                 CoreConfig{"console", "STDERR", "DEBUG", "", false});
  // The list only grows, so the rejected entry is still counted.
  EXPECT_EQ(CoreConfigs().size(), 3u);
  {
    testing::Redirect out(1);
    testing::Redirect err(2);
    auto log = New("core");
    log.Info("to console only");
    log.Errorf("to {}", "both");
    // Two usable sinks exist now, so there is no fallback and standard output stays empty.
    EXPECT_EQ(out.Text(), "");
    const std::string e = err.Text();
    EXPECT_THAT(e, ContainsRegex("\tINFO\tcore\tmlog/mlog_test.cpp:[0-9]+\tto console only\n"));
    EXPECT_THAT(e, HasSubstr("\tto both\n"));
    // The file sink at error receives only the Errorf line, coloured because EncodeColor is true,
    // and without a caller.
    EXPECT_THAT(testing::ReadFile(file),
                ContainsRegex(std::string("^") + kTime + "\t\x1b\\[31mERROR\x1b\\[0m\tcore\tto both\n$"));
  }
  fs::remove_all(dir);
}

TEST(SinkTest, ConsoleOutputChoice) {
  struct Case {
    std::string path;
    bool to_stderr;
  };
  // "stderr" in any case goes to standard error; everything else, including a file path, goes to
  // standard output.
  const Case cases[] = {{"stderr", true}, {"StdErr", true}, {"stdout", false}, {"", false}, {"/tmp/x.log", false}};
  for (const auto& c : cases) {
    testing::Redirect out(1);
    testing::Redirect err(2);
    BaseLogger(ConsoleCore({"console", c.path, "", "", false})).Sugar().Info("where");
    const std::string o = out.Text(), e = err.Text();
    EXPECT_EQ(e.find("where") != std::string::npos, c.to_stderr) << c.path;
    EXPECT_EQ(o.find("where") != std::string::npos, !c.to_stderr) << c.path;
  }
}

TEST(SinkTest, FileSinkMakesItsDirectoryAndDefaultsToInfo) {
  const fs::path dir = testing::MakeTempDir();
  // umask 022 leaves the 0755 mode that mkdir asks for unchanged, so the check below can see it.
  const mode_t old = umask(022);
  const fs::path file = dir / "a" / "b" / "d.log";
  // "chatty" is not a level name, so the sink logs at info.
  auto core = FileCore({"file", file.string(), "chatty", "json", false});
  umask(old);
  ASSERT_NE(core, nullptr);
  struct stat st {};
  ASSERT_EQ(stat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto log = BaseLogger(core, {WithCaller(true)}).Sugar().Named("n");
  log.Debug("below info");
  log.Info("at info");
  const std::string text = testing::ReadFile(file);
  EXPECT_THAT(text, ContainsRegex(std::string("^\\{\"L\":\"INFO\",\"T\":\"") + kTime +
                                  "\",\"N\":\"n\",\"M\":\"at info\"\\}\n$"));
  // File sinks drop the caller even though this logger records it.
  EXPECT_THAT(text, Not(HasSubstr("\"C\"")));

  // A directory that cannot be made gives no sink.
  std::ofstream(dir / "plain").put('x');
  EXPECT_EQ(FileCore({"file", (dir / "plain" / "x.log").string(), "", "", false}), nullptr);
  fs::remove_all(dir);
}

TEST(SinkTest, TeeWritesEachMemberAtItsLevel) {
  auto a = std::make_shared<testing::CaptureSyncer>();
  auto b = std::make_shared<testing::CaptureSyncer>();
  auto enc = NewConsoleEncoder(EncoderConfig{});
  // The null member is ignored, and the tee's level is that of its most verbose member, Debug.
  auto tee = NewTee({NewIoCore(enc, a, Level::Debug), NewIoCore(enc, b, Level::Error), nullptr});
  auto log = BaseLogger(tee).Sugar();
  log.Debug("d");
  log.Error("e");
  EXPECT_EQ(a->Lines().size(), 2u);
  EXPECT_EQ(b->Lines().size(), 1u);
  EXPECT_EQ(log.Level(), Level::Debug);
}

}  // namespace
}  // namespace nexmesh2::mlog
