// The system as its users run it: real agents, each in a network namespace
// of its own, join one network of the development control plane by its
// identifier code through their local API, list each other and carry
// traffic; members leave, get frozen, lose the control plane for a while,
// crash mid-upload and meet hostile peers. Root only; skipped otherwise.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/testing.h"
#include "libp2p/core/base58.h"
#include "tests/e2e/mesh.h"

namespace {

using base::testing::IsOk;
using tests::e2e::Eventually;
using tests::e2e::Mesh;
using namespace std::chrono_literals;

bool Has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::string Routes(tools::netlab::Netns& ns) { return ns.Sh({"ip", "-4", "route", "show"}); }

std::unique_ptr<Mesh> Up(Mesh::Options o) {
  auto m = Mesh::New(std::move(o));
  EXPECT_THAT(m, IsOk());
  return m.ok() ? std::move(*m) : nullptr;
}

// Joins every agent and waits until each lists all the others as direct
// members; their overlay addresses by agent number.
std::map<int, std::string> JoinAll(Mesh& m) {
  std::map<int, std::string> ips;
  for (int i = 1; i <= m.Nodes(); ++i) {
    EXPECT_THAT(m.Join(i), IsOk());
    ips[i] = m.OverlayIP(i);
    EXPECT_FALSE(ips[i].empty()) << m.Tail(i);
  }
  for (int i = 1; i <= m.Nodes(); ++i) {
    std::vector<int> others;
    for (int j = 1; j <= m.Nodes(); ++j) {
      if (j != i) others.push_back(j);
    }
    EXPECT_TRUE(m.WaitMembers(i, others, 60s)) << m.At(i).name << ":\n" << m.ListTable(i);
  }
  return ips;
}

// Rows of a `vadarediz list` table as whitespace-split cells, by address.
std::map<std::string, std::vector<std::string>> TableRows(const std::string& table) {
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream cells(line);
    std::vector<std::string> c;
    for (std::string w; cells >> w;) c.push_back(w);
    if (c.size() >= 2 && c[1].rfind("10.77.0.", 0) == 0) rows[c[1]] = c;
  }
  return rows;
}

TEST(MeshE2E, ThreeAgentsJoinByCodeListEveryMemberAndCarryTrafficBetweenEveryPair) {
  if (auto why = tests::e2e::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  auto m = Up({.nodes = 3});
  ASSERT_TRUE(m);
  auto ips = JoinAll(*m);
  ASSERT_FALSE(HasFailure());
  std::set<std::string> distinct;
  for (auto& [i, ip] : ips) distinct.insert(ip);
  EXPECT_EQ(distinct.size(), 3u);

  // Each table: its own row without mode, every other member with its
  // mode, a measured round-trip time and its status.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(m->At(i).name);
    auto table = m->ListTable(i);
    auto rows = TableRows(table);
    ASSERT_EQ(rows.size(), 3u) << table;
    for (int j = 1; j <= 3; ++j) {
      auto& c = rows[ips[j]];
      ASSERT_GE(c.size(), 3u) << table;
      if (j == i) {
        EXPECT_EQ(c[0], m->At(j).name + "(本机)") << table;
        EXPECT_EQ(c.size(), 4u) << "own row: name, ip, os, rtt 0\n" << table;
        continue;
      }
      ASSERT_EQ(c.size(), 6u) << table;
      EXPECT_EQ(c[0], m->At(j).name) << table;
      EXPECT_EQ(c[3], "p2p") << table;
      // Whole milliseconds: on the lab's links a round trip may be 0.
      EXPECT_TRUE(!c[4].empty() && c[4].find_first_not_of("0123456789") == std::string::npos)
          << table;
      EXPECT_LT(std::atoi(c[4].c_str()), 1000) << table;
      EXPECT_EQ(c[5], "已连接") << table;
    }
  }

  int port = 5301;
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 3; ++j) {
      if (i == j) continue;
      SCOPED_TRACE(m->At(i).name + " -> " + m->At(j).name);
      EXPECT_TRUE(m->Ping(i, ips[j]));
      EXPECT_TRUE(m->TcpRoundTrip(i, j, ips[j], 1 << 20, port++));
    }
  }
}

