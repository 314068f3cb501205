/*
 * Exercises Upgrader end to end over in-memory pipes, with both sides driven by coroutines on a
 * two-thread runtime that the test thread waits on through futures. Make builds an Upgrader with a
 * fresh identity, and Start/Get run an awaitable and collect its result. Renamed adds a second
 * security protocol so the choice of protocol can be checked. Watched records which thread writes
 * raw bytes, to follow the inline write path. FakeRawListener lets a test hand raw connections to
 * WrapListener, so the per-source cap, Close and the per-step deadline can be checked against
 * peers that stall.
 */
#include "libp2p/upgrader/upgrader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "libp2p/core/async_signal.h"
#include "libp2p/core/memory_pipe.h"

namespace libp2p::upgrader {
namespace {

using base::testing::RunOn;

Multiaddr MA(const std::string& s) { return Multiaddr::FromString(s).value(); }

// Noise under another protocol id: a second security protocol to choose from.
class Renamed final : public SecurityProtocol {
 public:
  // Only the id differs from Noise, so multistream-select can tell the two apart while the
  // handshake underneath is plain Noise.
  std::string_view Id() const override { return "/test-sec/1"; }
  asio::awaitable<base::Result<SecureConn>> SecureOutbound(
      std::unique_ptr<core::ByteStream> raw, const core::PrivateKey& id,
      std::optional<PeerId> expected) override {
    return noise_->SecureOutbound(std::move(raw), id, std::move(expected));
  }
  asio::awaitable<base::Result<SecureConn>> SecureInbound(std::unique_ptr<core::ByteStream> raw,
                                                          const core::PrivateKey& id) override {
    return noise_->SecureInbound(std::move(raw), id);
  }

