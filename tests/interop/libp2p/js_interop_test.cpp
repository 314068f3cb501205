// Our host against the js-libp2p peer, both directions: identify, ping,
// length-prefixed echo, many concurrent streams, resets and closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <random>

#include "base/runtime.h"
#include "libp2p/core/msgio.h"
#include "libp2p/host/host.h"

extern char** environ;

namespace libp2p::host {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr const char* kEcho = "/echo/1.0.0";

// The js peer as a child process speaking JSON lines on its stdout.
class JsPeer {
 public:
  explicit JsPeer(std::vector<std::string> args) {
    std::string script = std::string(VZ_SHARED_DIR) + "/interop/js-peer/run-peer.sh";
    std::vector<std::string> argv = {script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string prefix = "JS_PEER_PREFIX=" + std::string(VZ_BINARY_DIR) + "/js-peer";
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("JS_PEER_PREFIX=")) envs.emplace_back(*e);
    if (!getenv("JS_PEER_PREFIX")) envs.push_back(prefix);
    else envs.push_back(std::string("JS_PEER_PREFIX=") + getenv("JS_PEER_PREFIX"));
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: we end node and npm together
    EXPECT_EQ(posix_spawn(&pid_, script.c_str(), &fa, &attr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    fd_ = out[0];
  }
  ~JsPeer() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }

  // The next JSON line, or nullopt at the deadline or the end of output.
  std::optional<json> Next(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) {
          lines_.push_back(j);
          return j;
        }
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, size_t(n));
    }
  }
  // The next event of the given kind that satisfies pred.
  std::optional<json> WaitEvent(const std::string& kind, const std::function<bool(const json&)>& pred = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto j = Next(left);
      if (!j) return std::nullopt;
      if (j->value("event", "") == kind && (!pred || pred(*j))) return j;
    }
  }
  // Waits for the process to end; its exit status, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (pid_ > 0) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      if (Clock::now() > deadline) return -1;
      // Keep reading so the child never blocks on a full pipe.
      char tmp[4096];
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        ssize_t n = read(fd_, tmp, sizeof tmp);
        if (n > 0) buf_.append(tmp, size_t(n));
      }
    }
    return -1;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    if (Wait(std::chrono::seconds(5)) == -1 && pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  std::vector<json> lines_;
};

template <typename T>
T RunOn(base::Runtime& rt, asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto fut = asio::co_spawn(rt.Executor(), std::move(task), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the coroutine still references the test's state
  }
  return fut.get();
}

// Echoes length-prefixed messages, as the js peer's echo handler does.
asio::awaitable<void> Echo(std::unique_ptr<Stream> s) {
  core::MsgReader r(*s, 16 * 1024 * 1024, 64 * 1024);
  core::MsgWriter w(*s);
  for (;;) {
    auto m = co_await r.ReadMsg();
    if (!m) break;
    if (co_await w.WriteMsg(*m)) co_return;
  }
  (void)co_await s->Close();
}

struct DisconnectWatch : Notifiee {
  std::mutex mu;
  std::vector<PeerId> gone;
  void Disconnected(const std::shared_ptr<Conn>& c) override {
    std::lock_guard l(mu);
    gone.push_back(c->RemotePeer());
  }
  bool Saw(const PeerId& p) {
    std::lock_guard l(mu);
    return std::find(gone.begin(), gone.end(), p) != gone.end();
  }
};

class JsInterop : public ::testing::Test {
 protected:
  base::Runtime rt{2};
  std::unique_ptr<Host> h;
  std::mutex mu;
  std::vector<EvtPeerIdentificationCompleted> identified;

  void SetUp() override {
    Options o;
    o.listenAddrs = {core::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value()};
    auto r = Host::New(rt.Executor(), std::move(o));
    ASSERT_TRUE(r) << r.error().Message();
    h = std::move(*r);
    h->SetStreamHandler(kEcho, Echo);
    h->Subscribe("test", [this](const Event& e) {
      if (auto* ev = std::get_if<EvtPeerIdentificationCompleted>(&e)) {
        std::lock_guard l(mu);
        identified.push_back(*ev);
      }
    });
  }
  void TearDown() override {
    if (h) RunOn(rt, h->Close());
  }
  std::optional<EvtPeerIdentificationCompleted> WaitIdentified(const PeerId& p) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard l(mu);
        for (auto& e : identified)
          if (e.peer == p) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
  std::string OurAddr() { return h->Addrs()[0].ToString() + "/p2p/" + h->ID().ToString(); }
  static AddrInfo InfoFrom(const json& line1) {
    auto ma = core::Multiaddr::FromString(line1["addrs"][0].get<std::string>()).value();
    return core::AddrInfoFromP2pAddr(ma).value();
  }
};