// A member killed -9 and started again in its data directory comes back on
// a new connection while the other still holds the one its old process
// left, which nothing ends before the QUIC idle timeout (30 s): it is
// reached again well before that.
TEST(MeshE2E, AMemberKilledAndStartedAgainIsReachedBeforeItsOldConnectionTimesOut) {
  if (auto why = tests::e2e::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  auto m = Up({.nodes = 2});
  ASSERT_TRUE(m);
  auto ips = JoinAll(*m);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(m->Ping(2, ips[1]));
  ASSERT_TRUE(m->Ping(1, ips[2]));

  m->StopAgent(2, SIGKILL);
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_THAT(m->StartAgent(2), IsOk());
  ASSERT_TRUE(m->WaitMembers(2, {1}, 25s)) << m->ListTable(2);
  // Every try is one echo waited for 1 s; the old connection would carry
  // node 1's answers until 30 s after the kill.
  bool echoed = false;
  while (!echoed && std::chrono::steady_clock::now() < killedAt + 27s) {
    int rc = -1;
    m->Ns(2).Sh({"ping", "-n", "-c", "1", "-W", "1", ips[1]}, &rc);
    echoed = rc == 0;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killedAt);
  EXPECT_TRUE(echoed) << "no echo from node 1 within " << took.count() << " ms of the kill\n"
                      << m->Tail(1);
  std::printf("restarted member reached %lld ms after the kill\n", (long long)took.count());
  EXPECT_TRUE(m->Ping(1, ips[2]));
}

// Node 3 serves a routed prefix with a host behind it; then it leaves and
// its address and prefix leave the others' routes; then the control plane
// freezes node 2, which the others list among the frozen members only.
// Node 4 stays a member throughout: a stream message without any member or
// route is not reconciled at all, so the last member to go would leave its
// routes behind.
TEST(MeshE2E, RoutedPrefixReachesAHostBehindItsGatewayThenALeaverAndAFrozenMember) {
  if (auto why = tests::e2e::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  constexpr const char* kLan = "192.168.77.0/24";
  auto m = Up({.nodes = 4, .routes = {{kLan, 3}}});
  ASSERT_TRUE(m);

  // A host on a LAN behind node 3, whose only way back is node 3.
  tools::netlab::Netns lan;
  ASSERT_TRUE(lan.Ok());
  auto& gw = m->Ns(3);
  ASSERT_THAT(gw.Must({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns",
                       std::to_string(lan.Tid())}),
              IsOk());
  for (auto argv : std::vector<std::vector<std::string>>{
           {"ip", "addr", "add", "192.168.77.1/24", "dev", "lan0"},
           {"ip", "link", "set", "lan0", "up"},
           {"sysctl", "-qw", "net.ipv4.ip_forward=1"}}) {
    ASSERT_THAT(gw.Must(argv), IsOk());
  }
  for (auto argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "addr", "add", "192.168.77.2/24", "dev", "eth0"},
           {"ip", "link", "set", "eth0", "up"},
           {"ip", "route", "add", "default", "via", "192.168.77.1"}}) {
    ASSERT_THAT(lan.Must(argv), IsOk());
  }

  auto ips = JoinAll(*m);
  ASSERT_FALSE(HasFailure());
  for (int i : {1, 2}) {
    EXPECT_TRUE(Eventually([&] { return Has(Routes(m->Ns(i)), kLan); }, 30s)) << Routes(m->Ns(i));
    EXPECT_TRUE(m->Ping(i, "192.168.77.2")) << "node " << i << " to the LAN host";
  }
  EXPECT_FALSE(Has(Routes(gw), std::string(kLan) + " dev tun")) << "no route to its own LAN";
  EXPECT_TRUE(m->TcpRoundTrip(1, 3, "192.168.77.1", 256 << 10, 5401));

  // Node 3 leaves.
  auto closed = m->Api(3, "POST", "/api/zarvex/close");
  ASSERT_EQ(closed.json.value("code", 0), 200) << closed.body;
  for (int i : {1, 2}) {
    EXPECT_TRUE(Eventually(
        [&] {
          auto r = Routes(m->Ns(i));
          return !Has(r, kLan) && !Has(r, ips[3] + " ");
        },
        30s))
        << Routes(m->Ns(i));
    EXPECT_TRUE(m->WaitMembers(i, {i == 1 ? 2 : 1, 4}, 30s)) << m->ListTable(i);
  }
  EXPECT_FALSE(m->Ping(1, "192.168.77.2", 2));
  EXPECT_TRUE(m->Ping(1, ips[2])) << "the others still reach each other";

  // The control plane freezes node 2.
  ASSERT_THAT(m->Control("freeze " + m->At(2).nodeId, "frozen "), IsOk());
  auto frozenRow = [&]() -> nlohmann::json {
    for (const auto& r : m->Rows(1, "frozen_nodes")) {
      if (r.value("name", "") == m->At(2).name) return r;
    }
    return nullptr;
  };
  ASSERT_TRUE(Eventually([&] { return !frozenRow().is_null(); }, 30s))
      << m->Api(1, "GET", "/api/zarvex/frozen_nodes").body;
  auto row = frozenRow();
  EXPECT_EQ(row.value("mode", ""), "frozen");
  EXPECT_EQ(row.value("status", ""), "已冻结");
  EXPECT_EQ(row.value("ip", ""), ips[2]);
  EXPECT_TRUE(m->WaitMembers(1, {4}, 30s)) << "no longer a member:\n" << m->ListTable(1);
  EXPECT_TRUE(Eventually([&] { return !Has(Routes(m->Ns(1)), ips[2] + " "); }, 30s))
      << Routes(m->Ns(1));
}