 private:
  std::shared_ptr<SecurityProtocol> noise_ = NoiseSecurity();
};

// Each call generates a new Ed25519 identity, so a dialer and a listener always have different
// peer ids; an empty list leaves cfg.security empty, which per Config means Noise alone.
std::shared_ptr<Upgrader> Make(std::vector<std::shared_ptr<SecurityProtocol>> sec,
                               Config cfg = {}) {
  cfg.security = std::move(sec);
  return std::make_shared<Upgrader>(core::GenerateEd25519Key().value(), std::move(cfg));
}

// The peer id the other side should see after the handshake, derived from the public half of the
// identity.
PeerId IdOf(const Upgrader& u) { return PeerId::FromPublicKey(u.Identity().GetPublic()); }

using ConnResult = base::Result<std::unique_ptr<core::MuxedConn>>;

// Starts a coroutine on the runtime; the test thread waits on the future.
template <typename T>
std::future<std::optional<T>> Start(base::Runtime& rt, asio::awaitable<T> t) {
  // Yields the value wrapped in an optional, which Get unwraps after the future is ready.
  auto wrap = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return asio::co_spawn(rt.Executor(), wrap(std::move(t)), asio::use_future);
}

template <typename T>
T Get(std::future<std::optional<T>>& f) {
  // A timeout only records a failure; f.get() still blocks until the coroutine ends, and rethrows
  // if it threw.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return std::move(*f.get());
}

TEST(Upgrader, NegotiatesTheDialersFirstSharedSecurityThenCarriesStreams) {
  base::Runtime rt{2};
  auto noise = NoiseSecurity();
  auto other = std::make_shared<Renamed>();
  // Traced: with dialer {other, noise} and listener {noise}, the dialer's first choice /test-sec/1
  // is refused and /noise is agreed; when both hold both, the dialer's order wins over the
  // listener's; with no overlap both sides must fail.
  struct Case {
    std::vector<std::shared_ptr<SecurityProtocol>> dialer, listener;
    std::string want;  // "" when the upgrade must fail
  } cases[] = {
      {{other, noise}, {noise}, "/noise"},
      {{other, noise}, {noise, other}, "/test-sec/1"},
      {{noise}, {other, noise}, "/noise"},
      {{other}, {noise}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto d = Make(c.dialer), l = Make(c.listener);
    PeerId lid = IdOf(*l), did = IdOf(*d);
    // x is the dialer's end and y the listener's; the addresses given to each side mirror each
    // other, which is what the RemoteMultiaddr check relies on.
    auto [x, y] = core::MemoryPipe(rt.Executor());
    auto inF = Start(rt, l->UpgradeInbound(base::Context::Background(), std::move(y),
                                           MA("/ip4/127.0.0.1/tcp/2"), MA("/ip4/127.0.0.1/tcp/1")));
    auto outF =
        Start(rt, d->UpgradeOutbound(base::Context::Background(), std::move(x),
                                     MA("/ip4/127.0.0.1/tcp/1"), MA("/ip4/127.0.0.1/tcp/2"), &lid));
    // Both upgrades run at once on the runtime; the order in which the futures are read does not
    // matter.
    ConnResult out = Get(outF), in = Get(inF);
    // Only the dialer's error names the failed step; the listener only has to fail.
    if (c.want.empty()) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().Message().find("failed to negotiate security protocol"),
                std::string::npos)
          << out.error().Message();
      EXPECT_FALSE(in);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ((*out)->Security(), c.want);
    EXPECT_EQ((*in)->Security(), c.want);
    EXPECT_EQ((*out)->Muxer(), kYamuxId);
    EXPECT_EQ((*out)->RemotePeer(), lid);
    EXPECT_EQ((*in)->RemotePeer(), did);
    EXPECT_EQ((*in)->RemoteMultiaddr(), MA("/ip4/127.0.0.1/tcp/1"));

    const std::string msg = "over the muxed stream";
    // Coroutine lambdas stay alive until their futures are read.
    auto send = [&]() -> asio::awaitable<base::Error> {
      auto s = co_await (*out)->OpenStream(base::Context::Background());
      if (!s) co_return s.error();
      if (auto e = co_await (*s)->Write(
              std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())))
        co_return e;
      co_return co_await (*s)->CloseWrite();
    };
    // Reads until Read fails, and end-of-stream ends the loop the same way any error does, so a
    // short result shows up only as a mismatch with msg.
    auto recv = [&]() -> asio::awaitable<std::string> {
      auto r = co_await (*in)->AcceptStream();
      if (!r) co_return "accept: " + r.error().Message();
      std::string got;
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto n = co_await (*r)->Read(buf);
        if (!n) break;
        got.append(buf.begin(), buf.begin() + long(*n));
      }
      co_return got;
    };
    auto closeBoth = [&]() -> asio::awaitable<bool> {
      (void)co_await (*out)->Close();
      (void)co_await (*in)->Close();
      // Reports whether the dialer's connection counts as closed after both sides closed.
      co_return (*out)->IsClosed();
    };
    auto sendF = Start(rt, send());
    auto recvF = Start(rt, recv());
    // A default base::Error converts to false, so this checks that open, write and close-write all
    // succeeded.
    EXPECT_FALSE(Get(sendF));
    EXPECT_EQ(Get(recvF), msg);
    auto closeF = Start(rt, closeBoth());
    EXPECT_TRUE(Get(closeF));
  }
}

// The dialer names a peer id that belongs to neither side, so the listener's real identity is
// rejected; the error is reported as part of the security step.
TEST(Upgrader, DialNamingAnotherPeerFails) {
  base::Runtime rt{2};
  auto d = Make({}), l = Make({});
  PeerId someoneElse = PeerId::FromPublicKey(core::GenerateEd25519Key().value().GetPublic());
  auto [x, y] = core::MemoryPipe(rt.Executor());
  auto inF = Start(rt, l->UpgradeInbound(base::Context::Background(), std::move(y), {}, {}));
  auto outF = Start(
      rt, d->UpgradeOutbound(base::Context::Background(), std::move(x), {}, {}, &someoneElse));
  ConnResult out = Get(outF), in = Get(inF);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("failed to negotiate security protocol"), std::string::npos);
  EXPECT_FALSE(in);
}

