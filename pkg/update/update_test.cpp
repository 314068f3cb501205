/*
 * Exercises the update client against a local HTTPS release server that each test starts afresh:
 * the version query and its failures, the download that replaces an executable, the single update
 * slot, the progress percentage and the executable path. The fixture points the client at that
 * server and its certificate authority through environment variables, and resets the process-wide
 * progress record so no test sees another's counts. The environment is cleared and the temporary
 * directory removed after each test.
 */
#include "pkg/update/update.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/devupdate/server.h"

namespace pkg::update {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent runs of this binary apart.
    dir_ = fs::path(::testing::TempDir()) / ("vz_update_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    release_ = (dir_ / "release.bin").string();
    // A release of 300 KiB plus "end", compared byte for byte after a download.
    std::ofstream(release_, std::ios::binary) << std::string(300 * 1024, 'R') << "end";
    tools::devupdate::Config cfg;
    cfg.caFile = (dir_ / "ca.pem").string();
    auto s = tools::devupdate::Server::Start(cfg);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    // Both versions serve the same file; the order given here is the order GetVersion must return.
    srv_->SetReleases({{"20250626", release_}, {"20250101", release_}});
    setenv("VZ_UPDATE_SERVER", srv_->BaseURL().c_str(), 1);
    setenv("VZ_UPDATE_CA_FILE", cfg.caFile.c_str(), 1);
    ResetUpdateProgress();
  }
  void TearDown() override {
    unsetenv("VZ_UPDATE_SERVER");
    unsetenv("VZ_UPDATE_CA_FILE");
    // The server stops before the directory holding its CA file and release is removed.
    srv_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string release_;
  std::unique_ptr<tools::devupdate::Server> srv_;
};

TEST_F(UpdateTest, GetVersionReturnsTheAnnouncedRecordsInOrder) {
  auto v = GetVersion();
  ASSERT_TRUE(v.ok()) << v.error().Message();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0].VersionText, "20250626");
  EXPECT_EQ((*v)[0].URL, srv_->ReleaseURL("20250626"));
  EXPECT_EQ((*v)[1].VersionText, "20250101");
  // Written back under the service's own keys, in order, times as RFC 3339.
  EXPECT_EQ((*v)[0].ToJSON().dump(),
            "{\"ID\":1,\"CreatedAt\":\"2025-06-25T10:00:00+08:00\",\"UpdatedAt\":\"2025-06-25T10:"
            "00:00+08:00\","
            "\"DeletedAt\":null,\"version\":\"20250626\",\"versionName\":\"vadarediz "
            "20250626\",\"url\":\"" +
                srv_->ReleaseURL("20250626") + "\",\"os\":\"linux\",\"update\":\"true\"}");
  // The query reaches the service once.
  EXPECT_EQ(srv_->Hits("/getVersion"), 1u);
}

TEST_F(UpdateTest, GetVersionFailures) {
  srv_->SetReplyCode(0, "no release");
  auto refused = GetVersion();
  ASSERT_FALSE(refused.ok());
  // A reply code other than 1 becomes ErrBadStatus followed by the service's message, under the
  // "get version err:" prefix.
  EXPECT_EQ(refused.error().Message(), "get version err:bad status no release");
  EXPECT_TRUE(base::Is(refused.error(), ErrBadStatus));

  srv_->SetRawReply("<html>oops</html>");
  auto garbage = GetVersion();
  ASSERT_FALSE(garbage.ok());
  // Only the prefix is fixed, since the rest is the parser's own text.
  EXPECT_EQ(garbage.error().Message().rfind("unmarshal err: ", 0), 0u) << garbage.error().Message();

  // The system's store does not know the test authority: the certificate is
  // verified, so the query fails instead of trusting the server.
  unsetenv("VZ_UPDATE_CA_FILE");
  auto untrusted = GetVersion();
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().Message().rfind("http get err: ", 0), 0u)
      << untrusted.error().Message();

  // Plain HTTP is never spoken.
  setenv("VZ_UPDATE_SERVER",
         ("http://127.0.0.1:" + srv_->BaseURL().substr(srv_->BaseURL().rfind(':') + 1)).c_str(), 1);
  EXPECT_FALSE(GetVersion().ok());
}

