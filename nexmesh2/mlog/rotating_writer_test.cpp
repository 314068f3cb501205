/*
 * Exercises RotatingWriter in a temporary directory with a controllable clock. The tests cover
 * rotation at the size limit, appending to existing files, pruning by count and by age, and unique
 * backup names within one millisecond. They also check one shared writer per path and whole lines
 * under concurrent writes. Expected names depend on the fixed test time and the test time zone set
 * in SetUp.
 */
#include "nexmesh2/mlog/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/testing.h"
#include "libp2p/logging/testing.h"

namespace nexmesh2::mlog {
namespace {

namespace testing = ::libp2p::logging::testing;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using ::testing::UnorderedElementsAre;

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestZone();
    dir = testing::MakeTempDir();
  }
  void TearDown() override { fs::remove_all(dir); }

  RotatingWriterOptions Opts(uint64_t max_size) {
    RotatingWriterOptions o;
    o.max_size = max_size;
    // The clock reads the fixture's now, so a test moves time by changing now; otherwise every
    // rotation shares one timestamp.
    o.now = [this] { return now; };
    return o;
  }
  std::set<std::string> Names() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir;
  std::chrono::system_clock::time_point now = testing::TestTime();
};

TEST_F(RotatingWriterTest, RotatesBeforeAWriteWouldPassTheLimit) {
  // The sub directory does not exist yet; the first write creates it.
  RotatingWriter w((dir / "sub" / "nexMesh.log").string(), Opts(10));
  ASSERT_THAT(w.Write("aaaa\n"), IsOk());
  ASSERT_THAT(w.Write("bbbb\n"), IsOk());  // exactly at the limit: no rotation
  ASSERT_THAT(w.Write("c\n"), IsOk());
  EXPECT_EQ(testing::ReadFile(dir / "sub" / "nexMesh.log"), "c\n");
  // The old file carries the rotation time in local time.
  EXPECT_EQ(testing::ReadFile(dir / "sub" / "nexMesh-2024-05-01T18-20-30.123.log"), "aaaa\nbbbb\n");
  // 12 bytes exceed the limit of 10, so the write is refused before any file is touched.
  EXPECT_THAT(w.Write("01234567890\n"),
              base::testing::HasMessage("write length 12 exceeds maximum file size 10"));
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFileAndRotatesAFullOne) {
  std::ofstream(dir / "a.log") << "old\n";
  {
    RotatingWriter w((dir / "a.log").string(), Opts(10));
    ASSERT_THAT(w.Write("new\n"), IsOk());
  }
  EXPECT_EQ(testing::ReadFile(dir / "a.log"), "old\nnew\n");
  RotatingWriter w((dir / "a.log").string(), Opts(10));
  ASSERT_THAT(w.Write("more\n"), IsOk());  // 8 + 5 > 10: the file is moved aside first
  EXPECT_EQ(testing::ReadFile(dir / "a.log"), "more\n");
  EXPECT_THAT(Names(), UnorderedElementsAre("a.log", "a-2024-05-01T18-20-30.123.log"));
}

TEST_F(RotatingWriterTest, KeepsTheNewestBackupsAndDropsOldOnes) {
  // Leftovers: one backup eleven days old, and files that only look alike.
  RotatingWriter probe((dir / "n.log").string(), Opts(4));
  const std::string stale = fs::path(probe.BackupName(now - 24h * 11)).filename().string();
  for (const char* name : {stale.c_str(), "n-notatime.log", "other-2024-05-01T18-20-30.123.log"}) {
    std::ofstream(dir / name) << "x";
  }
  RotatingWriterOptions o = Opts(4);
  o.max_backups = 2;
  // Count limit 2; the default age limit also applies.
  RotatingWriter w((dir / "n.log").string(), o);
  // Each write fills the 4-byte file, so every write after the first rotates, each one second
  // later than the last.
  for (int i = 0; i < 4; ++i) {
    ASSERT_THAT(w.Write("123\n"), IsOk());
    now += 1s;
  }
  // Three rotations (at +1s, +2s, +3s); the two newest stay, the stale one goes.
  EXPECT_THAT(Names(), UnorderedElementsAre("n.log", "n-2024-05-01T18-20-32.123.log",
                                            "n-2024-05-01T18-20-33.123.log", "n-notatime.log",
                                            "other-2024-05-01T18-20-30.123.log"));
}

TEST_F(RotatingWriterTest, AgeLimitAlone) {
  RotatingWriterOptions o = Opts(4);
  o.max_backups = 0;
  o.max_age = 24h * 10;
  // A path without an extension, so backup names are the path, a dash and the stamp.
  RotatingWriter w((dir / "n").string(), o);
  std::ofstream(fs::path(w.BackupName(now - 24h * 9))) << "x";
  // One second past the age limit, unlike the nine-day one, which stays.
  std::ofstream(fs::path(w.BackupName(now - 24h * 10 - 1s))) << "x";
  ASSERT_THAT(w.Write("123\n"), IsOk());
  ASSERT_THAT(w.Rotate(), IsOk());
  // No extension: names end with the time.
  EXPECT_THAT(Names(), UnorderedElementsAre("n", "n-2024-04-22T18-20-30.123", "n-2024-05-01T18-20-30.123"));
}

// The clock never moves, so the second rotation finds the first backup name taken and advances one
// millisecond.
TEST_F(RotatingWriterTest, RotationsInOneMillisecondKeepEveryFile) {
  RotatingWriter w((dir / "x.log").string(), Opts(4));
  for (const char* s : {"aaa\n", "bbb\n", "ccc\n"}) ASSERT_THAT(w.Write(s), IsOk());
  EXPECT_EQ(testing::ReadFile(dir / "x-2024-05-01T18-20-30.123.log"), "aaa\n");
  EXPECT_EQ(testing::ReadFile(dir / "x-2024-05-01T18-20-30.124.log"), "bbb\n");
  EXPECT_EQ(testing::ReadFile(dir / "x.log"), "ccc\n");
}

TEST_F(RotatingWriterTest, SharedIsOneWriterPerPath) {
  auto a = RotatingWriter::Shared((dir / "s.log").string());
  // A different spelling of the same path; normalisation makes it the same writer.
  auto b = RotatingWriter::Shared((dir / "." / "s.log").string());
  auto c = RotatingWriter::Shared((dir / "t.log").string());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST_F(RotatingWriterTest, ConcurrentWritersNeverSplitALine) {
  // The options capture this fixture's fixed clock, so every rotation here probes for an unused
  // millisecond name.
  auto w = RotatingWriter::Shared((dir / "c.log").string(), Opts(4096));
  const std::string line = std::string(99, 'z') + "\n";
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ASSERT_THAT(w->Write(line), IsOk());
    });
  }
  for (auto& t : ts) t.join();
  size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) {
      // getline drops the newline, so an unsplit line is 99 bytes.
      EXPECT_EQ(l.size(), 99u);
      ++lines;
    }
    // 40 lines of 100 bytes make 4000 bytes, and a 41st would reach 4100, above the limit.
    EXPECT_LE(fs::file_size(e.path()), 4096u);
  }
  // 800 lines of 100 bytes in files of 40 lines: 20 files, the last 10 old ones kept.
  EXPECT_EQ(lines, 11u * 40);
}

}  // namespace
}  // namespace nexmesh2::mlog
