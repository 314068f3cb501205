/*
 * Checks logger output line by line. A fixture builds loggers the way New does, but over one sink
 * writing into a CaptureSyncer and with a test clock, so every timestamp is fixed. The tests cover
 * console and JSON line layout, how message operands are joined, levels, named children and
 * context fields, panic and fatal levels, and the JSON form of field values, duration text, level
 * names and the short caller. Each caller position is taken with __LINE__ on the same line as its
 * call, so the expected caller fields match.
 */
#include "nexmesh2/mlog/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "nexmesh2/mlog/mlog.h"
#include "libp2p/logging/testing.h"

namespace nexmesh2::mlog {
namespace {

namespace testing = ::libp2p::logging::testing;

using namespace std::chrono_literals;
using testing::CaptureSyncer;

class LoggerTest : public ::testing::Test {
 protected:
  // The expected timestamps depend on the zone set here together with the TestTime clock used in
  // Make.
  void SetUp() override { testing::UseTestZone(); }

  // A logger as New makes it, over one sink writing to `out`.
  Logger Make(const CoreConfig& sink, bool console, std::string_view name = "core") {
    // Mirrors the sink rules: the JSON encoder only for EncodeType "json", and the caller key only
    // when console is true.
    auto enc = sink.EncodeType == "json" ? NewJSONEncoder(SinkEncoderConfig(sink, console))
                                         : NewConsoleEncoder(SinkEncoderConfig(sink, console));
    auto core = NewIoCore(enc, out, LevelOrInfo(sink.Level));
    return Logger(BaseLogger(core, {WithCaller(true), WithClock(testing::TestTime)}).Named(name));
  }