TEST_F(UpdateTest, WriteFileReplacesTheTargetAndCountsProgress) {
  std::string exe = (dir_ / "vadarediz").string();
  std::ofstream(exe) << "old";
  std::string tmp = (dir_ / "zarvex-linux-arm-20250626").string();
  FILE* f = std::fopen(tmp.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  // On success the temporary name is gone, and both counters equal the release size, so the
  // progress reads 100 percent.
  auto err = updateProgress().writeFile(srv_->ReleaseURL("20250626") + "/linux-arm/vadarediz", f,
                                        exe, tmp);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadAll(exe), ReadAll(release_));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(updateProgress().Total.load(), int64_t(fs::file_size(release_)));
  EXPECT_EQ(updateProgress().Downloaded.load(), int64_t(fs::file_size(release_)));
  EXPECT_EQ(updateProgress().PrintProgress(), "100.00");
}

TEST_F(UpdateTest, MissingReleaseLeavesTheOldExecutable) {
  std::string exe = (dir_ / "vadarediz").string();
  std::ofstream(exe) << "old";
  std::string tmp = (dir_ / "zarvex-linux-arm-x").string();
  FILE* f = std::fopen(tmp.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  // An unknown version answers 404, which writeFile reports as ErrBadStatus while leaving exe as
  // it was.
  auto err =
      updateProgress().writeFile(srv_->ReleaseURL("nope") + "/linux-arm/vadarediz", f, exe, tmp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bad status: 404 Not Found");
  EXPECT_TRUE(base::Is(err, ErrBadStatus));
  EXPECT_EQ(ReadAll(exe), "old");
  EXPECT_EQ(ReadAll(tmp), "");  // the error page never reaches the file
}

TEST_F(UpdateTest, DoUpdateByURLRefusesVersionsThatAreNotOneFileName) {
  // Empty, dot, dot-dot and anything with a slash do not name one file in the working directory.
  for (const char* v : {"", ".", "..", "../x", "a/b"}) {
    auto r = DoUpdateByURL(srv_->ReleaseURL("20250626"), v);
    ASSERT_FALSE(r.ok()) << v;
    EXPECT_EQ(r.error().Message().rfind("invalid version", 0), 0u) << v;
  }
}

TEST_F(UpdateTest, DoUpdateByURLReportsADownloadFailureAndKeepsTheExecutable) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  // DoUpdateByURL targets the running executable, here the test binary, so its modification time
  // must survive the failed update unchanged.
  auto before = fs::last_write_time(*exe);
  auto cwd = fs::current_path();
  // The temporary file goes into the working directory, so the test moves into dir_ to check that
  // nothing is left there.
  fs::current_path(dir_);
  auto r = DoUpdateByURL(srv_->ReleaseURL("missing"), "missing");
  fs::current_path(cwd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "bad status: 404 Not Found");
  EXPECT_EQ(fs::last_write_time(*exe), before);
  // No partly written executable is left in the working directory.
  EXPECT_FALSE(fs::exists(dir_ / "zarvex-linux-arm-missing"));
}

// A second update while one runs fails at once and touches nothing.
TEST_F(UpdateTest, OneUpdateAtATime) {
  // Held on this thread, the slot makes the other thread see an update in progress.
  UpdateSlot running;
  ASSERT_TRUE(running.Held());
  std::thread other([&] {
    UpdateSlot second;
    EXPECT_FALSE(second.Held());
    auto r = DoUpdateByURL(srv_->ReleaseURL("missing"), "missing");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "another update is in progress");
  });
  other.join();
  // The refusal comes before any request, so the release path counts no hit.
  EXPECT_EQ(srv_->Hits("/releases/missing/linux-arm/vadarediz"), 0u);
}

TEST(ProgressWriter, PrintProgressTable) {
  struct Case {
    int64_t total, done;
    const char* want;
  };
  // The last three cases print the division's edge results as they are: 0/0 gives NaN, 5/0 gives
  // +Inf, and a Total of -1 gives a negative percentage.
  const Case cases[] = {{10000, 4217, "42.17"}, {3, 1, "33.33"}, {5, 5, "100.00"},
                        {0, 0, "NaN"},          {0, 5, "+Inf"},  {-1, 1, "-100.00"}};
  for (const auto& c : cases) {
    ProgressWriter p;
    p.Total = c.total;
    // A null block of c.done bytes, since the test relies on Write only counting.
    p.Write(nullptr, size_t(c.done));
    EXPECT_EQ(p.PrintProgress(), c.want) << c.total << " " << c.done;
  }
}

TEST(ExecutablePath, IsTheRunningProgram) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(fs::path(*p).is_absolute());
  EXPECT_TRUE(fs::exists(*p));
  // The result never carries the kernel's " (deleted)" mark.
  EXPECT_EQ(p->find(" (deleted)"), std::string::npos);
}

}  // namespace
}  // namespace pkg::update
