/*
 * Tests the command layer end to end: the exit statuses of Execute, help output, install and
 * uninstall against a fake systemctl, join and list against an in-process HTTP server, and the
 * widths of the member table. InstanceTest starts that server on a free port in SetUp. Its
 * handlers answer with the fixture's status and reply fields, which a test may change before each
 * call, and join's handler records what it received under mu. Tests that change environment
 * variables or PATH set them back before they end, and each test works in its own scratch
 * directory under the temp directory.
 */
#include "cmd/cmd.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/config.h"
#include "pkg/httpserver/server.h"
#include "pkg/i18n/i18n.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;
using pkg::i18n::T;

// Named by process id and test name so concurrent runs and tests do not share a directory;
// anything left from an earlier run is removed, and the directory itself is not created here.
fs::path ScratchDir() {
  auto d =
      fs::temp_directory_path() / ("vz_cmd_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  return d;
}

TEST(CmdTest, ExitStatuses) {
  const fs::path dir = ScratchDir();
  fs::create_directories(dir);
  // A regular file, so a configuration directory beneath it can never be created.
  std::ofstream(dir / "plain") << "x";
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"vadarediz", "--bogus"}, 1},
      {{"vadarediz", "nosuchcommand"}, 1},
      {{"vadarediz", "join", "--port"}, 1},  // flag without its value
      {{"vadarediz", "completion", "tcsh"}, 1},
      {{"vadarediz", "--help"}, 0},
      {{"vadarediz", "-v"}, 0},
      {{"vadarediz", "version"}, 0},
      {{"vadarediz", "help", "join"}, 0},
      {{"vadarediz", "completion", "bash"}, 0},
      // The root command loads (creating) the configuration; no control
      // plane answers here, so the node cannot start...
      {{"vadarediz", "-c", (dir / "conf").string()}, 1},
      // ...and it stops with 1 too when the file cannot be created or read.
      {{"vadarediz", "--config", (dir / "plain" / "conf").string()}, 1},
      {{"vadarediz", "--config", (dir / "dirconf").string()}, 1},
  };
  // A directory where config.yaml should be, so it cannot be read as a file.
  fs::create_directories(dir / "dirconf" / "config.yaml");
  // The control plane the node tries is a loopback port nothing listens on:
  // the built-in host would send a name lookup off the machine.
  const char* saas = std::getenv("VZ_SAAS_URL");
  // Saved so the variable can be restored, or removed again, after the cases run.
  const std::string savedSaas = saas ? saas : "";
  ::setenv("VZ_SAAS_URL", "127.0.0.1:1", 1);
  for (const auto& c : cases) {
    // Reset before every run, as SetUp does for each fixture test.
    config::ResetStoreForTest();
    // args[1] in the failure message tells which case failed.
    EXPECT_EQ(Execute(c.args), c.status) << c.args[1];
  }
  // The node that could not start leaves no empty config.yaml behind, and
  // an earlier one as it was.
  EXPECT_TRUE(fs::is_directory(dir / "conf"));
  EXPECT_FALSE(fs::exists(dir / "conf" / "config.yaml"));
  const std::string earlier = "port: \"9555\"\nclient_name: kept\n";
  std::ofstream(dir / "conf" / "config.yaml") << earlier;
  config::ResetStoreForTest();
  EXPECT_EQ(Execute({"vadarediz", "-c", (dir / "conf").string()}), 1);
  std::ifstream in(dir / "conf" / "config.yaml");
  // Read back whole to compare byte for byte with what was written.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), earlier);
  if (saas) {
    ::setenv("VZ_SAAS_URL", savedSaas.c_str(), 1);
  } else {
    ::unsetenv("VZ_SAAS_URL");
  }
  fs::remove_all(dir);
}

TEST(CmdTest, HelpCommandDescribesItsTopic) {
  auto output = [](std::vector<std::string> args) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Execute(args), 0) << args[1];
    return testing::internal::GetCapturedStdout();
  };
  const std::string root = output({"vadarediz", "--help"});
  EXPECT_NE(root.find(T("help_long")), std::string::npos) << root;
  // help with no topic must print exactly what --help prints, and help join exactly what join
  // --help prints.
  EXPECT_EQ(output({"vadarediz", "help"}), root);
  EXPECT_EQ(output({"vadarediz", "help", "join"}), output({"vadarediz", "join", "--help"}));
}

