// Our host against the js-libp2p peer, both directions: identify, ping,
// length-prefixed echo, many concurrent streams, resets and closes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <random>

#include "base/runtime.h"
#include "libp2p/core/msgio.h"
#include "libp2p/host/host.h"
#include "tests/interop/jsnode/echo_testing.h"
#include "tests/interop/jsnode/js_node.h"

namespace libp2p::host {
namespace {

using interop::JsNode;
using interop::EchoMessages;
using interop::RunOn;
using nlohmann::json;
constexpr const char* kEcho = "/echo/1.0.0";

// A js node that listens on loopback TCP with the echo protocol, or the
// test's failure with the reason it did not start.
std::unique_ptr<JsNode> StartJs(json opts = json::object()) {
  // Port 0 lets the system pick a free loopback port. A caller's own "listen" is kept, even an
  // empty array, which is how the tests get a js node that only dials.
  if (!opts.contains("listen")) opts["listen"] = {"/ip4/127.0.0.1/tcp/0"};
  if (!opts.contains("echo")) opts["echo"] = {kEcho};
  auto js = JsNode::Start(opts);
  // On failure the test gets a non-fatal failure with js's reason and a null pointer, so every
  // caller checks the result with ASSERT_TRUE before using it.
  if (!js) {
    ADD_FAILURE() << js.error().Message();
    return nullptr;
  }
  return std::move(*js);
}

// Records the remote peer of each connection the host reports as closed. Callbacks can arrive on
// runtime threads while the test thread polls Saw, so both go through mu. A peer with several
// closed connections appears once per connection.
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
  // Declared before h, so it is destroyed after the host, because members are destroyed in reverse
  // order.
  base::Runtime rt{2};
  std::unique_ptr<Host> h;
  // Guards identified: the subscription callback appends from runtime threads while WaitIdentified
  // reads from the test thread.
  std::mutex mu;
  std::vector<EvtPeerIdentificationCompleted> identified;

  // The handler and the subscription are installed before any test connects, so neither an inbound
  // echo stream nor an early identify event is missed.
  void SetUp() override {
    Options o;
    o.listenAddrs = {core::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value()};
    auto r = Host::New(rt.Executor(), std::move(o));
    ASSERT_TRUE(r) << r.error().Message();
    h = std::move(*r);
    h->SetStreamHandler(kEcho, EchoMessages);
    h->Subscribe("test", [this](const Event& e) {
      if (auto* ev = std::get_if<EvtPeerIdentificationCompleted>(&e)) {
        std::lock_guard l(mu);
        identified.push_back(*ev);
      }
    });
  }
  void TearDown() override {
    // h stays null when SetUp's ASSERT failed. RunOn runs Close on the runtime and waits for it.
    if (h) RunOn(rt, h->Close());
  }
  // Polls up to 5000 times with a 2 ms sleep, about 10 s in all, and returns the first event for
  // p, or nullopt. The lock is dropped before sleeping so the callback is never held up.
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
  // Gives "<first listen address>/p2p/<our id>", a full dialable address. It needs at least one
  // listen address.
  std::string OurAddr() { return h->Addrs()[0].ToString() + "/p2p/" + h->ID().ToString(); }
  static AddrInfo InfoFrom(const JsNode& js) {
    auto ma = core::Multiaddr::FromString(js.Addr()).value();
    return core::AddrInfoFromP2pAddr(ma).value();
  }
};

// Linear scan; each element must be a JSON string, or get<std::string> throws.
bool Contains(const json& arr, const std::string& v) {
  for (const auto& e : arr)
    if (e.get<std::string>() == v) return true;
  return false;
}

// Writes msgs on s while reading the echoes back; true when all match.
asio::awaitable<bool> EchoAll(Stream& s, const std::vector<std::vector<uint8_t>>& msgs) {
  // The writer runs as its own coroutine, so echoes are read back while messages are still being
  // sent.
  auto ex = co_await asio::this_coro::executor;
  // Hands the writer's final error to this coroutine. The writer captures s, msgs and the promise
  // by reference, so EchoAll must not return before set_value; the wait loop below ensures this.
  std::promise<base::Error> wrote;
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        core::MsgWriter w(s);
        base::Error err;
        for (const auto& m : msgs)
          if ((err = co_await w.WriteMsg(m))) break;
        // Closing the write side comes only after every message went out without error, and tells
        // the echo side that the input has ended.
        if (!err) err = co_await s.CloseWrite();
        wrote.set_value(err);
      },
      asio::detached);
  core::MsgReader r(s, 16 * 1024 * 1024, 64 * 1024);
  bool ok = true;
  // One read per sent message, in order. A failed read resets the stream and stops reading with ok
  // false.
  for (const auto& m : msgs) {
    auto got = co_await r.ReadMsg();
    if (!got) {
      ADD_FAILURE() << "echo read: " << got.error().Message();
      s.Reset();
      ok = false;
      break;
    }
    // A mismatch marks the result false but keeps reading, so the remaining echoes are still
    // drained.
    if (!std::equal(got->begin(), got->end(), m.begin(), m.end())) ok = false;
  }
  auto f = wrote.get_future();
  asio::steady_timer t(ex);
  // Polls the future with a zero wait and a 1 ms timer instead of a blocking get(), which would
  // hold this executor thread away from the writer coroutine.
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  // An Error tests true when set, so this expects the writer to finish cleanly.
  EXPECT_FALSE(f.get());
  co_return ok;
}