  std::shared_ptr<CaptureSyncer> out = std::make_shared<CaptureSyncer>();
};

TEST_F(LoggerTest, ConsoleLines) {
  // CoreConfig fields are OutputType, OutputPath, Level, EncodeType and EncodeColor; this one is a
  // coloured console sink at debug.
  auto log = Make({"console", "", "debug", "", true}, true);
  log.Infof("local peer ID: {}", "12D3KooW");  const int l1 = __LINE__;
  log.With("peer", "QmX").Debugw("stream opened", "n", 3, "rtt", 1500ms);  const int l2 = __LINE__;
  log.Named("sub").Warn("x");  const int l3 = __LINE__;

  // An empty name removes the name column, and EncodeColor false leaves ERROR uncoloured, as the
  // fourth expected line shows.
  auto plain = Make({"console", "", "", "", false}, true, "");
  plain.Error("no name");  const int l4 = __LINE__;

  // console false drops the caller, so the last line has no file:line column even though the
  // logger records callers.
  auto file = Make({"file", "x.log", "", "", true}, false);
  file.Infow("agent sink", "k", "v");

  const std::string c = "mlog/logger_test.cpp:";
  // The columns are time, level, name, caller and message, then the fields as one JSON object;
  // fields from With come before those of the call, and 1500ms prints as 1.5s.
  EXPECT_THAT(out->Lines(),
              ::testing::ElementsAre(
                  "2024-05-01 18:20:30\t\x1b[34mINFO\x1b[0m\tcore\t" + c + std::to_string(l1) +
                      "\tlocal peer ID: 12D3KooW\n",
                  "2024-05-01 18:20:30\t\x1b[35mDEBUG\x1b[0m\tcore\t" + c + std::to_string(l2) +
                      "\tstream opened\t{\"peer\":\"QmX\",\"n\":3,\"rtt\":\"1.5s\"}\n",
                  "2024-05-01 18:20:30\t\x1b[33mWARN\x1b[0m\tcore.sub\t" + c + std::to_string(l3) + "\tx\n",
                  "2024-05-01 18:20:30\tERROR\t" + c + std::to_string(l4) + "\tno name\n",
                  "2024-05-01 18:20:30\t\x1b[34mINFO\x1b[0m\tcore\tagent sink\t{\"k\":\"v\"}\n"));
}

TEST_F(LoggerTest, JSONLines) {
  auto log = Make({"console", "", "debug", "json", true}, true);
  log.With("a", 1).Infow("hi \"there\"\n", "b", true);  const int l1 = __LINE__;
  auto file = Make({"file", "x.log", "", "json", false}, false, "");
  file.Error("boom");

  // With an empty name there is no N key, and the file sink writes no C key.
  EXPECT_THAT(out->Lines(),
              ::testing::ElementsAre(
                  "{\"L\":\"\\u001b[34mINFO\\u001b[0m\",\"T\":\"2024-05-01 18:20:30\",\"N\":\"core\","
                  "\"C\":\"mlog/logger_test.cpp:" + std::to_string(l1) +
                      "\",\"M\":\"hi \\\"there\\\"\\n\",\"a\":1,\"b\":true}\n",
                  "{\"L\":\"ERROR\",\"T\":\"2024-05-01 18:20:30\",\"M\":\"boom\"}\n"));
}

TEST_F(LoggerTest, MessageOperands) {
  // With no name and no caller, each line's message starts right after its second tab, which the
  // extraction below relies on.
  auto log = Make({"console", "", "debug", "", false}, false, "");
  const base::Error err = base::New("refused");
  log.Info("a", 1, 2, "b", 2.5, true);  // blanks only between two non-text operands
  log.Infoln("a", 1, 2, "b");
  log.Info(err, " after ", 250ms);
  log.Log(Level::Warn, "lvl ", 7);
  log.Logf(Level::Warn, "{}-{}", 1, "x");
  log.Logw(Level::Warn, "kv", "k", 1);
  log.Logln(Level::Warn, "x", "y");
  log.Infof(fmt::runtime("{} rt"), 5);

  const auto lines = out->Lines();
  std::vector<std::string> msgs;
  for (const auto& l : lines) msgs.push_back(l.substr(l.find('\t', l.find('\t') + 1) + 1));
  // Info puts blanks only between two non-text operands, the ln forms put one between every pair,
  // an error prints its message, and Logw appends its fields after a tab.
  EXPECT_THAT(msgs, ::testing::ElementsAre("a1 2b2.5 true\n", "a 1 2 b\n", "refused after 250ms\n",
                                           "lvl 7\n", "1-x\n", "kv\t{\"k\":1}\n", "x y\n", "5 rt\n"));
}

TEST_F(LoggerTest, LevelsAndChildren) {
  // At level warn, Info is dropped and Warn is kept.
  auto log = Make({"console", "", "warn", "", false}, false, "root");
  log.Info("dropped");
  log.Warn("kept");
  EXPECT_EQ(log.Level(), Level::Warn);
  EXPECT_TRUE(log.Enabled(Level::Error));
  EXPECT_FALSE(log.Enabled(Level::Info));

  // IncreaseLevel raises only this copy to Error; log keeps Warn, as its later lines show.
  auto stricter = log.WithOptions(IncreaseLevel(Level::Error));
  stricter.Warn("dropped");
  EXPECT_EQ(stricter.Level(), Level::Error);

  // Context fields come first, in the order added; the parent is unchanged.
  auto child = log.Named("a").Named("b").With("x", 1).With(Int("y", 2));
  child.Warnw("m", "z", 3);
  log.Warnw("m");
  // The fields added as an option appear on this line only.
  log.WithOptions(WithCaller(false), AddFields({String("f", "v")})).Warn("opts");

  // A default-constructed logger reports level Invalid and writes nothing, which is why exactly
  // four lines arrive.
  EXPECT_EQ(Logger().Level(), Level::Invalid);
  Logger().Error("a default logger writes nothing");

  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("\troot\tkept\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("\troot.a.b\tm\t{\"x\":1,\"y\":2,\"z\":3}\n"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("\troot\tm\n"));
  EXPECT_THAT(lines[3], ::testing::EndsWith("\troot\topts\t{\"f\":\"v\"}\n"));
}

TEST_F(LoggerTest, PanicLevels) {
  auto log = Make({"console", "", "", "", false}, false, "");
  // DPanic writes its line but does not throw here, while Panicf writes and then throws
  // PanicError.
  log.DPanic("only written");
  EXPECT_THROW(log.Panicf("bad {}", 1), PanicError);
  // Panic raises even when no sink admits it.
  auto quiet = log.WithOptions(WrapCore([](std::shared_ptr<Core>) { return NopCore(); }));
  EXPECT_THROW(quiet.Panic("silent"), PanicError);
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("\tDPANIC\tonly written\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("\tPANIC\tbad 1\n"));
}

TEST_F(LoggerTest, FatalWritesAndExitsWithOne) {
  // EXPECT_EXIT runs this in a child process, and Fatal must write its line to standard error
  // before exiting with status 1.
  auto fatal = [] {
    CoreConfig sink{"console", "stderr", "", "", false};
    BaseLogger(ConsoleCore(sink)).Sugar().Fatal("going down");
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), "\tFATAL\tgoing down");
}

TEST(FieldTest, Values) {
  struct Case {
    Field f;
    std::string json;
  };
  const std::vector<int> ints{1, 2};
  const std::optional<int> none;
  const Case cases[] = {
      {Any("k", "tab\there"), "\"tab\\there\""},
      {Any("k", std::string("\x01\b\x7f")), "\"\\u0001\\u0008\x7f\""},
      {Any("k", std::string("bad\xff\xc3(utf8 \xe4\xb8\xad")), "\"bad\\ufffd\\ufffd(utf8 \xe4\xb8\xad\""},
      {Any("k", -42), "-42"},
      {Any("k", 18446744073709551615ull), "18446744073709551615"},
      {Any("k", 0.1), "0.1"},
      {Any("k", 1e21), "1000000000000000000000"},
      {Float("k", std::numeric_limits<double>::infinity()), "\"+Inf\""},
      {Float("k", std::nan("")), "\"NaN\""},
      {Any("k", false), "false"},
      {Any("k", ints), "[1,2]"},
      {Any("k", none), "null"},
      {Any("k", 'c'), "\"c\""},
      {Err(base::New("boom")), "\"boom\""},
      {Err(base::Error()), "null"},
      {Duration("k", 90s), "\"1m30s\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.JSON(), c.json) << c.json;
  // Err always uses the key "error".
  EXPECT_EQ(Err(base::New("x")).Key(), "error");
}

TEST(FieldTest, DurationText) {
  using std::chrono::nanoseconds;
  // Units run from ns to h; once a duration reaches a minute, every smaller unit down to s is
  // shown (1h is 1h0m0s), fractions keep only the digits needed, and negatives get a leading
  // minus.
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},         {1100ns, "1.1\xC2\xB5s"}, {2200us, "2.2ms"},
      {1500ms, "1.5s"},   {3min + 30s, "3m30s"}, {1h, "1h0m0s"},          {-1500ms, "-1.5s"},
      {4h + 1min + 1ms, "4h1m0.001s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text);
}

TEST(LevelTest, Names) {
  // Names match in any letter case, and the empty name means info.
  const std::pair<std::string, Level> good[] = {
      {"debug", Level::Debug}, {"DEBUG", Level::Debug}, {"Debug", Level::Debug}, {"", Level::Info},
      {"WARN", Level::Warn},   {"dpanic", Level::DPanic}, {"fatal", Level::Fatal},
  };
  for (const auto& [text, lvl] : good) {
    auto r = ParseLevel(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, lvl) << text;
  }
  EXPECT_EQ(ParseLevel("verbose").error().Message(), "unrecognized level: \"verbose\"");
  // LevelOrInfo turns an unknown name such as "warning" into Info instead of failing.
  EXPECT_EQ(LevelOrInfo("warning"), Level::Info);
  EXPECT_EQ(LevelOrInfo("Error"), Level::Error);
  EXPECT_EQ(CapitalColorName(Level::Fatal), "\x1b[31mFATAL\x1b[0m");
}

TEST(CallerTest, ShortForm) {
  // The short form keeps only the directory and the file name, so the string must begin with
  // mlog/logger_test.cpp: .
  EXPECT_EQ(ShortCaller({__builtin_FILE(), __builtin_LINE()}).rfind("mlog/logger_test.cpp:", 0), 0u);
}

}  // namespace
}  // namespace nexmesh2::mlog