// How long the control plane stays down; the default is shorter than the
// minute of a real outage but passes the same stages of the client's
// reconnect back-off (VZ_E2E_OUTAGE_SECONDS=60 runs the full minute).
std::chrono::seconds OutageLength() {
  if (const char* v = std::getenv("VZ_E2E_OUTAGE_SECONDS"); v && std::atoi(v) > 0)
    return std::chrono::seconds(std::atoi(v));
  return 15s;
}

bool GrpcStatus(Mesh& m, int i, const char* key) {
  auto r = m.Api(i, "GET", "/api/zarvex/get_grpc_status");
  return r.json.is_object() && r.json.contains("data") && r.json["data"].is_object() &&
         r.json["data"].value(key, false);
}

// The control plane goes away (its listener closed, open streams ended) and
// comes back with its tables: each node's membership stream opens again,
// membership changes reach it again, and the overlay traffic between the
// members, which never needs the control plane, goes on all the time.
TEST(MeshE2E, ControlPlaneOutageLeavesTrafficFlowingAndTheStreamReopensAfterIt) {
  if (auto why = tests::e2e::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  auto m = Up({.nodes = 3});
  ASSERT_TRUE(m);
  for (int i : {1, 2}) ASSERT_THAT(m->Join(i), IsOk());
  ASSERT_TRUE(m->WaitMembers(1, {2}, 60s)) << m->ListTable(1);
  ASSERT_TRUE(m->WaitMembers(2, {1}, 60s)) << m->ListTable(2);
  const std::string ip2 = m->OverlayIP(2);
  ASSERT_TRUE(m->Ping(1, ip2));
  for (int i : {1, 2})
    ASSERT_TRUE(Eventually([&] { return GrpcStatus(*m, i, "stream_status"); }, 30s));

  // Five echoes a second from node 1 to node 2 for the outage and the
  // reconnect that follows it.
  const auto outage = OutageLength();
  auto ping = m->Lab().Spawn(m->Ns(1), {"ping", "-n", "-i", "0.2", "-W", "1", ip2});
  ASSERT_THAT(ping, IsOk());
  std::this_thread::sleep_for(2s);

  ASSERT_THAT(m->Control("stop", "stopped"), IsOk());
  for (int i : {1, 2}) {
    EXPECT_TRUE(Eventually([&] { return !GrpcStatus(*m, i, "stream_status"); }, 15s))
        << m->At(i).name << " never saw the control plane go";
  }
  std::this_thread::sleep_for(outage);
  ASSERT_THAT(m->Control("start", "listening on"), IsOk());
  auto back = std::chrono::steady_clock::now();
  for (int i : {1, 2}) {
    EXPECT_TRUE(Eventually(
        [&] { return GrpcStatus(*m, i, "grpc_status") && GrpcStatus(*m, i, "stream_status"); },
        40s))
        << m->At(i).name << ":\n"
        << m->Tail(i);
  }
  std::printf("streams open again %.1f s after the control plane came back\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());

  // A member joining now reaches both through their reopened streams. It
  // lost its own control-plane connection too and waits out the same
  // back-off first: a join fails while the connection is down.
  // The status can read connected a moment before the channel leaves its
  // back-off, so the join is retried as a user would.
  ASSERT_TRUE(Eventually([&] { return GrpcStatus(*m, 3, "grpc_status"); }, 40s));
  base::Error join;
  ASSERT_TRUE(Eventually([&] { return !(join = m->Join(3)); }, 30s)) << join.Message();
  EXPECT_TRUE(m->WaitMembers(1, {2, 3}, 30s)) << m->ListTable(1);
  EXPECT_TRUE(m->WaitMembers(2, {1, 3}, 30s)) << m->ListTable(2);
  EXPECT_TRUE(m->Ping(3, ip2));

  // Every echo of the whole time was answered, bar a stray one: no gap of
  // more than a second.
  auto& p = **ping;
  ASSERT_EQ(kill(p.Pid(), SIGINT), 0);
  auto done = p.WaitLine("packet loss", 10s);
  ASSERT_THAT(done, IsOk());
  const int count = std::atoi(done->c_str());  // "N packets transmitted, ..."
  ASSERT_GT(count, outage.count() * 5);
  std::set<int> seqs;
  for (const auto& l : p.Lines()) {
    auto at = l.find("icmp_seq=");
    if (at != std::string::npos && Has(l, "bytes from")) seqs.insert(std::atoi(l.c_str() + at + 9));
  }
  int worstGap = 0;
  int prev = 0;
  for (int s : seqs) {
    worstGap = std::max(worstGap, s - prev - 1);
    prev = s;
  }
  worstGap = std::max(worstGap, count - prev);
  EXPECT_GE(seqs.size(), static_cast<size_t>(count * 98 / 100)) << *done;
  EXPECT_LE(worstGap, 5) << "echoes lost in a row; " << *done;
}

// The control plane killed and started again on its state file knows every
// member: a member that restarts afterwards rejoins at its start, lists
// the member that stayed up, keeps its address, and both reach each other;
// a join of the network a member is in succeeds.
TEST(MeshE2E, ControlPlaneRestartedOnItsStateKeepsEveryMember) {
  if (auto why = tests::e2e::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  auto m = Up({.nodes = 2});
  ASSERT_TRUE(m);
  auto ips = JoinAll(*m);
  ASSERT_FALSE(HasFailure());

  ASSERT_THAT(m->RestartControl(), IsOk());
  m->StopAgent(2, SIGTERM);
  ASSERT_THAT(m->StartAgent(2), IsOk());  // rejoins its saved network first
  EXPECT_EQ(m->OverlayIP(2), ips[2]);
  EXPECT_TRUE(m->WaitMembers(2, {1}, 60s)) << m->ListTable(2) << m->Tail(2);
  EXPECT_TRUE(m->WaitMembers(1, {2}, 60s)) << m->ListTable(1);
  // Joining the network it is in changes nothing: its daemon keeps the
  // TUN interface a second one would have asked for.
  EXPECT_THAT(m->Join(1), IsOk());
  EXPECT_TRUE(m->Ping(2, ips[1]));
  EXPECT_TRUE(m->Ping(1, ips[2]));
}

std::string HexMD5(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// Opens a chunk upload to agent i's local API and sends its headers and
// the first half of its body; the socket, for the caller to close.
int HalfUpload(Mesh& m, int i, const std::string& path, const std::string& chunk) {
  const std::string boundary = "----vzlabboundary";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"blob\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     chunk + "\r\n--" + boundary + "--\r\n";
  std::string head = "POST " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                     "boundary=" +
                     boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string half = head + body.substr(0, body.size() / 2);
  return m.Ns(i).Run([&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(Mesh::kApiPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        write(fd, half.data(), half.size()) != static_cast<ssize_t>(half.size())) {
      close(fd);
      return -1;
    }
    return fd;
  });
}

// The agent dies by SIGKILL while a chunk is half received and while other
// clients keep creating tasks (so store writes are under way): after a
// restart in the same directory the task store is whole, the task is there
// with its chunk table, no half-written store file is left, and the upload
// resumes from that table to a merged file of the right digest.
TEST(MeshE2E, AgentKilledMidUploadKeepsAWholeTaskStoreAndTheUploadResumes) {
  if (auto why = tests::e2e::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  auto m = Up({.nodes = 1});
  ASSERT_TRUE(m);
  constexpr size_t kChunk = 1 << 20;
  std::string file(5 * kChunk + 12345, '\0');
  std::mt19937 rng(19);
  for (auto& c : file) c = static_cast<char>(rng());
  const std::string id = "lab-upload-1";
  auto created = m->Api(1, "POST", "/api/tasks",
                        nlohmann::json{{"id", id},
                                       {"file_name", "payload.bin"},
                                       {"file_size", file.size()},
                                       {"file_hash", HexMD5(file)}}
                            .dump());
  ASSERT_EQ(created.status, 200) << created.body;
  auto chunk = [&](int k) { return file.substr(k * kChunk, kChunk); };
  for (int k : {0, 1}) {
    auto r = m->Upload(1, "/api/tasks/" + id + "/chunks/" + std::to_string(k), "chunk", chunk(k));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json.value("all_uploaded", true), false);
  }

  std::atomic<bool> churn{true};
  std::thread creator([&] {
    for (int n = 0; churn; ++n) {
      m->Api(1, "POST", "/api/tasks",
             nlohmann::json{{"id", "other-" + std::to_string(n)},
                            {"file_name", "o.bin"},
                            {"file_size", 3 * kChunk}}
                 .dump());
    }
  });
  int fd = HalfUpload(*m, 1, "/api/tasks/" + id + "/chunks/2", chunk(2));
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(300ms);
  m->StopAgent(1, SIGKILL);
  churn = false;
  creator.join();
  close(fd);

  const auto data = m->At(1).dir / "data";
  {
    std::ifstream in(data / "server_tasks.json");
    ASSERT_TRUE(in);
    auto store = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(store.is_array()) << "the store is not a whole JSON array";
    bool found = false;
    for (const auto& t : store) found |= t.value("id", "") == id;
    EXPECT_TRUE(found);
  }

  ASSERT_THAT(m->StartAgent(1), IsOk());
  auto chunks = m->Api(1, "GET", "/api/tasks/" + id + "/chunks");
  ASSERT_EQ(chunks.status, 200) << chunks.body;
  ASSERT_EQ(chunks.json["chunks"].size(), 6u);
  nlohmann::json last;
  for (const auto& c : chunks.json["chunks"]) {
    if (c.value("uploaded", false)) continue;
    int k = c.value("index", -1);
    auto r = m->Upload(1, "/api/tasks/" + id + "/chunks/" + std::to_string(k), "chunk", chunk(k));
    ASSERT_EQ(r.status, 200) << r.body;
    last = r.json;
  }
  EXPECT_EQ(last.value("all_uploaded", false), true) << last.dump();
  auto task = m->Api(1, "GET", "/api/tasks/" + id);
  EXPECT_EQ(task.json.value("status", ""), "completed") << task.body;
  auto got = m->Api(1, "GET", "/api/tasks/" + id + "/download");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == file) << "downloaded " << got.body.size() << " bytes";
  // One more store write after the restart: no temporary file of the dead
  // process is left beside the store.
  ASSERT_EQ(m->Api(1, "DELETE", "/api/tasks/other-0").status, 200);
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    EXPECT_FALSE(Has(e.path().filename().string(), ".tmp")) << e.path();
  }
}

// An IPv4 UDP packet (no UDP checksum) from src to dst:port carrying text.
std::string UdpPacket(const std::string& src, const std::string& dst, int port,
                      const std::string& text) {
  std::string p(28 + text.size(), '\0');
  auto* b = reinterpret_cast<uint8_t*>(p.data());
  b[0] = 0x45;
  b[2] = static_cast<uint8_t>(p.size() >> 8);
  b[3] = static_cast<uint8_t>(p.size());
  b[8] = 64;
  b[9] = 17;
  inet_pton(AF_INET, src.c_str(), b + 12);
  inet_pton(AF_INET, dst.c_str(), b + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (b[i] << 8) | b[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  b[10] = static_cast<uint8_t>(~sum >> 8);
  b[11] = static_cast<uint8_t>(~sum);
  b[20] = 0x9c;  // source port 40000
  b[21] = 0x40;
  b[22] = static_cast<uint8_t>(port >> 8);
  b[23] = static_cast<uint8_t>(port);
  const size_t udpLen = 8 + text.size();
  b[24] = static_cast<uint8_t>(udpLen >> 8);
  b[25] = static_cast<uint8_t>(udpLen);
  std::memcpy(b + 28, text.data(), text.size());
  return p;
}

std::string Hex(const std::string& s) {
  std::string h;
  for (unsigned char c : s) h += fmt::format("{:02x}", c);
  return h;
}

struct Listener {
  std::string proto;  // "tcp" or "udp"
  bool v6 = false;
  int port = 0;
  auto operator<=>(const Listener&) const = default;
};

// The listening sockets of pid in ns.
std::set<Listener> Listening(tools::netlab::Netns& ns, pid_t pid) {
  std::set<Listener> out;
  std::istringstream in(ns.Sh({"ss", "-Htulnp"}));
  std::string line;
  while (std::getline(in, line)) {
    if (!Has(line, "pid=" + std::to_string(pid) + ",")) continue;
    std::istringstream cells(line);
    std::string proto, state, rq, sq, local;
    cells >> proto >> state >> rq >> sq >> local;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    out.insert({proto, local.front() == '[', std::atoi(local.c_str() + colon + 1)});
  }
  return out;
}

std::string ConfigValue(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    v.erase(0, v.find_first_not_of(" \"'"));
    v.erase(v.find_last_not_of(" \"'") + 1);
    return v;
  }
  return "";
}

// Bytes for one connection of the garbage run: random, or a protocol's
// opening followed by random bytes, so the parsers behind the opening get
// their share too.
std::string Garbage(std::mt19937& rng) {
  static const std::vector<std::string> openings = {
      "",
      "\x13/multistream/1.0.0\n",
      "\x13/multistream/1.0.0\n\x07/noise\n",
      "\x13/multistream/1.0.0\n\x0d/tls/1.0.0\n",
      "\x13/multistream/1.0.0\n\x0d/yamux/1.0.0\n",
      "GET / HTTP/1.1\r\nHost: x\r\n",
      "POST /api/tasks HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
      "GET /api/zarvex/client_list HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffff\r\n",
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
  };
  std::string s = openings[rng() % openings.size()];
  size_t n = rng() % 3 == 0 ? rng() % 65536 : rng() % 512;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(rng());
  return s;
}

// Hostile peers. A libp2p peer that is no member opens packet streams to
// node 1: the daemon refuses them, and the packet it sends, addressed to a
// socket on node 1 and claiming a member's source, never arrives; the same
// packet over a stream from a member's identity does, so the packet was a
// good one. Then garbage floods every port the agent listens on (libp2p
// TCP and QUIC, the local API, mDNS) from another node for a bounded time:
// the agent stays up, answers its API and carries overlay traffic.
TEST(MeshE2E, NonMembersAreRefusedPacketStreamsAndGarbageOnEveryPortCrashesNothing) {
  if (auto why = tests::e2e::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  auto m = Up({.nodes = 3});
  ASSERT_TRUE(m);
  for (int i : {1, 2}) ASSERT_THAT(m->Join(i), IsOk());
  ASSERT_TRUE(m->WaitMembers(1, {2}, 60s)) << m->ListTable(1);
  const std::string ip1 = m->OverlayIP(1), ip2 = m->OverlayIP(2);

  // Node 1's libp2p identity, as it reported it to the control plane, and
  // its TCP port.
  std::string peer1;
  for (const auto& l : m->ControlProcess().Lines()) {
    auto at = l.find("p2p_id: \"");
    if (l.rfind("UpdateMemberP2PID node=" + m->At(1).nodeId + " ", 0) == 0 &&
        at != std::string::npos)
      peer1 = l.substr(at + 9, l.find('"', at + 9) - at - 9);
  }
  ASSERT_FALSE(peer1.empty());
  auto ports = Listening(m->Ns(1), m->At(1).proc->Pid());
  std::vector<std::string> dialable;
  for (const auto& l : ports) {
    if (l.proto == "tcp" && !l.v6 && l.port != Mesh::kApiPort)
      dialable.push_back("/ip4/" + tools::netlab::Lab::NodeAddr(1) + "/tcp/" +
                         std::to_string(l.port) + "/p2p/" + peer1);
  }
  ASSERT_FALSE(dialable.empty()) << m->Ns(1).Sh({"ss", "-Htulnp"});

  // A UDP socket on node 1's overlay address that the packets aim at.
  int sink = m->Ns(1).Run([&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7777);
    inet_pton(AF_INET, ip1.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  });
  ASSERT_GE(sink, 0);
  auto received = [&] {
    std::set<std::string> got;
    char buf[2048];
    for (ssize_t n; (n = recv(sink, buf, sizeof buf, 0)) > 0;) got.insert(std::string(buf, n));
    return got;
  };

  // From node 3's namespace (joined to nothing): a fresh identity, then
  // node 2's own, each sending its packet three times on one stream.
  const auto keyFile = m->At(3).dir / "member.key";
  {
    auto key = libp2p::core::Base58Decode(
        ConfigValue(m->At(2).dir / "data" / "conf" / "config.yaml", "private_key"));
    ASSERT_THAT(key, IsOk());
    std::ofstream(keyFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(key->data()),
               static_cast<std::streamsize>(key->size()));
  }
  auto sendPacket = [&](const std::string& text, const std::string& key) {
    std::vector<std::string> argv = {VZ_P2PNODE_PATH,
                                     "--listen",
                                     "/ip4/0.0.0.0/tcp/0",
                                     "--send-to",
                                     dialable.front(),
                                     "--protocol",
                                     "/zav2e/vpn/0.0.1",
                                     "--message-hex",
                                     Hex(UdpPacket(ip2, ip1, 7777, text)),
                                     "--count",
                                     "3",
                                     "--window",
                                     "3",
                                     "--timeout",
                                     "5000"};
    if (!key.empty()) argv.insert(argv.begin() + 1, {"--key-file", key});
    auto p = m->Lab().Spawn(m->Ns(3), argv);
    if (!p.ok()) return std::string();
    auto r = (*p)->WaitLine("echo:result", 30s);
    (*p)->Stop(2s);
    return r.ok() ? *r : std::string("no result");
  };
  auto hostile = sendPacket("from a stranger", "");
  EXPECT_TRUE(Has(hostile, "\"ok\":false")) << hostile;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(received().count("from a stranger"), 0u) << "a non-member's packet reached the node";
  auto member = sendPacket("from a member", keyFile.string());
  EXPECT_TRUE(Eventually([&] { return received().count("from a member") == 1; }, 10s))
      << "the same packet from a member's identity never arrived: " << member << "\n"
      << hostile;
  close(sink);

  // Garbage on every listening port, TCP and UDP, and mDNS: IPv4 ones
  // from node 3, IPv6 ones (the lab has no IPv6 between nodes) over node
  // 1's own loopback.
  ports = Listening(m->Ns(1), m->At(1).proc->Pid());
  ports.insert({"udp", false, 5353});
  const std::string target = tools::netlab::Lab::NodeAddr(1);
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::atomic<int> conns{0}, datagrams{0};
  std::vector<std::thread> fuzzers;
  for (const auto& l : ports) {
    for (int t = 0; t < (l.proto == "tcp" ? 4 : 1); ++t) {
      fuzzers.emplace_back([&, l, seed = l.port * 7 + t] {
        std::mt19937 rng(seed);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (l.v6) {
          auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
          sa->sin6_family = AF_INET6;
          sa->sin6_port = htons(static_cast<uint16_t>(l.port));
          sa->sin6_addr = in6addr_loopback;
          len = sizeof *sa;
        } else {
          auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
          sa->sin_family = AF_INET;
          sa->sin_port = htons(static_cast<uint16_t>(l.port));
          inet_pton(AF_INET, l.port == 5353 && seed % 2 ? "224.0.0.251" : target.c_str(),
                    &sa->sin_addr);
          len = sizeof *sa;
        }
        auto& from = l.v6 ? m->Ns(1) : m->Ns(3);
        const bool tcp = l.proto == "tcp";
        while (std::chrono::steady_clock::now() < until) {
          int fd = from.Run([&] {
            return socket(l.v6 ? AF_INET6 : AF_INET,
                          (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
          });
          if (fd < 0) continue;
          timeval tv{0, 300000};
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          auto* sa = reinterpret_cast<sockaddr*>(&ss);
          if (!tcp) {
            for (int k = 0; k < 50; ++k) {
              std::string g = Garbage(rng).substr(0, 1400);
              sendto(fd, g.data(), g.size(), 0, sa, len);
              ++datagrams;
            }
          } else if (connect(fd, sa, len) == 0) {
            std::string g = Garbage(rng);
            (void)!send(fd, g.data(), g.size(), MSG_NOSIGNAL);
            char buf[4096];
            (void)!recv(fd, buf, sizeof buf, 0);
            if (rng() % 2) {  // leave with a reset rather than a close
              linger lg{1, 0};
              setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
            ++conns;
          }
          close(fd);
        }
      });
    }
  }
  for (auto& f : fuzzers) f.join();
  std::printf("garbage: %d connections, %d datagrams on %zu ports\n", conns.load(),
              datagrams.load(), ports.size());
  EXPECT_GT(conns.load(), 100);
  ASSERT_TRUE(m->At(1).proc->Running()) << m->Tail(1);
  EXPECT_EQ(m->Api(1, "GET", "/healthz").status, 200);
  EXPECT_TRUE(m->WaitMembers(1, {2}, 30s)) << m->ListTable(1);
  EXPECT_TRUE(m->Ping(2, ip1));
  EXPECT_TRUE(m->TcpRoundTrip(2, 1, ip1, 256 << 10, 5501));
}

}  // namespace