// The raw connection under an upgrade, noting the threads that write on it
// without waiting.
class Watched final : public core::ByteStream {
 public:
  explicit Watched(std::unique_ptr<core::ByteStream> s) : s_(std::move(s)) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    return s_->Read(buf);
  }
  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override {
    return s_->Write(data);
  }
  // Only non-blocking writes are counted, under the calling thread's id; failed and zero-byte
  // writes are left out.
  base::Result<size_t> TryWrite(std::span<const uint8_t> data) override {
    auto n = s_->TryWrite(data);
    // The map is read from the test thread while runtime threads may add to it, so every access
    // takes mu.
    std::lock_guard lk(mu);
    if (n.ok() && *n > 0) tryBytes[std::this_thread::get_id()] += *n;
    return n;
  }
  asio::awaitable<base::Error> CloseWrite() override { return s_->CloseWrite(); }
  asio::awaitable<base::Error> Close() override { return s_->Close(); }
  void Reset() override { s_->Reset(); }
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }

  std::mutex mu;
  std::map<std::thread::id, size_t> tryBytes;  // bytes written without waiting, by thread

 private:
  std::unique_ptr<core::ByteStream> s_;
};

// The inline send chain through every layer of the upgrade (yamux, Noise,
// the raw connection): a stream's inline write leaves on its caller's
// thread, not through the muxer's write loop on the runtime.
TEST(Upgrader, AStreamsInlineWriteReachesTheConnectionOnTheWritersThread) {
  base::Runtime rt{2};
  auto d = Make({NoiseSecurity()}), l = Make({NoiseSecurity()});
  PeerId lid = IdOf(*l);
  auto [x, y] = core::MemoryPipe(rt.Executor());
  // Wrapping the dialer's raw end before the upgrade puts every byte that the yamux and Noise
  // layers send inline through TryWrite.
  auto watched = std::make_unique<Watched>(std::move(x));
  Watched* w = watched.get();
  auto inF = Start(rt, l->UpgradeInbound(base::Context::Background(), std::move(y), {}, {}));
  auto outF = Start(rt, d->UpgradeOutbound(base::Context::Background(), std::move(watched), {},
                                           {}, &lid));
  ConnResult out = Get(outF), in = Get(inF);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(in) << in.error().Message();
  auto open = [&]() -> asio::awaitable<base::Result<std::unique_ptr<core::MuxedStream>>> {
    co_return co_await (*out)->OpenStream(base::Context::Background());
  };
  auto sF = Start(rt, open());
  auto s = Get(sF);
  ASSERT_TRUE(s) << s.error().Message();
  // A byte source that yields 4000 bytes of 7 in all, then nothing.
  struct Once final : core::ByteSource {
    size_t left = 4000;
    size_t Fill(std::span<uint8_t> room) override {
      const size_t n = std::min(left, room.size());
      std::fill_n(room.data(), n, uint8_t{7});
      left -= n;
      return n;
    }
  } src;
  // Called from the test thread, not the runtime, so the bytes counted under this thread's id can
  // only have come down the inline path.
  auto n = (*s)->WriteInline(src);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 4000u);
  {
    std::lock_guard lk(w->mu);
    // At least, not exactly, 4000: the Noise and yamux framing add bytes to the payload.
    EXPECT_GE(w->tryBytes[std::this_thread::get_id()], 4000u) << "sent by the muxer's write loop";
  }
  auto closeBoth = [&]() -> asio::awaitable<bool> {
    (void)co_await (*out)->Close();
    (void)co_await (*in)->Close();
    co_return true;
  };
  auto closeF = Start(rt, closeBoth());
  EXPECT_TRUE(Get(closeF));
}

// Raw connections handed over by the test.
class FakeRawListener final : public RawListener {
 public:
  explicit FakeRawListener(asio::any_io_executor ex) : sig_(ex) {}
  // Queues the connection, then wakes a pending Accept.
  void Push(RawConn c) {
    {
      std::lock_guard l(mu_);
      q_.push_back(std::move(c));
    }
    sig_.Notify();
  }
  // Checks closed_ before the queue, so connections still queued are no longer handed out once
  // Close is called; after each wake-up it checks both again.
  asio::awaitable<base::Result<RawConn>> Accept() override {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (closed_) co_return core::ErrClosed;
        if (!q_.empty()) {
          RawConn c = std::move(q_.front());
          q_.pop_front();
          co_return c;
        }
      }
      co_await sig_.Wait();
    }
  }
  const Multiaddr& Addr() const override { return addr_; }
  void Close() override {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    // Closing the signal ends a pending Wait, so a blocked Accept wakes up and returns ErrClosed.
    sig_.Close();
  }

 private:
  core::AsyncSignal sig_;
  std::mutex mu_;
  std::deque<RawConn> q_;
  bool closed_ = false;
  Multiaddr addr_ = MA("/ip4/127.0.0.1/tcp/9");
};