bool Contains(const json& arr, const std::string& v) {
  for (const auto& e : arr)
    if (e.get<std::string>() == v) return true;
  return false;
}

// Writes msgs on s while reading the echoes back; true when all match.
asio::awaitable<bool> EchoAll(Stream& s, const std::vector<std::vector<uint8_t>>& msgs) {
  auto ex = co_await asio::this_coro::executor;
  std::promise<base::Error> wrote;
  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
    core::MsgWriter w(s);
    base::Error err;
    for (const auto& m : msgs)
      if ((err = co_await w.WriteMsg(m))) break;
    if (!err) err = co_await s.CloseWrite();
    wrote.set_value(err);
  }, asio::detached);
  core::MsgReader r(s, 16 * 1024 * 1024, 64 * 1024);
  bool ok = true;
  for (const auto& m : msgs) {
    auto got = co_await r.ReadMsg();
    if (!got) {
      ADD_FAILURE() << "echo read: " << got.error().Message();
      s.Reset();
      ok = false;
      break;
    }
    if (!std::equal(got->begin(), got->end(), m.begin(), m.end())) ok = false;
  }
  auto f = wrote.get_future();
  asio::steady_timer t(ex);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  EXPECT_FALSE(f.get());
  co_return ok;
}

TEST_F(JsInterop, WeDialJsIdentifyPingAndEcho) {
  JsPeer js({"--echo-protocol", kEcho});
  auto line1 = js.Next(std::chrono::seconds(90));  // the first run installs npm packages
  ASSERT_TRUE(line1 && line1->contains("peerId")) << "js peer did not start";
  AddrInfo info = InfoFrom(*line1);

  auto connected = RunOn(rt, [&]() -> asio::awaitable<base::Error> {
    co_return co_await h->Connect(base::Context::Background(), info);
  }());
  ASSERT_FALSE(connected) << connected.Message();

  // Identify, both ways.
  auto ours = WaitIdentified(info.ID);
  ASSERT_TRUE(ours);
  EXPECT_NE(std::find(ours->protocols.begin(), ours->protocols.end(), kEcho), ours->protocols.end());
  EXPECT_NE(std::find(ours->listenAddrs.begin(), ours->listenAddrs.end(), info.Addrs[0]), ours->listenAddrs.end());
  EXPECT_EQ(ours->agentVersion.rfind("js-libp2p/", 0), 0u);
  auto theirs = js.WaitEvent("peer:identify", [&](const json& j) { return j["peer"] == h->ID().ToString(); });
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(Contains((*theirs)["protocols"], kEcho));
  EXPECT_TRUE(Contains((*theirs)["protocols"], "/ipfs/ping/1.0.0"));
  EXPECT_TRUE(Contains((*theirs)["listenAddrs"], h->Addrs()[0].ToString()));
  EXPECT_EQ((*theirs)["agentVersion"], std::string(kDefaultAgentVersion));
  EXPECT_EQ((*theirs)["protocolVersion"], "");

  // Ping, then 10,000 messages of 1 to 1,400 bytes on one stream.
  std::mt19937 rng(42);
  std::vector<std::vector<uint8_t>> msgs(10000);
  for (auto& m : msgs) {
    m.resize(1 + rng() % 1400);
    for (auto& b : m) b = uint8_t(rng());
  }
  bool ok = RunOn(rt, [&]() -> asio::awaitable<bool> {
    auto ctx = base::Context::Background();
    for (int i = 0; i < 3; ++i) {
      auto rtt = co_await h->Ping(ctx, info.ID);
      EXPECT_TRUE(rtt) << rtt.error().Message();
    }
    std::vector<std::string> protos{kEcho};
    auto s = co_await h->NewStream(ctx, info.ID, protos);
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      co_return false;
    }
    co_return co_await EchoAll(**s, msgs);
  }());
  EXPECT_TRUE(ok);
  auto served = js.WaitEvent("echo:stream");
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)["messages"], 10000);
  EXPECT_EQ((*served)["ok"], true);
}