TEST_F(JsInterop, WeDialJsIdentifyPingAndEcho) {
  auto js = StartJs();
  ASSERT_TRUE(js);
  AddrInfo info = InfoFrom(*js);

  // RunOn drives the coroutine on rt and returns its result to the test thread. Connect yields an
  // Error that is empty on success.
  auto connected = RunOn(rt, [&]() -> asio::awaitable<base::Error> {
    co_return co_await h->Connect(base::Context::Background(), info);
  }());
  ASSERT_FALSE(connected) << connected.Message();

  // Identify, both ways.
  auto ours = WaitIdentified(info.ID);
  ASSERT_TRUE(ours);
  EXPECT_NE(std::find(ours->protocols.begin(), ours->protocols.end(), kEcho),
            ours->protocols.end());
  EXPECT_NE(std::find(ours->listenAddrs.begin(), ours->listenAddrs.end(), info.Addrs[0]),
            ours->listenAddrs.end());
  // rfind with position 0 is a starts-with test: "js-libp2p/x" gives 0 and anything else gives
  // npos.
  EXPECT_EQ(ours->agentVersion.rfind("js-libp2p/", 0), 0u);
  // The predicate picks js's identify event about our id out of any others it emits.
  auto theirs = js->WaitEvent("peer:identify",
                              [&](const json& j) { return j["peer"] == h->ID().ToString(); });
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(Contains((*theirs)["protocols"], kEcho));
  EXPECT_TRUE(Contains((*theirs)["protocols"], "/ipfs/ping/1.0.0"));
  EXPECT_TRUE(Contains((*theirs)["listenAddrs"], h->Addrs()[0].ToString()));
  EXPECT_EQ((*theirs)["agentVersion"], std::string(kDefaultAgentVersion));
  EXPECT_EQ((*theirs)["protocolVersion"], "");
  EXPECT_EQ((*theirs)["connection"]["encryption"], "/noise");
  EXPECT_EQ((*theirs)["connection"]["multiplexer"], "/yamux/1.0.0");

  // Ping, then 10,000 messages of 1 to 1,400 bytes on one stream.
  std::mt19937 rng(42);
  std::vector<std::vector<uint8_t>> msgs(10000);
  for (auto& m : msgs) {
    m.resize(1 + rng() % 1400);
    for (auto& b : m) b = uint8_t(rng());
  }
  bool ok = RunOn(rt, [&]() -> asio::awaitable<bool> {
    auto ctx = base::Context::Background();
    // Each of the three pings must succeed. A failure is recorded but does not stop the echo that
    // follows.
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
  // js reports its side of the echo stream: how many messages it served and whether the stream
  // ended well.
  auto served = js->WaitEvent("echo:stream");
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)["messages"], 10000);
  EXPECT_EQ((*served)["ok"], true);
}

