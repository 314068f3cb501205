/*
 * Exercises the zarvex routes as the router mounts them, on a real server at a free loopback port,
 * against a fake use-case object and a log that records each line. The fixture shortens every
 * delay and swaps starting the executable for recording its path, and Call sends one request and
 * returns the status with the parsed envelope. SpeedTest serves the counter file through a named
 * pipe so each sample's content is chosen, and UpdateRoutesTest points the update routes at a
 * local update server through environment variables. The remaining cases cover the per-client
 * stream bound, the NAT check against a local STUN server, and the calling-off of a pending
 * restart when the routes are destroyed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/controller/http/v1/node_routes_testing.h"
#include "internal/controller/http/v1/routes.h"
#include "pkg/httpserver/client_testing.h"
#include "pkg/httpserver/server.h"
#include "pkg/network/network.h"
#include "pkg/update/update.h"
#include "tools/devstun/server.h"
#include "tools/devupdate/server.h"

namespace internal::controller::http::v1 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pkg::httpserver::httptest::Client;
using pkg::httpserver::httptest::Result;
using namespace std::chrono_literals;

// Each route sits under the /api group plus the zarvex prefix, so every request path here starts
// with this.
const std::string kZ = "/api/zarvex";

// The node routes on a real server, the way the router mounts them.
class NodeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running version: get_now_version returns it, and get_version compares the announced one
    // against it.
    cfg.Version = "20250625";
    // A short sample length keeps the speed streams fast; the stream-limit case sets it back to 1
    // s before starting.
    opts.speedInterval = 50ms;
    opts.restartDelay = 100ms;
    // Records the path instead of starting a process; the call comes from a delayed-start thread,
    // hence the lock, and Started reads under the same lock.
    opts.runExecutable = [this](const std::string& path) {
      std::lock_guard lk(mu);
      started.push_back(path);
    };
    // Short waits and three sends let an unanswered NAT check end within a fraction of a second.
    opts.stun.firstWait = 10ms;
    opts.stun.maxWait = 20ms;
    opts.stun.sends = 3;
  }
  void TearDown() override {
    // The server is shut down before it is destroyed, and only when the case started one.
    if (srv) (void)srv->Shutdown();
    srv.reset();
  }
  void Start() {
    // Port 0 lets the kernel pick a free port, which ListeningPort reads back after Start.
    srv = pkg::httpserver::New({pkg::httpserver::Port("0")});
    auto api = srv->App->Group("/api");
    NewZarvexRoutes(api, uc, log, cfg, opts);
    srv->Start();
    port = srv->ListeningPort();
    ASSERT_GT(port, 0);
  }
  std::unique_ptr<Client> Cli() {
    auto c = std::make_unique<Client>("127.0.0.1", port);
    // A long read timeout lets a speed stream stay open while the pipe is fed sample by sample.
    c->set_read_timeout(20s);
    return c;
  }
  // The answer as (HTTP status, envelope).
  std::pair<int, json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "",
                            const std::string& type = "application/json") {
    auto c = Cli();
    // Only GET and POST are used; a GET ignores body and type.
    std::optional<Result> r = method == "GET" ? c->Get(kZ + path) : c->Post(kZ + path, body, type);
    // A failed request yields status 0 and a null envelope, which matches no expected pair.
    if (!r) return {0, nullptr};
    // Every answer, failures included, must be a JSON envelope.
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // comparison fails instead of the case aborting.
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  std::vector<std::string> Started() {
    std::lock_guard lk(mu);
    return started;
  }

  testing::FakeZarvex uc;
  testing::CaptureLog log;
  config::Config cfg;
  NodeRoutesOptions opts;
  std::unique_ptr<pkg::httpserver::Server> srv;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> started;
};

// Every answer shares this shape; data is null unless given.
json Envelope(int code, const std::string& message, json data = nullptr) {
  return {{"code", code}, {"message", message}, {"data", data}};
}

TEST_F(NodeRoutesTest, JoinNetworkDecodesValidatesAndPicksTheJoin) {
  Start();
  // With both fields empty each one fails its required_without check, and the message joins the
  // two failures with a newline.
  const std::string twoLines =
      "Key: 'JoinNetworkRequest.NetworkID' Error:Field validation for 'NetworkID' failed on the "
      "'required_without' tag\nKey: 'JoinNetworkRequest.Token' Error:Field validation for "
      "'Token' failed on the 'required_without' tag";
  struct Case {
    const char* name;
    std::string body, type;
    int status;
    json envelope;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"by uuid",
       R"({"network_id":"u-1"})",
       "application/json",
       200,
       Envelope(200, "success"),
       {"JoinNetwork(u-1)"}},
      {"by code of any length",
       R"({"token":"7"})",
       "application/json",
       200,
       Envelope(200, "success"),
       {"JoinNetworkByToken(7)"}},
      {"both: the uuid wins",
       R"({"network_id":"u-2","token":"123456"})",
       "application/json",
       200,
       Envelope(200, "success"),
       {"JoinNetwork(u-2)"}},
      {"unknown keys ignored",
       R"({"network_id":"u-3","x":[1]})",
       "application/vnd.api+json; charset=utf-8",
       200,
       Envelope(200, "success"),
       {"JoinNetwork(u-3)"}},
      {"url-encoded form",
       "network_id=u-4",
       "application/x-www-form-urlencoded",
       200,
       Envelope(200, "success"),
       {"JoinNetwork(u-4)"}},
      {"XML, by the record's field names",
       "<JoinNetworkRequest><NetworkID>u-5</NetworkID><network_id>no</network_id>"
       "</JoinNetworkRequest>",
       "application/xml",
       200,
       Envelope(200, "success"),
       {"JoinNetwork(u-5)"}},
      {"XML as text/xml", "<r><Token>99</Token></r>", "text/xml; charset=utf-8", 200,
       Envelope(200, "success"), {"JoinNetworkByToken(99)"}},
      {"empty object", "{}", "application/json", 400, Envelope(1000, twoLines), {}},
      {"JSON null: no field set", "null", "application/json", 400, Envelope(1000, twoLines), {}},
      {"XML without the fields", "<r/>", "application/xml", 400, Envelope(1000, twoLines), {}},
      {"malformed XML", "<r><NetworkID>u</r>", "application/xml", 400,
       Envelope(1000, "参数验证失败"), {}},
      {"not JSON", "network_id=u", "application/json", 400, Envelope(1000, "参数验证失败"), {}},
      {"a number where text belongs",
       R"({"network_id":5})",
       "application/json",
       400,
       Envelope(1000, "参数验证失败"),
       {}},
      {"an array", R"(["u"])", "application/json", 400, Envelope(1000, "参数验证失败"), {}},
      {"no content type", R"({"network_id":"u"})", "", 400, Envelope(1000, "参数验证失败"), {}},
      {"plain text",
       R"({"network_id":"u"})",
       "text/plain",
       400,
       Envelope(1000, "参数验证失败"),
       {}},
  };
  // The fake keeps all calls in one list; before marks where the current case's calls begin.
  size_t before = 0;
  for (const auto& c : cases) {
    auto [status, env] = Call("POST", "/join_network", c.body, c.type);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(env, c.envelope) << c.name;
    auto calls = uc.Calls();
    // Only the calls this case added are compared, so a refused request must add none.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + long(before), calls.end()), c.calls)
        << c.name;
    before = calls.size();
  }
  // Six cases fail to decode: malformed XML, not JSON, a number, an array, no content type and
  // plain text.
  EXPECT_EQ(log.With({"failed to parse request body", "\"error\""}).size(), 6u);
  // Three cases decode but fail validation: the empty object, JSON null and XML without the
  // fields.
  EXPECT_EQ(log.With({"validation failed", "required_without"}).size(), 3u);

  // With a join error and a token body, the join goes by token, so the logged network_id is the
  // empty NetworkID.
  uc.joinErr = base::New("control plane down");
  auto [status, env] = Call("POST", "/join_network", R"({"token":"abc"})");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(env, Envelope(1003, "加入网络失败"));
  auto failed = log.With({"failed to join network", "control plane down"});
  ASSERT_EQ(failed.size(), 1u);
  auto line = json::parse(failed[0]);
  EXPECT_EQ(line["network_id"], "");
  EXPECT_EQ(line["level"], "ERROR");
}

TEST_F(NodeRoutesTest, SimpleRoutesAnswerTheUseCasesOrTheirFixedFailure) {
  // Row fields in order: OS name, ip, mode, name, rtt and status, as the expected JSON below
  // spells them out.
  uc.clients = {{"linux", "10.1.0.1", "", "node-a(本机)", 0, ""},
                {"linux", "10.1.0.2", "p2p", "b", 12, "已连接"}};
  uc.frozen = {{"windows", "10.1.0.9", "frozen", "c", 0, "已冻结"}};
  uc.networks = {{"u-1", "node-a", "area", 1700000000}};
  uc.grpc = true;
  Start();
  const json rows = json::parse(R"js([
    {"OsName":"linux","ip":"10.1.0.1","mode":"","name":"node-a(本机)","rtt":0,"status":""},
    {"OsName":"linux","ip":"10.1.0.2","mode":"p2p","name":"b","rtt":12,"status":"已连接"}])js");
  struct Case {
    const char* method;
    const char* path;
    json data;
  };
  const Case ok[] = {
      {"GET", "/client_list", rows},
      {"POST", "/close", nullptr},
      {"GET", "/get_tokens", json::parse(R"([{"network_id":"u-1","client_name":"node-a",
                                              "area_name":"area","last_time":1700000000}])")},
      {"GET", "/get_client_name", {{"name", "node-a"}}},
      {"GET", "/get_conn_status", {{"status", 0}, {"startTime", -62135596800}}},
      {"GET", "/frozen_nodes", json::parse(R"([{"OsName":"windows","ip":"10.1.0.9",
                 "mode":"frozen","name":"c","rtt":0,"status":"已冻结"}])")},
      {"GET", "/get_grpc_status", {{"grpc_status", true}, {"stream_status", false}}},
  };
  for (const auto& c : ok) {
    // The same "{}" body goes with every case; GET requests send none.
    auto [status, env] = Call(c.method, c.path, "{}");
    EXPECT_EQ(status, 200) << c.path;
    EXPECT_EQ(env, Envelope(200, "success", c.data)) << c.path;
  }

  // An empty list is answered as an empty array, not null.
  uc.clients.clear();
  EXPECT_EQ(Call("GET", "/client_list").second, Envelope(200, "success", json::array()));

  // Each failing use case gives 500, code 1003, the route's fixed message, and one log line naming
  // the cause.
  uc.clientListErr = base::New("e1");
  uc.closeErr = base::New("e2");
  uc.networksErr = base::New("e3");
  struct Failure {
    const char* method;
    const char* path;
    const char* message;
    const char* logged;
  };
  const Failure failures[] = {
      {"GET", "/client_list", "获取客户端列表失败", "failed to get client list"},
      {"POST", "/close", "关闭网络失败", "failed to close network"},
      {"GET", "/get_tokens", "获取令牌失败", "failed to get tokens"},
  };
  for (const auto& f : failures) {
    auto [status, env] = Call(f.method, f.path);
    EXPECT_EQ(status, 500) << f.path;
    EXPECT_EQ(env, Envelope(1003, f.message)) << f.path;
    EXPECT_EQ(log.With({f.logged, "\"error\""}).size(), 1u) << f.path;
  }
}

TEST_F(NodeRoutesTest, NameAndSavedNetworkChanges) {
  Start();
  EXPECT_EQ(Call("POST", "/set_client_name", R"({"clientName":"n2"})"),
            std::pair(200, Envelope(200, "success")));
  EXPECT_EQ(Call("POST", "/set_client_name", R"({"clientName":""})"),
            std::pair(400, Envelope(1000,
                                    "Key: 'SetClientNameRequest.ClientName' Error:Field "
                                    "validation for 'ClientName' failed on the 'required' tag")));
  EXPECT_EQ(Call("POST", "/del_network", R"({"networkId":""})"),
            std::pair(400, Envelope(1000,
                                    "Key: 'DelNetworkRequest.NetworkID' Error:Field validation "
                                    "for 'NetworkID' failed on the 'required' tag")));
  // A body that does not parse gets the generic refusal, not a validation message.
  EXPECT_EQ(Call("POST", "/del_network", "{", "application/json").second,
            Envelope(1000, "参数验证失败"));
  EXPECT_EQ(Call("POST", "/del_network", R"({"networkId":"u-9"})"),
            std::pair(200, Envelope(200, "success")));
  // Only the two accepted requests reach the use cases; both refused ones stop at validation.
  EXPECT_EQ(uc.Calls(), (std::vector<std::string>{"SetClientName(n2)", "DelNetwork(u-9)"}));

  uc.setNameErr = base::New("rename refused");
  uc.delErr = base::New("gone");
  EXPECT_EQ(Call("POST", "/set_client_name", R"({"clientName":"n3"})"),
            std::pair(500, Envelope(1003, "设置客户端名称失败")));
  EXPECT_EQ(Call("POST", "/del_network", R"({"networkId":"u-8"})"),
            std::pair(500, Envelope(1003, "删除网络失败")));
  EXPECT_EQ(log.With({"failed to set client name", "rename refused"}).size(), 1u);
  // The delete failure is logged under the route's own message with the network id as a field.
  auto del = log.With({"删除网络失败", "gone"});
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(json::parse(del[0])["network_id"], "u-8");
}

// ---- traffic speed ----

// Each sample of a speed stream reads the counter file once. Here the file
// is a named pipe and the test hands each read its content, so which two
// samples an event pairs is certain (a plain file changed at some moment
// may fall between two pairs and show in no event).
class SpeedTest : public NodeRoutesTest {
 protected:
  void SetUp() override {
    NodeRoutesTest::SetUp();
    // The directory name carries the process id so concurrent runs get separate pipes.
    dir = fs::path(::testing::TempDir()) / ("vz_speed_" + std::to_string(getpid()));
    fs::create_directories(dir);
    file = (dir / "dev").string();
    // A FIFO makes each read of the counter file block until Sample supplies its content.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // Points the counter reads at the pipe; TearDown sets the real path back.
    pkg::network::SetProcNetDevPathForTesting(file);
  }
  void TearDown() override {
    // A stream still waiting for a sample gets one that fails, and ends.
    while (Sample("x", 200ms)) {
    }
    NodeRoutesTest::TearDown();
    pkg::network::SetProcNetDevPathForTesting("/proc/net/dev");
    fs::remove_all(dir);
  }
  // Hands the next read of the counter file a table whose tun0 line is
  // tun0, and returns once that read has closed the file; false when no
  // read came within wait.
  bool Sample(const std::string& tun0, std::chrono::milliseconds wait = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int fd = -1;
    // Opening without blocking succeeds only while a reader waits.
    while ((fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    const std::string table =
        "Inter-|   Receive    |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|"
        "bytes packets errs drop fifo colls carrier compressed\n"
        "    lo: 900 1 0 0 0 0 0 0 900 1 0 0 0 0 0 0\n"
        "  tun0: " +
        tun0 + "\n";
    // Two samples must not share one opening of the pipe, or the first
    // would read both tables as one. A read waiting in open holds no
    // descriptor yet: so wait until this sample's reader has one, write,
    // and wait until it has let it go.
    auto await = [&](bool open) {
      // Polls the process's descriptor table, since the server's reads happen in this same
      // process.
      while (ReaderOpen(fd) != open) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
      }
      return true;
    };
    bool ok = await(true);
    // The whole table goes in one write; closing right after gives the reader end of file.
    EXPECT_EQ(::write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
    ::close(fd);
    // Waiting for the reader to let go keeps the next sample from reaching this same read.
    return await(false) && ok;
  }
  // Whether a descriptor other than ours is open on the pipe.
  bool ReaderOpen(int ours) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      // Skips the writer's own descriptor, which also links to the pipe.
      if (e.path().filename() == std::to_string(ours)) continue;
      std::error_code lec;
      // A descriptor opened on the FIFO links to the FIFO's own path.
      if (fs::read_symlink(e.path(), lec) == fs::path(file)) return true;
    }
    return false;
  }
  fs::path dir;
  std::string file;
};

TEST_F(SpeedTest, WithoutANetworkTheAnswerIsJSONNotAStream) {
  // Without a device name the route answers in JSON with 500 before any stream header is sent.
  uc.deviceErr = base::New("not joined");
  Start();
  auto [status, env] = Call("GET", "/get_speed_sse");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(env, Envelope(1003, "获取网卡名称失败"));
  EXPECT_EQ(log.With({"获取网卡名称失败", "not joined"}).size(), 1u);
}

TEST_F(SpeedTest, EventsCarryEachSamplesDifferenceAndABadSampleEndsTheStream) {
  Start();
  std::mutex m;
  std::string got;
  std::optional<Result> end;
  std::thread reader([&] {
    auto c = Cli();
    // Every chunk of the body is appended as it arrives; returning true keeps the read going until
    // the server ends the stream.
    end = c->Get(kZ + "/get_speed_sse", [&](const char* d, size_t n) {
      std::lock_guard lk(m);
      got.append(d, n);
      return true;
    });
  });
  // Received bytes are the first field and sent bytes the ninth: 1000 to 1100 gives 100, and 2000
  // to 2250 gives 250.
  const std::string before = "1000 5 0 0 0 0 0 0 2000 5 0 0 0 0 0 0";
  const std::string after = "1100 6 0 0 0 0 0 0 2250 6 0 0 0 0 0 0";
  // Unchanged counters, then a rise, then a line of 15 fields, which is
  // skipped, so the interface counts as absent (0 and 0) and the drop
  // wraps modulo 2^64; a first field that is no number fails the sample.
  EXPECT_TRUE(Sample(before));
  EXPECT_TRUE(Sample(before));
  EXPECT_TRUE(Sample(before));
  EXPECT_TRUE(Sample(after));
  EXPECT_TRUE(Sample(after));
  EXPECT_TRUE(Sample("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"));
  EXPECT_TRUE(Sample("x 6 0 0 0 0 0 0 2250 6 0 0 0 0 0 0"));
  // Join returns only because the failed sample closed the stream.
  reader.join();  // the failed sample ends the stream
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->status, 200);
  EXPECT_EQ(end->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(end->get_header_value("Cache-Control"), "no-cache");
  std::vector<json> events;
  // Events are separated by a blank line, each one a "data: " line carrying an envelope.
  for (size_t at = 0, next; (next = got.find("\n\n", at)) != std::string::npos; at = next + 2) {
    const std::string ev = got.substr(at, next - at);
    ASSERT_EQ(ev.rfind("data: ", 0), 0u) << ev;
    events.push_back(json::parse(ev.substr(6), nullptr, false));
  }
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0, 0}, {100, 250}, {uint64_t(0) - 1100, uint64_t(0) - 2250}};
  ASSERT_EQ(events.size(), want.size()) << got;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i],
              Envelope(200, "success", {{"recv", want[i].first}, {"send", want[i].second}}))
        << i;
  }
  // The failed sample is logged once, naming the field and interface that did not parse.
  EXPECT_EQ(log.With({"获取网卡速度失败", "rxBytes of tun0"}).size(), 1u);
}

// 1,100 event streams from one client used to take every connection the
// server has, /healthz's included.
TEST_F(NodeRoutesTest, EventStreamsAreBoundedPerClient) {
  // A one-second sample keeps each accepted stream open while the answers are collected.
  opts.speedInterval = 1s;
  // The server is built by hand to mount /healthz beside the routes, the way a full server would.
  srv = pkg::httpserver::New({pkg::httpserver::Port("0")});
  srv->App->Get("/healthz", [](pkg::httpserver::Ctx& c) { return c.SendString("OK"); });
  auto api = srv->App->Group("/api");
  NewZarvexRoutes(api, uc, log, cfg, opts);
  srv->Start();
  port = srv->ListeningPort();
  ASSERT_GT(port, 0);

  auto connect = [&](const char* source) {
    // Binding a source address makes the server see the connection as that client; all 1100 come
    // from 127.0.0.1.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &b.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  const std::string sse = "GET " + kZ + "/get_speed_sse HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 1100; ++i) {
    const int fd = connect("127.0.0.1");
    // Connections the kernel refuses are skipped; the count below relies only on those that
    // connected.
    if (fd < 0) continue;
    (void)::send(fd, sse.data(), sse.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  // The first answer on each connection.
  std::vector<std::string> got(fds.size());
  // Polls for up to three seconds, collecting each connection's first answer.
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    std::vector<pollfd> ps;
    for (int fd : fds) ps.push_back({fd, POLLIN, 0});
    if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
    for (size_t i = 0; i < ps.size(); ++i) {
      // A connection is read until its header block is complete; later stream data is not needed.
      if (!(ps[i].revents & (POLLIN | POLLHUP)) || got[i].find("\r\n\r\n") != std::string::npos)
        continue;
      char buf[4096];
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      // End of file or an error is marked so the connection is not read again.
      got[i] += n > 0 ? std::string(buf, size_t(n)) : std::string("closed");
    }
  }
  size_t streams = 0, refused = 0;
  for (const auto& g : got) {
    // An accepted stream is a 200 of type text/event-stream; a refusal is a 429 asking to retry
    // after one second.
    if (g.rfind("HTTP/1.1 200", 0) == 0 && g.find("text/event-stream") != std::string::npos)
      ++streams;
    if (g.rfind("HTTP/1.1 429", 0) == 0 && g.find("Retry-After: 1") != std::string::npos) ++refused;
  }
  // Exactly streamsPerClient streams, 8 by default, are accepted from the one address.
  EXPECT_EQ(streams, opts.streamsPerClient);
  EXPECT_GT(refused, 0u);
  // Another client is served at once.
  const int other = connect("127.0.0.2");
  ASSERT_GE(other, 0);
  const std::string hz = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(other, hz.data(), hz.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hz.size()));
  timeval tv{3, 0};
  // The receive timeout bounds the loop below if no answer comes.
  setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buf[512];
  // Connection: close makes the server close after answering, which ends the loop on a zero-length
  // read.
  for (ssize_t n; (n = ::recv(other, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  ::close(other);
  for (int fd : fds) ::close(fd);
}

// ---- NAT check ----

TEST_F(NodeRoutesTest, CheckNatReportsTheTypeFromTheConfiguredServer) {
  // The route reads its STUN server from the setting at each request, since opts.stun.server is
  // left empty; the variable points it at the local server.
  tools::devstun::Config sc;
  auto stun = tools::devstun::Server::Start(sc);
  ASSERT_TRUE(stun.ok()) << stun.error().Message();
  setenv("VZ_STUN_SERVER", (*stun)->Address().c_str(), 1);
  Start();
  auto [status, env] = Call("GET", "/check_nat");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(env["code"], 200);
  EXPECT_EQ(env["data"]["nat"], "Not behind a NAT") << env.dump();
  EXPECT_EQ(env["data"]["ipFamily"], 1);
  EXPECT_EQ(env["data"]["ip"], "127.0.0.1");
  EXPECT_TRUE(env["data"]["port"].is_number_unsigned());
  EXPECT_GT((*stun)->Answered(), 0u);

  // Nothing answers on this port: the basic test goes unanswered.
  stun->reset();
  auto [bstatus, blocked] = Call("GET", "/check_nat");
  EXPECT_EQ(bstatus, 200);
  EXPECT_EQ(blocked, Envelope(200, "success", {{"nat", "UDP is blocked"}}));

  // A server leaving out the changed address makes the check fail; the route answers 500 and logs
  // the cause.
  sc.omitChangedAddress = true;
  auto broken = tools::devstun::Server::Start(sc);
  ASSERT_TRUE(broken.ok());
  setenv("VZ_STUN_SERVER", (*broken)->Address().c_str(), 1);
  EXPECT_EQ(Call("GET", "/check_nat"), std::pair(500, Envelope(1003, "NAT类型检查失败")));
  EXPECT_EQ(log.With({"NAT类型检查失败", "no changed address"}).size(), 1u);

  // An address that does not parse fails the same way.
  setenv("VZ_STUN_SERVER", "[::1", 1);  // does not parse
  EXPECT_EQ(Call("GET", "/check_nat"), std::pair(500, Envelope(1003, "NAT类型检查失败")));
  // Unset so later cases fall back to the normal setting.
  unsetenv("VZ_STUN_SERVER");
}

// ---- update, restart, executable ----

class UpdateRoutesTest : public NodeRoutesTest {
 protected:
  void SetUp() override {
    NodeRoutesTest::SetUp();
    dir = fs::path(::testing::TempDir()) / ("vz_uroutes_" + std::to_string(getpid()));
    fs::create_directories(dir);
    release = (dir / "release.bin").string();
    // The release body is 64 KiB of one byte.
    std::ofstream(release) << std::string(64 * 1024, 'N');
    // This local uc is the update server's config, hiding the fixture's fake of the same name.
    tools::devupdate::Config uc;
    uc.caFile = (dir / "ca.pem").string();
    auto s = tools::devupdate::Server::Start(uc);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    upd = std::move(*s);
    // The update routes read server address and CA file from these variables; TearDown clears
    // them.
    setenv("VZ_UPDATE_SERVER", upd->BaseURL().c_str(), 1);
    setenv("VZ_UPDATE_CA_FILE", uc.caFile.c_str(), 1);
    cwd = fs::current_path();
    // Changed for the download and restored in TearDown, after the route server has stopped.
    fs::current_path(dir);  // where the download's temporary file goes
  }
  void TearDown() override {
    NodeRoutesTest::TearDown();
    fs::current_path(cwd);
    unsetenv("VZ_UPDATE_SERVER");
    unsetenv("VZ_UPDATE_CA_FILE");
    upd.reset();
    fs::remove_all(dir);
  }
  fs::path dir, cwd;
  std::string release;
  std::unique_ptr<tools::devupdate::Server> upd;
};

TEST_F(UpdateRoutesTest, GetVersionComparesTheFirstRecordByBytes) {
  Start();
  struct Case {
    std::vector<std::string> announced;
    bool dialog;
  };
  const Case cases[] = {
      {{"20250625"}, false},
      {{"20250626", "20990101"}, true},  // only the first record counts
      {{"20250624", "20990101"}, false},
      {{"3"}, true},  // by bytes, not by number
  };
  // Each round replaces the announced releases and checks the answer's version, URL and dialog
  // flag.
  for (const auto& c : cases) {
    std::vector<tools::devupdate::Release> r;
    for (const auto& v : c.announced) r.push_back({v, release});
    upd->SetReleases(r);
    auto [status, env] = Call("GET", "/get_version");
    EXPECT_EQ(status, 200) << c.announced[0];
    EXPECT_EQ(env["data"]["dialog"], c.dialog) << c.announced[0];
    EXPECT_EQ(env["data"]["version"]["version"], c.announced[0]);
    EXPECT_EQ(env["data"]["version"]["url"], upd->ReleaseURL(c.announced[0]));
  }
  // With nothing announced, version is null and no dialog is shown.
  upd->SetReleases({});
  EXPECT_EQ(Call("GET", "/get_version"),
            std::pair(200, Envelope(200, "success", {{"version", nullptr}, {"dialog", false}})));
  // A failed status from the update server becomes 500 with a fixed message, while the log carries
  // the server's text.
  upd->SetReplyCode(0, "no such os");
  EXPECT_EQ(Call("GET", "/get_version"), std::pair(500, Envelope(1003, "获取版本号失败")));
  EXPECT_EQ(log.With({"获取版本号失败", "get version err:bad status no such os"}).size(), 1u);
}

TEST_F(UpdateRoutesTest, UpdateRefusesAnythingButTheAnnouncedRelease) {
  upd->SetReleases({{"20250626", release}});
  Start();
  const std::string url = upd->ReleaseURL("20250626");
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // "" for any refusal text
  };
  // Each refusal is 400 with code 1000; an empty message means only the code is checked.
  const Case cases[] = {
      {"not JSON", "{", "参数验证失败"},
      {"no url", R"({"version":"20250626"})",
       "Key: 'UpdateRequest.URL' Error:Field validation for 'URL' failed on the 'required' tag"},
      {"another address", R"({"version":"20250626","url":"https://127.0.0.1:1/releases/x"})", ""},
      {"another version", json{{"version", "20250627"}, {"url", url}}.dump(), ""},
  };
  for (const auto& c : cases) {
    auto [status, env] = Call("POST", "/update", c.body);
    EXPECT_EQ(status, 400) << c.name;
    EXPECT_EQ(env["code"], 1000) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(env["message"], c.message) << c.name;
    }
  }
  // No refused request may have downloaded the release.
  EXPECT_EQ(upd->Hits("/releases/20250626/linux-arm/vadarediz"), 0u);

  // Announced at a plain http address, or with a version that is a path.
  for (const std::string& v : {std::string("../x"), std::string("..")}) {
    // A raw reply announces a release whose version reads as a path, so the request matches what
    // was announced and still must be refused.
    upd->SetRawReply(json{
        {"code", 1},
        {"msg", "success"},
        {"recourds", {{{"version", v}, {"url", url}}}},
        {"total", 1}}.dump());
    auto [status, env] = Call("POST", "/update", json{{"version", v}, {"url", url}}.dump());
    EXPECT_EQ(status, 400) << v;
  }
  // The announced URL with its scheme changed to plain http.
  const std::string plain = "http" + url.substr(5);
  upd->SetRawReply(json{
      {"code", 1},
      {"msg", "success"},
      {"recourds", {{{"version", "20250626"}, {"url", plain}}}},
      {"total", 1}}.dump());
  EXPECT_EQ(Call("POST", "/update", json{{"version", "20250626"}, {"url", plain}}.dump()).first,
            400);
  // Five refusals are logged: the other address, the other version, both path versions and the
  // plain http URL.
  EXPECT_EQ(log.With({"更新失败"}).size(), 5u);
  EXPECT_TRUE(Started().empty());
}

TEST_F(UpdateRoutesTest, AMissingReleaseKeepsTheExecutableAndReportsTheStatusLine) {
  upd->SetReleases({{"missing", (dir / "nothing-here").string()}});
  Start();
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const auto before = fs::last_write_time(exe);
  auto [status, env] = Call(
      "POST", "/update", json{{"version", "missing"}, {"url", upd->ReleaseURL("missing")}}.dump());
  EXPECT_EQ(status, 400);
  EXPECT_EQ(env, Envelope(1000, "bad status: 404 Not Found"));
  // An unchanged write time shows the running executable was not replaced.
  EXPECT_EQ(fs::last_write_time(exe), before);
  EXPECT_TRUE(Started().empty());
}

TEST_F(UpdateRoutesTest, VersionExecutableProgressAndRestart) {
  Start();
  // get_now_version returns cfg.Version as data; Executable defaults to the target of
  // /proc/self/exe.
  EXPECT_EQ(Call("GET", "/get_now_version"), std::pair(200, Envelope(200, "success", "20250625")));
  EXPECT_EQ(Call("GET", "/Executable").second,
            Envelope(200, "success", {{"path", fs::read_symlink("/proc/self/exe").string()}}));
  // With no progress recorded the percentage is 0/0 and reads "NaN"; four of four reads "100.00".
  pkg::update::ResetUpdateProgress();
  EXPECT_EQ(Call("POST", "/update_speed").second, Envelope(200, "success", {{"percent", "NaN"}}));
  pkg::update::updateProgress().Total = 4;
  pkg::update::updateProgress().Downloaded = 4;
  EXPECT_EQ(Call("POST", "/update_speed").second,
            Envelope(200, "success", {{"percent", "100.00"}}));

  const auto t0 = std::chrono::steady_clock::now();
  // The answer comes first; the run is recorded only after restartDelay, polled for up to two
  // seconds.
  EXPECT_EQ(Call("GET", "/restart"), std::pair(200, Envelope(200, "success")));
  for (int i = 0; i < 400 && Started().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, opts.restartDelay);
  EXPECT_EQ(Started(), std::vector<std::string>{fs::read_symlink("/proc/self/exe").string()});
}

TEST_F(UpdateRoutesTest, ExecutablePathFailures) {
  // A failing path lookup makes both /Executable and /restart answer 500, each logging the cause.
  opts.executablePath = [] { return base::Result<std::string>(base::New("no /proc")); };
  Start();
  EXPECT_EQ(Call("GET", "/Executable"), std::pair(500, Envelope(1003, "获取可执行文件路径失败")));
  EXPECT_EQ(Call("GET", "/restart"), std::pair(500, Envelope(1003, "获取可执行文件路径失败")));
  EXPECT_EQ(log.With({"获取可执行文件路径失败", "no /proc"}).size(), 2u);
}

TEST(NodeRoutesLifetime, APendingRestartIsCalledOffWithTheRoutes) {
  testing::FakeZarvex uc;
  testing::CaptureLog log;
  config::Config cfg;
  std::atomic<int> runs{0};
  NodeRoutesOptions o;
  o.stun.server = "unused";
  // A ten-second delay keeps the run pending when the routes are destroyed.
  o.restartDelay = 10s;
  o.runExecutable = [&](const std::string&) { ++runs; };
  // A fixed path lets /restart pass the lookup and schedule the run.
  o.executablePath = [] { return base::Result<std::string>(std::string("/bin/true")); };
  auto srv = pkg::httpserver::New({pkg::httpserver::Port("0")});
  auto api = srv->App->Group("/api");
  NewZarvexRoutes(api, uc, log, cfg, o);
  srv->Start();
  Client c("127.0.0.1", srv->ListeningPort());
  auto r = c.Get(kZ + "/restart");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  const auto t0 = std::chrono::steady_clock::now();
  (void)srv->Shutdown();
  srv.reset();  // the router and with it the routes
  // Destruction calls off the waiting run and returns well before its delay, and the run never
  // happens.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace internal::controller::http::v1