TEST_F(JsInterop, SixtyFourStreamsOfFourMiBBothWays) {
  JsPeer js({"--echo-protocol", kEcho, "--quiet"});
  auto line1 = js.Next(std::chrono::seconds(90));
  ASSERT_TRUE(line1 && line1->contains("peerId"));
  AddrInfo info = InfoFrom(*line1);
  constexpr int kStreams = 64;
  constexpr size_t kChunk = 64 * 1024, kChunks = 64;  // 4 MiB per stream
  std::atomic<int> good{0}, done{0};
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto ctx = base::Context::Background();
    if (auto err = co_await h->Connect(ctx, info)) {
      ADD_FAILURE() << err.Message();
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        std::vector<std::vector<uint8_t>> msgs(kChunks, std::vector<uint8_t>(kChunk));
        std::mt19937 rng{uint32_t(i)};
        for (auto& m : msgs)
          for (auto& b : m) b = uint8_t(rng());
        std::vector<std::string> protos{kEcho};
        auto s = co_await h->NewStream(base::Context::Background(), info.ID, protos);
        if (s && co_await EchoAll(**s, msgs)) ++good;
        if (!s) ADD_FAILURE() << s.error().Message();
        ++done;
      }, asio::detached);
    }
    asio::steady_timer t(ex);
    while (done.load() < kStreams) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  }(), std::chrono::seconds(150));
  EXPECT_EQ(good.load(), kStreams);
}

TEST_F(JsInterop, JsDialsUsIdentifyPingAndEcho) {
  DisconnectWatch watch;
  h->Notify(&watch);
  std::string ours = OurAddr();
  JsPeer js({"--ping", ours, "--ping-count", "3", "--send-to", ours, "--protocol", kEcho, "--count", "10000",
             "--size", "1400", "--window", "16"});
  auto line1 = js.Next(std::chrono::seconds(90));
  ASSERT_TRUE(line1 && line1->contains("peerId"));
  PeerId jsId = PeerId::Decode((*line1)["peerId"].get<std::string>()).value();
  auto theirs = js.WaitEvent("peer:identify", [&](const json& j) { return j["peer"] == h->ID().ToString(); });
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(Contains((*theirs)["protocols"], kEcho));
  EXPECT_TRUE(Contains((*theirs)["listenAddrs"], h->Addrs()[0].ToString()));
  for (int i = 0; i < 3; ++i) {
    auto p = js.WaitEvent("ping");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["ok"], true) << p->dump();
  }
  auto r = js.WaitEvent("echo:result");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["matched"], 10000);
  EXPECT_EQ((*r)["mismatched"], 0);
  EXPECT_EQ(js.Wait(std::chrono::seconds(30)), 0);
  auto ident = WaitIdentified(jsId);
  ASSERT_TRUE(ident);
  EXPECT_NE(std::find(ident->protocols.begin(), ident->protocols.end(), "/ipfs/ping/1.0.0"), ident->protocols.end());
  // The js peer exited: its connection's close reaches us as a disconnect.
  bool gone = false;
  for (int i = 0; i < 2500 && !(gone = watch.Saw(jsId)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(gone);
  EXPECT_EQ(h->ConnectednessTo(jsId), Connectedness::kNotConnected);
  h->StopNotify(&watch);
}

TEST_F(JsInterop, ResetsAndClosesReachTheOtherSide) {
  DisconnectWatch watch;
  h->Notify(&watch);
  JsPeer js({"--echo-protocol", kEcho});
  auto line1 = js.Next(std::chrono::seconds(90));
  ASSERT_TRUE(line1 && line1->contains("peerId"));
  AddrInfo info = InfoFrom(*line1);
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto ctx = base::Context::Background();
    if (auto err = co_await h->Connect(ctx, info)) {
      ADD_FAILURE() << err.Message();
      co_return;
    }
    std::vector<std::string> protos{kEcho};
    auto s = co_await h->NewStream(ctx, info.ID, protos);
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      co_return;
    }
    core::MsgWriter w(**s);
    std::vector<uint8_t> msg(100, 7);
    EXPECT_FALSE(co_await w.WriteMsg(msg));
    (*s)->Reset();
  }());
  // Our reset fails the js echo handler's stream.
  auto ev = js.WaitEvent("echo:stream");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["ok"], false) << ev->dump();
  // Our close of the connection reaches js as a disconnect.
  RunOn(rt, h->ClosePeer(info.ID));
  EXPECT_TRUE(js.WaitEvent("peer:disconnect", [&](const json& j) { return j["peer"] == h->ID().ToString(); }));
  EXPECT_TRUE(watch.Saw(info.ID));

  // And the other way: js dials us, then stops; we see the disconnect.
  std::string ours = OurAddr();
  JsPeer js2({"--connect", ours});
  auto l2 = js2.Next(std::chrono::seconds(90));
  ASSERT_TRUE(l2 && l2->contains("peerId"));
  PeerId js2Id = PeerId::Decode((*l2)["peerId"].get<std::string>()).value();
  ASSERT_TRUE(js2.WaitEvent("dial"));
  ASSERT_TRUE(WaitIdentified(js2Id));
  js2.Stop();
  bool gone = false;
  for (int i = 0; i < 2500 && !(gone = watch.Saw(js2Id)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(gone);
  h->StopNotify(&watch);
}

}  // namespace
}  // namespace libp2p::host