TEST(Upgrader, ListenerBoundsHandshakesPerAddressAndCloseCutsStalledOnesShort) {
  base::Runtime rt{2};
  Config cfg;
  // One handshake per source, and an overall timeout long enough that only Close can end the
  // stalled handshake within the test.
  cfg.maxInboundUpgradesPerIP = 1;
  cfg.inboundHandshakeTimeout = std::chrono::minutes(5);
  auto l = Make({}, cfg);
  auto raw = std::make_unique<FakeRawListener>(rt.Executor());
  auto* rawp = raw.get();
  auto listener = l->WrapListener(rt.Executor(), std::move(raw));
  // Two silent peers from one address: the second is over the cap.
  auto [a1, a2] = core::MemoryPipe(rt.Executor());
  auto [b1, b2] = core::MemoryPipe(rt.Executor());
  rawp->Push({std::move(a2), {}, MA("/ip4/10.0.0.1/tcp/1000")});
  rawp->Push({std::move(b2), {}, MA("/ip4/10.0.0.1/tcp/1001")});
  // Reads until the stream fails; the error.
  auto drain = [&rt](core::ByteStream& s) {
    auto loop = [](core::ByteStream* s) -> asio::awaitable<base::Error> {
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n) co_return n.error();
      }
    };
    return Start(rt, loop(&s));
  };
  auto refusedF = drain(*b1);
  // The refused connection is reset at once rather than left waiting.
  EXPECT_EQ(Get(refusedF), core::ErrStreamReset);

  // Close does not wait for the stalled handshake's time-out, and cuts it.
  auto stalledF = drain(*a1);
  // Timed from before Close, so the bound covers the cutting of the stalled handshake.
  auto start = std::chrono::steady_clock::now();
  auto close = [](transport::Listener* l) -> asio::awaitable<bool> {
    co_await l->Close();
    co_return true;
  };
  auto closeF = Start(rt, close(listener.get()));
  EXPECT_TRUE(Get(closeF));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Get(stalledF), core::ErrStreamReset);
  // After Close, Accept reports ErrClosed instead of a connection.
  auto accF = Start(rt, listener->Accept());
  ConnResult acc = Get(accF);
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error(), core::ErrClosed);
}

TEST(Upgrader, AStalledHandshakeStepEndsAtItsOwnDeadline) {
  base::Runtime rt{2};
  Config cfg;
  cfg.inboundHandshakeTimeout = std::chrono::minutes(5);
  // The step deadline is far shorter than the overall one, so a reset within 3 seconds can only
  // come from the step deadline.
  cfg.inboundStepTimeout = std::chrono::milliseconds(200);
  auto l = Make({}, cfg);
  auto raw = std::make_unique<FakeRawListener>(rt.Executor());
  auto* rawp = raw.get();
  auto listener = l->WrapListener(rt.Executor(), std::move(raw));
  // The multistream header, then silence in the middle of the negotiation.
  auto [a1, a2] = core::MemoryPipe(rt.Executor());
  rawp->Push({std::move(a2), {}, MA("/ip4/10.0.0.1/tcp/1000")});
  auto stall = [](core::ByteStream* s) -> asio::awaitable<base::Error> {
    // A length-prefixed multistream header and then no protocol proposal, so the listener waits in
    // the middle of the security negotiation.
    std::string hello = std::string(1, '\x13') + "/multistream/1.0.0\n";
    if (auto e = co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()),
                                             hello.size())))
      co_return e;
    std::vector<uint8_t> buf(64);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) co_return n.error();
    }
  };
  auto start = std::chrono::steady_clock::now();
  auto stalledF = Start(rt, stall(a1.get()));
  EXPECT_EQ(Get(stalledF), core::ErrStreamReset);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  auto close = [](transport::Listener* l) -> asio::awaitable<bool> {
    co_await l->Close();
    co_return true;
  };
  auto closeF = Start(rt, close(listener.get()));
  EXPECT_TRUE(Get(closeF));
}

}  // namespace
}  // namespace libp2p::upgrader