// 64 streams, each carrying 64 chunks of 64 KiB (4 MiB), which is 256 MiB each way in total.
TEST_F(JsInterop, SixtyFourStreamsOfFourMiBBothWays) {
  auto js = StartJs({{"echoEvents", false}, {"quiet", true}});
  ASSERT_TRUE(js);
  AddrInfo info = InfoFrom(*js);
  constexpr int kStreams = 64;
  constexpr size_t kChunk = 64 * 1024, kChunks = 64;  // 4 MiB per stream
  // Atomic, because the stream coroutines may run on either runtime thread.
  std::atomic<int> good{0}, done{0};
  RunOn(
      rt,
      [&]() -> asio::awaitable<void> {
        auto ctx = base::Context::Background();
        if (auto err = co_await h->Connect(ctx, info)) {
          ADD_FAILURE() << err.Message();
          co_return;
        }
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kStreams; ++i) {
          asio::co_spawn(
              ex,
              [&, i]() -> asio::awaitable<void> {
                std::vector<std::vector<uint8_t>> msgs(kChunks, std::vector<uint8_t>(kChunk));
                // Seeding with i makes each stream's data different and repeatable.
                std::mt19937 rng{uint32_t(i)};
                for (auto& m : msgs)
                  for (auto& b : m) b = uint8_t(rng());
                std::vector<std::string> protos{kEcho};
                auto s = co_await h->NewStream(base::Context::Background(), info.ID, protos);
                // good counts only opened streams whose echoes all matched. done counts every
                // coroutine, so the wait loop ends even after failures.
                if (s && co_await EchoAll(**s, msgs)) ++good;
                if (!s) ADD_FAILURE() << s.error().Message();
                ++done;
              },
              asio::detached);
        }
        asio::steady_timer t(ex);
        // Polls every 5 ms; RunOn is given 150 s for the whole run.
        while (done.load() < kStreams) {
          t.expires_after(std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
      }(),
      std::chrono::seconds(150));
  EXPECT_EQ(good.load(), kStreams);
}

TEST_F(JsInterop, JsDialsUsIdentifyPingAndEcho) {
  DisconnectWatch watch;
  h->Notify(&watch);
  std::string ours = OurAddr();
  // An empty listen list: this js node only dials.
  auto js = StartJs({{"listen", json::array()}});
  ASSERT_TRUE(js);
  // js's id as a PeerId, to compare with our host's events and connectedness.
  PeerId jsId = PeerId::Decode(js->PeerId()).value();
  auto dial = js->Call("dial", {{"addr", ours}});
  ASSERT_EQ(dial["ok"], true) << dial.dump();
  auto theirs = js->WaitEvent("peer:identify",
                              [&](const json& j) { return j["peer"] == h->ID().ToString(); });
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(Contains((*theirs)["protocols"], kEcho));
  EXPECT_TRUE(Contains((*theirs)["listenAddrs"], h->Addrs()[0].ToString()));
  auto ping = js->Call("ping", {{"addr", ours}, {"count", 3}});
  ASSERT_EQ(ping["ok"], true) << ping.dump();
  EXPECT_EQ(ping["rtts"].size(), 3u);
  // js sends 10,000 messages of 1400 bytes with window 16; the call is given 90 s.
  auto r = js->Call(
      "echo",
      {{"addr", ours}, {"protocol", kEcho}, {"count", 10000}, {"size", 1400}, {"window", 16}},
      std::chrono::seconds(90));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["matched"], 10000);
  EXPECT_EQ(r["mismatched"], 0);
  auto ident = WaitIdentified(jsId);
  ASSERT_TRUE(ident);
  EXPECT_NE(std::find(ident->protocols.begin(), ident->protocols.end(), "/ipfs/ping/1.0.0"),
            ident->protocols.end());
  // The js node exits: its connection's close reaches us as a disconnect.
  EXPECT_EQ(js->Stop(), 0);
  bool gone = false;
  // Up to 2500 polls of 2 ms, about 5 s. The assignment in the condition leaves gone true and ends
  // the loop as soon as the peer is seen.
  for (int i = 0; i < 2500 && !(gone = watch.Saw(jsId)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(gone);
  EXPECT_EQ(h->ConnectednessTo(jsId), Connectedness::kNotConnected);
  // watch is a local the host points to, so it is unregistered before it goes out of scope.
  h->StopNotify(&watch);
}

TEST_F(JsInterop, ResetsAndClosesReachTheOtherSide) {
  DisconnectWatch watch;
  h->Notify(&watch);
  auto js = StartJs();
  ASSERT_TRUE(js);
  AddrInfo info = InfoFrom(*js);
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
    // 100 bytes, each 7: one whole length-prefixed message before the reset.
    std::vector<uint8_t> msg(100, 7);
    EXPECT_FALSE(co_await w.WriteMsg(msg));
    (*s)->Reset();
  }());
  // Our reset fails the js echo handler's stream.
  auto ev = js->WaitEvent("echo:stream");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["ok"], false) << ev->dump();
  // Our close of the connection reaches js as a disconnect.
  RunOn(rt, h->ClosePeer(info.ID));
  EXPECT_TRUE(js->WaitEvent("peer:disconnect",
                            [&](const json& j) { return j["peer"] == h->ID().ToString(); }));
  EXPECT_TRUE(watch.Saw(info.ID));

  // And the other way: js dials us, then stops; we see the disconnect.
  std::string ours = OurAddr();
  auto js2 = StartJs({{"listen", json::array()}});
  ASSERT_TRUE(js2);
  PeerId js2Id = PeerId::Decode(js2->PeerId()).value();
  auto dial = js2->Call("dial", {{"addr", ours}});
  ASSERT_EQ(dial["ok"], true) << dial.dump();
  // Waiting for identify makes sure the connection is fully up before js stops.
  ASSERT_TRUE(WaitIdentified(js2Id));
  js2->Stop();
  bool gone = false;
  for (int i = 0; i < 2500 && !(gone = watch.Saw(js2Id)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(gone);
  h->StopNotify(&watch);
}

// js opens 1,000 streams at once on one connection; we accept and echo
// every one of them, resetting none.
TEST_F(JsInterop, ABurstOfAThousandStreamsFromJsIsAllAccepted) {
  std::string ours = OurAddr();
  auto js = StartJs({{"listen", json::array()}});
  ASSERT_TRUE(js);
  // Both ways of opening: protocol answered first, and the proposal sent
  // with the first message, which puts every stream's frames on the wire at
  // once.
  for (bool optimistic : {false, true}) {
    // Each call opens 1000 echo streams of 64 bytes. The call itself waits up to 90 s, longer than
    // the timeout passed to js.
    auto r = js->Call("streams",
                      {{"addr", ours},
                       {"protocol", kEcho},
                       {"count", 1000},
                       {"size", 64},
                       {"optimistic", optimistic},
                       {"timeout", 60000}},
                      std::chrono::seconds(90));
    // optimistic is printed so a failure shows which of the two runs it came from.
    EXPECT_EQ(r["opened"], 1000) << optimistic << r.dump();
    EXPECT_EQ(r["reset"], 0) << optimistic << r.dump();
    EXPECT_EQ(r["echoed"], 1000) << optimistic << r.dump();
  }
}

// A node that cannot start is reported with its reason; nothing is left
// half made for the test to trip over.
TEST(JsNodeHarness, ANodeThatCannotStartIsAnErrorWithItsReason) {
  // Each case holds the js options, the harness options and a substring its error message must
  // contain.
  struct Case {
    const char* name;
    json opts;
    interop::JsNodeOptions o;
    const char* want;
  } cases[] = {
      {"bad listen address",
       {{"listen", {"/ip4/127.0.0.1/tcp/notaport"}}},
       {},
       "js node did not start"},
      {"unknown security", {{"security", {"rot13"}}}, {}, "unknown security rot13"},
      {"process exits at once", json::object(), {.prefix = {"false"}}, "the js node exited"},
      {"no such launcher",
       json::object(),
       {.prefix = {"/nonexistent/launcher"}},
       "cannot run /nonexistent/launcher"},
  };
  // Every start must fail, and find != npos checks that the expected reason appears in the
  // message. The prefix "false" names the standard command that exits at once.
  for (auto& c : cases) {
    auto js = JsNode::Start(c.opts, c.o);
    ASSERT_FALSE(js) << c.name;
    EXPECT_NE(js.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << js.error().Message();
  }
}

}  // namespace
}  // namespace libp2p::host
