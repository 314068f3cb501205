/*
 * Tests the line format through FormatLine with a fixed time text. It then tests the file logger
 * built by New in a temporary directory for each test: level filtering, rotation at the size
 * limit, and process exit for Fatal and for a null configuration. The death test runs its
 * statements in child processes and reads the file they wrote afterwards.
 */
#include "pkg/logger/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace pkg::logger {
namespace {

namespace fs = std::filesystem;

TEST(LoggerTest, PairingAndRendering) {
  // A fixed time text keeps the expected lines independent of the clock; FormatLine copies it into
  // the line as a JSON string.
  const std::string t = "2024-05-01T10:20:30.123+02:00";
  const std::string head = R"({"time":"2024-05-01T10:20:30.123+02:00","level":)";
  struct Case {
    std::vector<Arg> args;
    std::string want;  // after the time
  } cases[] = {
      {{"hub cli join network error:", "dial refused"},
       R"("ERROR","msg":"hub cli join network error:","arg0":"dial refused"})"},
      {{"x", "k", 1, "y"}, R"("ERROR","msg":"x","k":1,"arg2":"y"})"},
      {{"failed to close network", "error", base::New("boom <1>")},
       R"("ERROR","msg":"failed to close network","error":"boom \u003c1\u003e"})"},
      {{"m", 5, "k", true}, R"("ERROR","msg":"m","arg0":5,"k":true})"},
      {{"m", "a", "b", "c"}, R"("ERROR","msg":"m","a":"b","arg2":"c"})"},
      {{"m", "data", nlohmann::json{{"a", 1}}}, R"("ERROR","msg":"m","data":{"a":1}})"},
      {{"only a message"}, R"("ERROR","msg":"only a message"})"},
      {{base::New("lone error")}, R"("ERROR","msg":"lone error"})"},
      {{base::New("e"), "text", 5, 2.5, false}, R"("ERROR","msg":"e text =5 =2.5 =false"})"},
      {{5}, R"("ERROR","msg":"=5"})"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FormatLine(t, Level::Error, tc.args), head + tc.want);
  }
  // An empty list gives the empty text, which Log skips entirely.
  EXPECT_EQ(FormatLine(t, Level::Error, {}), "");
  EXPECT_EQ(FormatLine(t, Level::Warn, {"w"}), head + R"("WARN","msg":"w"})");
}

class LoggerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name holds the process id and test name, so runs and tests do not share files.
    // It is removed both before and after each test.
    dir = fs::temp_directory_path() /
          ("vz_logger_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    cfg.LogPath = (dir / "logs").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<std::string> Lines() {
    // Every file test names its logger "api" or "app/api", and both end up in api.log.
    std::ifstream in(cfg.LogPath + "/api.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path dir;
  Settings cfg;
};

TEST_F(LoggerFileTest, ErrorsOnlyUnlessLogEnable) {
  cfg.LogEnable = false;
  Logger quiet = New(&cfg, "app/api");
  quiet.Info("info");
  quiet.Debug("debug");
  quiet.Warn("warn");
  quiet.Error("error", "k", "v");
  // The call with no arguments is dropped as well, so only the Error call reaches the file.
  quiet.Info();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Local time with a fraction, then level and message.
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)","level":"ERROR","msg":"error","k":"v"\})re")))
      << lines[0];
}

TEST_F(LoggerFileTest, DebugWhenLogEnable) {
  cfg.LogEnable = true;
  Logger l = New(&cfg, "api");
  l.Debug("d");
  l.Info("i");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"DEBUG","msg":"d")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("level":"INFO","msg":"i")"), std::string::npos);
}

TEST_F(LoggerFileTest, RotatesAt20MB) {
  cfg.LogEnable = true;
  Logger l = New(&cfg, "api");
  // Each line is a little over 1 MiB once wrapped in JSON. So 21 lines pass the 20 MiB limit once,
  // which leaves exactly one backup and a live file under the limit.
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 21; ++i) l.Info(big);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(cfg.LogPath)) {
    const std::string name = e.path().filename().string();
    // Backups are counted as files starting with "api-" other than the live file.
    if (name != "api.log" && name.rfind("api-", 0) == 0) ++backups;
  }
  EXPECT_EQ(backups, 1);
  EXPECT_LT(fs::file_size(cfg.LogPath + "/api.log"), 20u << 20);
}

TEST(LoggerDeathTest, FatalEndsWithStatus1AndNilConfig) {
  // EXPECT_EXIT runs the statement in a child process, and the pattern is matched against the
  // child's stderr.
  EXPECT_EXIT(New(nullptr, "api"), ::testing::ExitedWithCode(1), "config is nil");
  const auto dir = fs::temp_directory_path() / ("vz_logger_fatal_" + std::to_string(::getpid()));
  Settings cfg;
  cfg.LogPath = dir.string();
  // LogEnable is false here, yet Fatal's error-level line is still written. The child's write
  // stays in the file, so the parent reads it below.
  EXPECT_EXIT(New(&cfg, "api").Fatal("fatal", "k", 1), ::testing::ExitedWithCode(1), "");
  std::ifstream in(dir / "api.log");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find(R"("level":"ERROR","msg":"fatal","k":1)"), std::string::npos) << line;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pkg::logger
