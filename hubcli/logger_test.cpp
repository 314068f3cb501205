/*
 * Exercises the logger through a capturing sink (level filter, key order, base file name, call
 * line, message and time shape) and checks that Format replaces invalid UTF-8 instead of throwing.
 */
#include "hubcli/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

namespace {

TEST(ClientLogger, OneJsonObjectPerLineWithLevelFilter) {
  std::vector<std::string> lines;
  hubcli::SetLogOutput([&](std::string_view l) { lines.emplace_back(l); });
  hubcli::SetLogLevel(hubcli::LogLevel::WARN);
  hubcli::clientLogger().Info("dropped below the level");
  // The default __builtin_LINE argument takes the line where the Error call begins, the next one.
  int line = __LINE__ + 1;
  hubcli::clientLogger().Error(
      "network closed"
      "u-1");
  hubcli::SetLogLevel(hubcli::LogLevel::INFO);
  // Restores stdout output at INFO, so later tests are not captured here.
  hubcli::SetLogOutput(hubcli::LogSink());

  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].back(), '\n');
  auto j = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("time", "level", "prefix", "file", "line", "message"));
  EXPECT_EQ(j["level"], "ERROR");
  EXPECT_EQ(j["prefix"], "zarvex-cli");
  EXPECT_EQ(j["file"], "logger_test.cpp");
  EXPECT_EQ(j["line"], line);
  EXPECT_EQ(j["message"], "network closedu-1");
  std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), rfc3339)) << j["time"];
}

TEST(ClientLogger, InvalidUtf8FromTheNetworkDoesNotThrow) {
  std::string out =
      hubcli::ClientLogger::Format(hubcli::LogLevel::ERROR, "bad \xff text", "x.cpp", 1);
  ASSERT_TRUE(nlohmann::json::accept(out));
  // The invalid byte becomes U+FFFD, encoded in UTF-8.
  EXPECT_EQ(nlohmann::json::parse(out)["message"], "bad \xef\xbf\xbd text");
}

}  // namespace
