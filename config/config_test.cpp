/*
 * Exercises the configuration store through its public functions: each test starts from an empty
 * store and a fresh per-test directory, loads it with NewConfig, then calls the writers and checks
 * both the returned values and the YAML file they leave behind. The fixture clears the environment
 * variables tests set, since the store prefers them to the file. The port tests fork a child that
 * holds a listening socket, named either as an unrelated program or left with this program's name,
 * to drive both busy-port paths of GetAvailablePort.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/testing.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using base::testing::IsOk;

// Reads the process umask, which can only be read by setting it, and restores it at once; the
// directory-mode check needs it because the 0755 of a created directory is masked by it.
mode_t CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is process-wide and outlives a test, so each test forgets it first; otherwise a
    // value set by an earlier test would win over the file.
    ResetStoreForTest();
    // A leftover non-empty PORT or METRIC would override the file in every later Load, because the
    // store looks at the environment before the file.
    for (const char* v : {"PORT", "PPROF", "PASSWORD", "LOG_ENABLE", "CLIENT_NAME", "METRIC"})
      unsetenv(v);
    // The name carries the process id and the test name, so separate runs and separate tests never
    // share a file; removing it makes each test start without config.yaml.
    dir = fs::temp_directory_path() /
          ("vz_config_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override {
    for (const char* v : {"PORT", "PPROF", "PASSWORD"}) unsetenv(v);
    fs::remove_all(dir);
  }
  std::string File() const { return (dir / "config.yaml").string(); }
  // The default mode 0644 lets tests see NewConfig tighten an existing file to 0600.
  void WriteFile(const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(dir);
    std::ofstream(File()) << text;
    fs::permissions(File(), mode);
  }
  std::string ReadFile() const {
    std::ifstream in(File());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Only the permission bits, so they compare with octal literals such as 0600u.
  unsigned Mode() const { return static_cast<unsigned>(fs::status(File()).permissions()) & 0777; }
  // On error the test is marked failed but a default Config is still returned, so the test goes on
  // and reports further mismatches.
  Config Load() {
    auto c = NewConfig(dir.string());
    EXPECT_THAT(c.error(), IsOk());
    return c.ok() ? *c : Config{};
  }

  fs::path dir;
};

// The file itself comes with the first write: a start that fails before
// it leaves no empty config.yaml behind.
TEST_F(ConfigTest, MissingDirectoryIsCreatedAndTheFileWaitsForTheFirstWrite) {
  Config c = Load();
  EXPECT_TRUE(fs::is_directory(dir));
  // 0755 masked by the umask: with umask 022 this is 0755, with 077 it is 0700.
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir).permissions()) & 0777, 0755u & ~CurrentUmask());
  EXPECT_FALSE(fs::exists(File()));
  // WritePid writes only when Pid is not 0, so a copy with a pid is what causes the first write.
  Config w = c;
  w.Pid = 42;
  w.WritePid();
  EXPECT_EQ(Mode(), 0600u);
  EXPECT_NE(ReadFile().find("pid: 42"), std::string::npos) << ReadFile();
  EXPECT_EQ(c.Port, "9091");
  EXPECT_FALSE(c.LogEnable);
  EXPECT_EQ(c.LogPath, "./data/logs");
  EXPECT_EQ(c.Metric, 500u);
  EXPECT_EQ(c.IPCSocketPath, "/tmp/zarvex_p2p_cli.sock");
  // Only lengths are checked, because the key and the node id are generated afresh on each start
  // without a file.
  EXPECT_EQ(c.PrivateKey.size(), 93u);
  EXPECT_TRUE(c.NodeID.size() == 64 || c.NodeID.size() == 36) << c.NodeID;
  EXPECT_EQ(c.Pid, 0);
  EXPECT_TRUE(c.Networks.empty());
  EXPECT_TRUE(c.Password.empty());
}

TEST_F(ConfigTest, LooseDecodingCaseInsensitiveKeysAndMode) {
  // Mixed-case keys, quoted numbers, a quoted flag and a quoted last_time must all decode.
  WriteFile(
      "port: 9091\nLOG_ENABLE: \"true\"\nMetric: \"600\"\npid: 42\n"
      "networks:\n  - Network_ID: n1\n    last_time: \"17\"\n");
  // Set to 0700 first so the check below can tell that NewConfig leaves the mode of an existing
  // directory alone.
  fs::permissions(dir, fs::perms(0700));
  Config c = Load();
  EXPECT_EQ(Mode(), 0600u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir).permissions()) & 0777,
            0700u);  // an existing directory is kept
  EXPECT_EQ(c.Port, "9091");
  EXPECT_TRUE(c.LogEnable);
  EXPECT_EQ(c.Metric, 600u);
  EXPECT_EQ(c.Pid, 42);
  ASSERT_EQ(c.Networks.size(), 1u);
  EXPECT_EQ(c.Networks[0].NetworkID, "n1");
  EXPECT_EQ(c.Networks[0].LastTime, 17);
}

TEST_F(ConfigTest, BadFilesAreErrors) {
  // Two failure kinds with different message prefixes: text that is not YAML, or whose top level
  // is a list, fails at reading; a mapping whose values do not convert (a word for metric, a
  // non-flag for log_enable, a scalar for networks) fails at decoding.
  struct Case {
    std::string text, prefix;
  } cases[] = {
      {"port: [unclosed\n", "读取配置文件失败: "}, {"- a\n- b\n", "读取配置文件失败: "},
      {"metric: lots\n", "解析配置失败: "},        {"log_enable: maybe\n", "解析配置失败: "},
      {"networks: 3\n", "解析配置失败: "},
  };
  for (const auto& tc : cases) {
    // Reset before each case so values decoded in a previous case cannot mask this one.
    ResetStoreForTest();
    WriteFile(tc.text);
    auto c = NewConfig(dir.string());
    ASSERT_FALSE(c.ok()) << tc.text;
    // rfind(prefix, 0) returns 0 only when the message starts with the prefix.
    EXPECT_EQ(c.error().Message().rfind(tc.prefix, 0), 0u) << c.error().Message();
  }
}

// Whatever stands at config.yaml, a read that fails is the read error, never
// an exception or an expansion without bound.
TEST_F(ConfigTest, UnreadableFilesAreTheReadError) {
  // Ten alias levels, each a list of nine references to the level before, so a full expansion of
  // a9 would hold 9^10, about 3.5 billion scalars, from under a kilobyte of text.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string p = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p;
    for (int k = 0; k < 8; ++k) bomb += ", " + p;
    bomb += "]\n";
  }
  struct Case {
    const char* what;
    // The text is empty only for the directory case, which is how the loop below tells it apart.
    std::string text;  // empty: a directory in the file's place
  } cases[] = {
      {"directory", ""},
      {"too large", "port: 1\n" + std::string(1 << 20, '#') + "\n"},
      {"alias bomb", bomb},
      {"alias of itself", "networks: &n [*n]\n"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']') + "\n"},
      {"deep block nesting",
       [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "- ";
         return s + "x\n";
       }()},
  };
  for (const auto& tc : cases) {
    ResetStoreForTest();
    // Removing the whole directory keeps a directory left by the first case from meeting the file
    // cases.
    fs::remove_all(dir);
    if (tc.text.empty()) {
      fs::create_directories(dir / "config.yaml");
    } else {
      WriteFile(tc.text);
    }
    auto c = NewConfig(dir.string());
    ASSERT_FALSE(c.ok()) << tc.what;
    EXPECT_EQ(c.error().Message().rfind("读取配置文件失败: ", 0), 0u)
        << tc.what << ": " << c.error().Message();
  }
  // Aliases within the bounds still work.
  ResetStoreForTest();
  fs::remove_all(dir);
  // An anchored scalar reused by client_name and a list aliased twice under an unknown key stay
  // within the bounds and must load.
  WriteFile("name: &n box\nclient_name: *n\nnetworks: &l [{network_id: a}]\nextra: [*l, *l]\n");
  auto c = NewConfig(dir.string());
  ASSERT_THAT(c.error(), IsOk());
  EXPECT_EQ(c->ClientName, "box");
  ASSERT_EQ(c->Networks.size(), 1u);
}

TEST_F(ConfigTest, EnvironmentOverridesAndIsWrittenByTheNextWrite) {
  // The file says 9091 and PORT says 8080; PPROF is set although pprof has no default and is
  // absent from the file.
  WriteFile("port: 9091\n");
  setenv("PORT", "8080", 1);
  setenv("PPROF", "127.0.0.1:6060", 1);  // pprof is not in the file: ignored
  Config c = Load();
  EXPECT_EQ(c.Port, "8080");
  EXPECT_EQ(c.PProf, "");
  c.Pid = 4242;
  // The write stores effective values, so the port from the environment lands in the file.
  c.WritePid();

  YAML::Node f = YAML::LoadFile(File());
  EXPECT_EQ(f["port"].as<std::string>(), "8080");
  EXPECT_EQ(f["pid"].as<int>(), 4242);
  // The first write persists the generated identity and the other defaults.
  EXPECT_EQ(f["private_key"].as<std::string>(), c.PrivateKey);
  EXPECT_EQ(f["node_id"].as<std::string>(), c.NodeID);
  EXPECT_EQ(f["metric"].as<int>(), 500);
  // Keys without a default that neither stand in the file nor were set are not written.
  EXPECT_FALSE(f["pprof"]);
  EXPECT_FALSE(f["password"]);
  EXPECT_EQ(Mode(), 0600u);

  // Empty counts as unset.
  ResetStoreForTest();
  // After the reset the store rereads the file, now holding 8080 from the write above; an empty
  // PORT falls through to that value.
  setenv("PORT", "", 1);
  EXPECT_EQ(Load().Port, "8080");  // as written above
}

TEST_F(ConfigTest, PasswordReadsItsVariableInAnyCase) {
  // PwdExist and GetPwd read PASSWORD even though the file has no password, while decoding into
  // Config does not.
  Load();
  EXPECT_FALSE(PwdExist());
  setenv("PASSWORD", "fromenv", 1);
  EXPECT_TRUE(PwdExist());
  EXPECT_EQ(GetPwd(), "fromenv");
  EXPECT_EQ(Load().Password, "");  // decoding needs it in the file
  unsetenv("PASSWORD");

  // SetPwd writes the hash into the file; the empty hash then makes PwdExist false again.
  SetPwd("abc123");
  EXPECT_EQ(GetPwd(), "abc123");
  EXPECT_EQ(YAML::LoadFile(File())["password"].as<std::string>(), "abc123");
  SetPwd("");
  EXPECT_FALSE(PwdExist());
}

// Every password change stores a new epoch beside the hash, also when the
// hash is one stored before; a file from before epochs has none.
TEST_F(ConfigTest, EachPasswordChangeStoresANewEpoch) {
  WriteFile("password: abc123\n");
  Load();
  EXPECT_EQ(GetPwdRecord().hash, "abc123");
  // A file written before epochs yields an empty epoch.
  EXPECT_EQ(GetPwdRecord().epoch, "");
  std::set<std::string> epochs;
  // Setting abc123 twice and then clearing must still give four distinct epochs, each at least 16
  // characters and each found in the file.
  for (const char* hash : {"abc123", "def456", "abc123", ""}) {
    SetPwd(hash);
    const PwdRecord r = GetPwdRecord();
    EXPECT_EQ(r.hash, hash);
    EXPECT_GE(r.epoch.size(), 16u);
    EXPECT_TRUE(epochs.insert(r.epoch).second) << "repeated epoch " << r.epoch;
    EXPECT_EQ(YAML::LoadFile(File())["password_epoch"].as<std::string>(), r.epoch);
  }
  const std::string last = GetPwdRecord().epoch;
  // After a reset the epoch has to come back from the file, not from memory.
  ResetStoreForTest();
  Load();
  EXPECT_EQ(GetPwdRecord().epoch, last) << "read back from the file";
}

TEST_F(ConfigTest, NetworksNewestFirstAndDeletion) {
  Load();
  // LastTime 5, 9, 7 must come back as 9, 7, 5 in the caller's own vector.
  std::vector<Network> nets = {{"a", "n", "x", 5}, {"b", "n", "y", 9}, {"c", "n", "z", 7}};
  SetNetworks(nets);
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(nets[0].LastTime, 9);  // sorted in place
  EXPECT_EQ(nets[1].LastTime, 7);
  EXPECT_EQ(nets[2].LastTime, 5);

  // Reloading from the file checks that the sorted order and every field were written.
  ResetStoreForTest();
  Config c = Load();  // from the file
  ASSERT_EQ(c.Networks.size(), 3u);
  EXPECT_EQ(c.Networks[0].NetworkID, "b");
  EXPECT_EQ(c.Networks[2].AreaName, "x");
  EXPECT_EQ(GetNetworks(), c.Networks);

  // Deleting an id that is not saved must leave the file untouched, checked by content and by
  // modification time.
  const std::string before = ReadFile();
  const auto mtime = fs::last_write_time(File());
  DelNetwork("not-saved");
  EXPECT_EQ(ReadFile(), before);
  EXPECT_EQ(fs::last_write_time(File()), mtime);

  // Removing c (LastTime 7) leaves b (9) before a (5).
  DelNetwork("c");
  auto left = GetNetworks();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].NetworkID, "b");
  EXPECT_EQ(left[1].NetworkID, "a");
}

TEST_F(ConfigTest, SetClientName) {
  Load();
  EXPECT_THAT(SetClientName("first"), IsOk());
  // Without a saved network SetClientName writes nothing, and Load wrote nothing, so the read
  // gives empty text.
  EXPECT_EQ(ReadFile(), "");  // no saved network: memory only
  // Any later write carries the stored name; SetPwd is used here only to cause one.
  SetPwd("h");                // the next write carries it
  EXPECT_EQ(YAML::LoadFile(File())["client_name"].as<std::string>(), "first");

  // After sorting, new (LastTime 2) comes first, so only it takes the new name and old keeps
  // first.
  std::vector<Network> nets = {{"old", "first", "", 1}, {"new", "first", "", 2}};
  SetNetworks(nets);
  EXPECT_THAT(SetClientName("second"), IsOk());
  YAML::Node f = YAML::LoadFile(File());
  EXPECT_EQ(f["client_name"].as<std::string>(), "second");
  EXPECT_EQ(f["networks"][0]["network_id"].as<std::string>(), "new");
  EXPECT_EQ(f["networks"][0]["client_name"].as<std::string>(), "second");
  EXPECT_EQ(f["networks"][1]["client_name"].as<std::string>(), "first");
}

// A child process that holds a listening socket on a free port.
struct PortHolder {
  pid_t pid = -1;
  int port = 0;

  // name: the child's process name; empty keeps this program's.
  explicit PortHolder(const char* name) {
    // Binding port 0 lets the kernel pick a free port; the child inherits the listening socket and
    // keeps the port busy after the parent closes its copy.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // The pipe makes the constructor wait until the child has set its name, so a test never meets
    // the child under the old name.
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      // The new process name is what killProcessByPID compares, so the renamed child no longer
      // counts as an instance of this program.
      if (name != nullptr) ::prctl(PR_SET_NAME, name);
      char b = 1;
      (void)!::write(ready[1], &b, 1);
      // The child sleeps until killed, keeping the inherited socket open all that time.
      for (;;) ::pause();
    }
    ::close(fd);
    char b;
    EXPECT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  bool Alive() const {
    int status;
    // WNOHANG returns 0 while the child still runs; once it has ended, this call reaps it and
    // returns its pid, so Alive is false.
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
  // SIGKILL then a blocking waitpid, so no child outlives the test even when it was ended already.
  ~PortHolder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(ConfigTest, PortHeldByAnUnrelatedProgram) {
  PortHolder other("unrelated");
  Config c;
  c.Port = std::to_string(other.port);
  c.Pid = other.pid;  // a stale pid now used by another program
  auto port = c.GetAvailablePort();
  ASSERT_THAT(port.error(), IsOk());
  // The unrelated holder survives and the chosen port is a higher free one.
  EXPECT_TRUE(other.Alive());
  EXPECT_GT(std::stoi(*port), other.port);
  EXPECT_EQ(c.Port, *port);
  EXPECT_EQ(c.Pid, ::getpid());
}

TEST_F(ConfigTest, PortHeldByThePreviousInstance) {
  // The child keeps this program's name, so GetAvailablePort ends it and then takes the very same
  // port.
  PortHolder previous(nullptr);
  Config c;
  c.Port = std::to_string(previous.port);
  c.Pid = previous.pid;
  auto port = c.GetAvailablePort();
  ASSERT_THAT(port.error(), IsOk());
  EXPECT_FALSE(previous.Alive());
  EXPECT_EQ(*port, std::to_string(previous.port));
  EXPECT_EQ(c.Pid, ::getpid());
}

TEST_F(ConfigTest, PortTextErrors) {
  // Not a number, trailing letters, zero and a value above 65535 are all errors; auto means 9091
  // or the first free port above it.
  for (const char* bad : {"abc", "90x", "0", "70000"}) {
    Config c;
    c.Port = bad;
    EXPECT_FALSE(c.GetAvailablePort().ok()) << bad;
  }
  Config c;
  c.Port = "auto";
  auto port = c.GetAvailablePort();
  ASSERT_THAT(port.error(), IsOk());
  EXPECT_GE(std::stoi(*port), 9091);
}

TEST_F(ConfigTest, KillLeavesOwnAndUnknownProcessesAlone) {
  // Own pid, 0 and a pid no process has all return no error; the test process surviving the first
  // call shows it is left alone.
  EXPECT_THAT(killProcessByPID(::getpid()), IsOk());
  EXPECT_THAT(killProcessByPID(0), IsOk());
  EXPECT_THAT(killProcessByPID(999999999), IsOk());
}

}  // namespace
}  // namespace config