TEST(CmdTest, InstallNeedsRoot) {
  // Runs in a child so that dropping root and Execute's exit affect only that process; _exit ends
  // it without running the parent's test teardown.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // As root, the child drops to uid 65534; exit code 99 when that fails makes the expectation of
    // 1 fail instead of installing for real.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(99);
    ::_exit(Execute({"vadarediz", "install"}));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// install and uninstall against a systemctl that fails, as it does on a
// machine without systemd: the reason on standard error with its line
// break, status 1, and no unit file left behind by the install.
TEST(CmdTest, InstallAndUninstallFailuresExit1WithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
  const fs::path dir = ScratchDir();
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "units");
  // A systemctl script placed first on PATH, so Install and Uninstall run it instead of any other.
  const fs::path fake = dir / "bin" / "systemctl";
  std::ofstream(fake)
      << "#!/bin/sh\necho \"System has not been booted with systemd\" >&2\nexit 1\n";
  fs::permissions(fake, fs::perms(0755));
  const std::string oldPath = std::getenv("PATH");
  setenv("PATH", ((dir / "bin").string() + ":" + oldPath).c_str(), 1);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Install((dir / "units").string()), 1);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  // The expected text joins the translated failure, the step's message, the exit status and the
  // script's standard error in parentheses.
  EXPECT_EQ(err, T("service_install_failed") +
                     ": 重新加载systemd配置失败: exit status 1 (System has not been booted with "
                     "systemd)\n");
  EXPECT_FALSE(fs::exists(dir / "units" / "vadarediz.service"));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Uninstall((dir / "units").string()), 1);
  out = testing::internal::GetCapturedStdout();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  // Uninstall's failure is expected inside a log-style line marked ERROR, so only a substring and
  // the final line break are checked.
  EXPECT_NE(err.find(" ERROR " + T("service_uninstall_failed") + ": 禁用服务失败: exit status 1"),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;

  // And success still says so on standard output with status 0.
  std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
  // The script now exits 0 and keeps its 0755 mode, so both commands succeed and the unit file
  // comes and goes.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Install((dir / "units").string()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), T("service_installed") + "\n");
  EXPECT_TRUE(fs::exists(dir / "units" / "vadarediz.service"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(Uninstall((dir / "units").string()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), T("service_uninstalled") + "\n");
  EXPECT_FALSE(fs::exists(dir / "units" / "vadarediz.service"));

  setenv("PATH", oldPath.c_str(), 1);
  fs::remove_all(dir);
}

// A stand-in for a running instance's local API.
class InstanceTest : public ::testing::Test {
 protected:
  // Each test gets a fresh store, scratch directory and server; the lambdas capture this, so they
  // read status and reply as they are when a request arrives.
  void SetUp() override {
    config::ResetStoreForTest();
    dir = ScratchDir();
    srv->App->Post("/api/zarvex/join_network", [this](pkg::httpserver::Ctx& c) {
      {
        // The handler records on the server's side while the test reads these fields afterwards,
        // so both sides take mu.
        std::lock_guard lk(mu);
        joinBody = c.Body();
        joinType = c.Get("Content-Type");
        joinAuth = c.Get("Authorization");
      }
      return c.Status(status).Send(reply, "application/json");
    });
    srv->App->Get("/api/zarvex/client_list", [this](pkg::httpserver::Ctx& c) {
      return c.Status(status).Send(reply, "application/json");
    });
    srv->Start();
    port = std::to_string(srv->ListeningPort());
    // ListeningPort reports -1 when the server is not listening, and the fixture stops here.
    ASSERT_NE(port, "-1");
  }
  void TearDown() override { fs::remove_all(dir); }
  // Options aim at the fixture's server by port, with a configuration directory that does not
  // exist yet.
  JoinOptions Options() {
    JoinOptions o;
    o.configDir = (dir / "conf").string();
    o.port = port;
    return o;
  }

  fs::path dir;
  // Port "0" lets the server pick a free port, read back in SetUp.
  std::unique_ptr<pkg::httpserver::Server> srv = pkg::httpserver::New({pkg::httpserver::Port("0")});
  std::string port;
  int status = 200;
  // A success reply with null data: join prints it whole and list shows the empty note.
  std::string reply = R"({"code":200,"message":"success","data":null})";
  std::mutex mu;
  std::string joinBody, joinType, joinAuth;
};

TEST_F(InstanceTest, JoinPostsBothKeysToLocalhost) {
  JoinOptions o = Options();
  o.networkID = "8f0c";
  o.host = "http://192.0.2.1";  // another machine: ignored by join
  std::ostringstream out, err;
  EXPECT_TRUE(RunJoin(o, out, err));
  EXPECT_EQ(out.str(), T("join_network_success") + ": " + reply + "\n");
  EXPECT_EQ(err.str(), "");
  std::lock_guard lk(mu);
  // Both keys in order, token empty because it was never set, and no Authorization header sent.
  EXPECT_EQ(joinBody, R"({"network_id":"8f0c","token":""})");
  EXPECT_EQ(joinType, "application/json");
  EXPECT_EQ(joinAuth, "");
}

TEST_F(InstanceTest, RefusalsPrintTheServerBody) {
  // A 401 makes Do return server_error with this body as the cause, for both commands.
  status = 401;
  reply = R"({"error":"unauthorized"})";
  std::ostringstream out, join, list;
  EXPECT_FALSE(RunJoin(Options(), out, join));
  EXPECT_FALSE(RunList(Options(), out, list));
  EXPECT_EQ(out.str(), "") << "a failure is not printed as an outcome";
  EXPECT_EQ(join.str(), T("join_network_failed") + ": " + T("server_error") + ": " + reply + "\n");
  EXPECT_EQ(list.str(),
            T("get_network_list_failed") + ": " + T("server_error") + ": " + reply + "\n");
  // The command's exit status says so too.
  for (const char* command : {"join", "list"}) {
    testing::internal::CaptureStderr();
    // Through Execute with the fixture's port, the failure must end with status 1 and still name
    // the server's body.
    EXPECT_EQ(Execute({"vadarediz", command, "--port", port}), 1) << command;
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find(T("server_error") + ": " + reply), std::string::npos) << printed;
  }
  // Back to a success reply: both commands must exit 0.
  status = 200;
  reply = R"({"code":200,"message":"success","data":null})";
  for (const char* command : {"join", "list"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Execute({"vadarediz", command, "--port", port}), 0) << command;
    testing::internal::GetCapturedStdout();
  }
}

TEST_F(InstanceTest, PortComesFromFlagThenConfigThenDefault) {
  fs::create_directories(dir / "conf");
  // A port that is not a number: InstancePort returns it as is, and the URL then fails to parse.
  std::ofstream(dir / "conf" / "config.yaml") << "port: auto\n";
  JoinOptions o = Options();
  o.port.clear();
  EXPECT_EQ(InstancePort(o), "auto");
  std::ostringstream none, out;
  EXPECT_FALSE(RunJoin(o, none, out));
  EXPECT_EQ(
      out.str().rfind(T("join_network_failed") + ": " + T("create_http_request_failed") + ": ", 0),
      0u)
      << out.str();

  // An explicit port overrides the configuration's.
  o.port = port;  // --port wins
  std::ostringstream ok;
  EXPECT_TRUE(RunList(o, ok, none));
  EXPECT_EQ(ok.str().rfind(T("network_list") + ":\n", 0), 0u) << ok.str();

  JoinOptions broken;
  std::ofstream(dir / "plain") << "x";
  // A configuration under a regular file cannot load, so the default port is used.
  broken.configDir = (dir / "plain" / "conf").string();
  EXPECT_EQ(InstancePort(broken), "9091");
}

TEST_F(InstanceTest, HostSchemesOtherThanHttpAreRefused) {
  // A file beside the scratch directory, reachable only through a file URL.
  std::ofstream(dir.string() + ".secret") << "secret file";
  JoinOptions o = Options();
  // The trailing # turns the appended port and path into a URL fragment, so the request would name
  // the file itself; libcurl's protocol limit refuses it and the two other schemes, and Do reports
  // each refusal as a send failure.
  for (const std::string& host :
       {"file://" + dir.string() + ".secret#", std::string("ftp://127.0.0.1"),
        std::string("gopher://127.0.0.1")}) {
    o.host = host;
    std::ostringstream none, out;
    EXPECT_FALSE(RunList(o, none, out));
    EXPECT_EQ(out.str().rfind(
                  T("get_network_list_failed") + ": " + T("send_http_request_failed") + ": ", 0),
              0u)
        << host << ": " << out.str();
  }
  fs::remove(dir.string() + ".secret");
  // Plain http to the loopback address, with the same port, still works.
  o.host = "http://127.0.0.1";
  std::ostringstream ok, err;
  EXPECT_TRUE(RunList(o, ok, err));
  EXPECT_EQ(ok.str().rfind(T("network_list") + ":\n", 0), 0u) << ok.str();
}

TEST_F(InstanceTest, NoInstanceListening) {
  (void)srv->Shutdown();
  std::ostringstream none, out;
  EXPECT_FALSE(RunList(Options(), none, out));
  EXPECT_EQ(out.str().rfind(
                T("get_network_list_failed") + ": " + T("send_http_request_failed") + ": ", 0),
            0u)
      << out.str();
}

TEST_F(InstanceTest, ListPrintsRowsOrTheEmptyNote) {
  // Two rows in reply order, including rtt 0 and empty strings.
  reply =
      R"j({"code":200,"message":"success","data":[)j"
      R"j({"OsName":"linux","ip":"10.0.0.1","mode":"","name":"me(本机)","rtt":0,"status":""},)j"
      R"j({"OsName":"windows","ip":"10.0.0.2","mode":"p2p","name":"peer","rtt":12,"status":"已连接"}]})j";
  std::ostringstream out, err;
  EXPECT_TRUE(RunList(Options(), out, err));
  const std::string lang = pkg::i18n::Language();
  EXPECT_EQ(out.str(), T("network_list") + ":\n" +
                           FormatMemberTable({{"linux", "10.0.0.1", "", "me(本机)", 0, ""},
                                              {"windows", "10.0.0.2", "p2p", "peer", 12, "已连接"}},
                                             lang));
  // An empty array, a body that is not JSON and a non-integer rtt all print the empty table and
  // the note, and list still succeeds.
  for (const std::string& body : {std::string(R"({"code":200,"data":[]})"), std::string("not json"),
                                  std::string(R"({"data":[{"rtt":"slow"}]})")}) {
    reply = body;
    std::ostringstream empty;
    EXPECT_TRUE(RunList(Options(), empty, err));
    EXPECT_EQ(empty.str(), T("network_list") + ":\n" + FormatMemberTable({}, lang) +
                               T("no_network_connections") + "\n")
        << body;
  }
}

TEST(TableTest, NamesAreCutByDisplayCells) {
  const std::string n45(45, 'n');
  // With rtt 0 the name is cut to 36 cells, 33 letters plus "..."; with rtt 12 the first 40 of 45
  // letters show with no tail; 36 letters fit uncut.
  struct Case {
    std::string name;
    int64_t rtt;
    std::string shown;  // the name column before padding
  } cases[] = {
      {n45, 0, std::string(33, 'n') + "..."},
      {n45, 12, std::string(40, 'n')},
      {std::string(36, 'n'), 0, std::string(36, 'n')},
      // 20 wide characters are 40 cells: too wide for 36, so 16 of them and "...".
      {std::string(20 * 3, '\0'), 0, ""},
  };
  // Built from the wide character: 16 of them take 32 cells, within the 36 - 3 = 33 cells left
  // beside the three-cell tail, while 17 would take 34.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "网";
  cases[3].name = wide;
  for (int i = 0; i < 16; ++i) cases[3].shown += "网";
  cases[3].shown += "...";
  for (const auto& c : cases) {
    const std::string table =
        FormatMemberTable({{"linux", "10.0.0.1", "p2p", c.name, c.rtt, "ok"}}, "en");
    // The last '-' ends the rule line, so two characters on is the row's first character; no field
    // in these rows contains '-'.
    const std::string row = table.substr(table.rfind('-') + 2);
    EXPECT_EQ(row.substr(0, c.shown.size()), c.shown);
    // Whatever the cut, the name column is padded to 40 cells before the blank that starts the IP
    // field.
    EXPECT_EQ(StringWidth(row.substr(0, row.find(" 10.0.0.1"))), 40) << row;
  }
}

TEST(TableTest, ColumnsAndHeader) {
  const std::string table = FormatMemberTable(
      {{"averyveryverylongos", "10.0.0.22", "a-mode-that-is-far-too-long", "x", 7, "已连接"}},
      "en");
  std::istringstream in(table);
  std::string header, rule, row;
  std::getline(in, header);
  std::getline(in, rule);
  std::getline(in, row);
  EXPECT_EQ(header, fmt::format("{:<40} {:<18} {:<12} {:<20} {:<12} {:<12}", "Name", "IP Address",
                                "Operating System", "Mode", "RTT(ms)", "Status"));
  // 119 cells: columns of 40, 18, 12, 20, 12 and 12 plus five separating blanks.
  EXPECT_EQ(rule, std::string(119, '-'));
  // Operating system and mode are cut to their 12 and 20 cells with no tail; the status, three
  // wide characters, takes 6 cells and gets 6 blanks to reach 12.
  EXPECT_EQ(row, fmt::format("{:<40} {:<18} {:<12} {:<20} {:<12} ", "x", "10.0.0.22",
                             "averyveryver", "a-mode-that-is-far-t", "7") +
                     "已连接" + std::string(6, ' '));
  // An empty tail cuts at exactly w cells; the wide character is two cells, so two blanks bring it
  // to four.
  EXPECT_EQ(Truncate("abc", 2, ""), "ab");
  EXPECT_EQ(FillRight("网", 4), "网  ");
}

// Chinese headers are two cells a character: every column must start in
// the same cell in the header as in the rows.
TEST(TableTest, WideHeadersStandOverTheirColumns) {
  const std::string table = FormatMemberTable(
      {{"linux", "10.0.0.2", "p2p", "节点一号", 12, "已连接"}}, "zh");
  std::istringstream in(table);
  std::string header, rule, row;
  std::getline(in, header);
  std::getline(in, rule);
  std::getline(in, row);
  auto starts = [](const std::string& line) {
    // Display cell of each field's first character.
    std::vector<int> cells;
    bool blank = true;
    size_t i = 0;
    int cell = 0;
    while (i < line.size()) {
      size_t n = 1;
      const unsigned char b = static_cast<unsigned char>(line[i]);
      // UTF-8 lead bytes give the sequence length: 4 from 0xF0, 3 from 0xE0, 2 from 0xC0,
      // otherwise one byte.
      if (b >= 0xF0) n = 4; else if (b >= 0xE0) n = 3; else if (b >= 0xC0) n = 2;
      const std::string ch = line.substr(i, n);
      // A field starts at each non-blank character after a blank; the line's first character
      // counts because blank starts true.
      if (ch != " " && blank) cells.push_back(cell);
      blank = ch == " ";
      cell += StringWidth(ch);
      i += n;
    }
    return cells;
  };
  // Each start is the previous one plus that column's width and one blank: 0, 0+41, 41+19, 60+13,
  // 73+21, 94+13.
  EXPECT_EQ(starts(header), (std::vector<int>{0, 41, 60, 73, 94, 107})) << header;
  EXPECT_EQ(starts(row), starts(header)) << header << "\n" << row;
}

// An unexpected argument is named as the user typed it.
TEST(CmdTest, UnexpectedArgumentsInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"vadarediz", "join", "--tokn", "X"}, "--tokn X"},
      {{"vadarediz", "list", "a", "b", "c"}, "a b c"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // The parser's message must list the arguments as typed, which InOrder restores.
    EXPECT_EQ(Execute(c.args), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not expected: " + c.named + "\n"), std::string::npos) << err;
  }
  // InOrder puts the listed arguments back in their order in args and returns any other message
  // unchanged.
  EXPECT_EQ(InOrder("The following arguments were not expected: b a", {"p", "a", "b"}),
            "The following arguments were not expected: a b");
  EXPECT_EQ(InOrder("another message", {"p", "a"}), "another message");
}

}  // namespace
}  // namespace cmd
