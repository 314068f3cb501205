#include "libp2p/muxer/yamux/session_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/testing.h"
#include "libp2p/core/byte_stream.h"

namespace libp2p::muxer::yamux {
namespace {

using base::testing::ErrorIs;
using base::testing::HasMessage;
using base::testing::IsOk;
using core::ErrEOF;
using core::ErrStreamReset;

struct Sent {
  Header h;
  std::vector<uint8_t> payload;
};

struct Recorder : Events {
  std::set<uint32_t> changed;
  int session_changes = 0;
  int output_ready = 0;
  void StreamChanged(uint32_t id) override { changed.insert(id); }
  void SessionChanged() override { ++session_changes; }
  void OutputReady() override { ++output_ready; }
};

class YamuxState : public ::testing::Test {
 protected:
  explicit YamuxState(Role role = Role::kServer, Config cfg = {}) : st(role, cfg, ev) {}

  base::Error Feed(Header h, std::vector<uint8_t> payload = {}) {
    if (h.type == FrameType::kData) h.length = static_cast<uint32_t>(payload.size());
    return st.OnFrame(h, payload, now);
  }
  // Decodes everything queued for the wire.
  std::vector<Sent> Out() {
    std::vector<uint8_t> buf;
    std::vector<Sent> frames;
    if (!st.TakeOutput(buf)) return frames;
    FrameReader r(buf.size());
    auto w = r.Writable();
    std::copy(buf.begin(), buf.end(), w.begin());
    r.Commit(buf.size());
    for (;;) {
      auto p = r.Next();
      EXPECT_TRUE(p.ok());
      if (!p.ok() || !*p) break;
      if ((*p)->starts) frames.push_back({(*p)->header, {}});
      frames.back().payload.insert(frames.back().payload.end(), (*p)->data.begin(),
                                   (*p)->data.end());
    }
    EXPECT_EQ(r.Buffered(), 0u);
    return frames;
  }
  uint32_t AcceptInbound(uint32_t id) {
    EXPECT_THAT(Feed({0, FrameType::kWindowUpdate, flags::kSyn, id, 0}), IsOk());
    auto acc = st.Accept();
    EXPECT_TRUE(acc.ok() && acc->has_value());
    Out();
    return **acc;
  }
  std::vector<uint8_t> ReadAll(uint32_t id) {
    std::vector<uint8_t> got(1 << 20);
    auto n = st.Read(id, got, now);
    EXPECT_TRUE(n.ok());
    got.resize(n.ok() ? *n : 0);
    return got;
  }

  Recorder ev;
  SessionState st;
  TimePoint now = TimePoint{} + std::chrono::hours(1);
};

class YamuxClientState : public YamuxState {
 protected:
  YamuxClientState() : YamuxState(Role::kClient) {}
};

TEST_F(YamuxClientState, OpenUsesOddIdsAndSendsSyn) {
  for (uint32_t want : {1u, 3u, 5u}) {
    auto id = st.Open();
    ASSERT_TRUE(id.ok() && id->has_value());
    EXPECT_EQ(**id, want);
  }
  auto out = Out();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].h, (Header{0, FrameType::kWindowUpdate, flags::kSyn, 1, 0}));
}

TEST_F(YamuxState, ServerUsesEvenIds) {
  auto id = st.Open();
  ASSERT_TRUE(id.ok() && id->has_value());
  EXPECT_EQ(**id, 2u);
}

TEST_F(YamuxState, InboundStreamIsAckedOnAcceptAndReadsDataThenEOF) {
  ASSERT_THAT(Feed({0, FrameType::kData, flags::kSyn, 1, 0}, {'h', 'i'}), IsOk());
  EXPECT_TRUE(Out().empty());  // no ACK before the application takes it
  auto acc = st.Accept();
  ASSERT_TRUE(acc.ok() && acc->has_value());
  EXPECT_EQ(**acc, 1u);
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h, (Header{0, FrameType::kWindowUpdate, flags::kAck, 1, 0}));

  ASSERT_THAT(Feed({0, FrameType::kData, flags::kFin, 1, 0}, {'!'}), IsOk());
  EXPECT_EQ(ReadAll(1), (std::vector<uint8_t>{'h', 'i', '!'}));
  uint8_t b;
  EXPECT_THAT(st.Read(1, {&b, 1}, now).error(), ErrorIs(ErrEOF));
  EXPECT_TRUE(ev.changed.count(1));
}

TEST_F(YamuxState, SendWindowLimitsWritesUntilWindowUpdate) {
  uint32_t id = AcceptInbound(1);
  std::vector<uint8_t> big(kInitialWindow + 1000, 7);
  size_t sent = 0;
  for (;;) {
    auto n = st.Write(id, std::span(big).subspan(sent));
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    sent += *n;
    Out();
  }
  EXPECT_EQ(sent, kInitialWindow);
  ASSERT_THAT(Feed({0, FrameType::kWindowUpdate, 0, id, 500}), IsOk());
  auto n = st.Write(id, std::span(big).subspan(sent));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 500u);
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h.type, FrameType::kData);
  EXPECT_EQ(out[0].payload.size(), 500u);
}

TEST_F(YamuxState, PendingOutputLimitHoldsWritersUntilTaken) {
  Config cfg;
  cfg.max_pending_output = 100;
  SessionState s(Role::kServer, cfg, ev);
  ASSERT_THAT(s.OnFrame({0, FrameType::kWindowUpdate, flags::kSyn, 1, 0}, {}, now), IsOk());
  ASSERT_TRUE(s.Accept().ok());
  std::vector<uint8_t> data(300, 1);
  auto n = s.Write(1, data);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 300u);  // one frame may overshoot; the next waits
  n = s.Write(1, data);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  ev.changed.clear();
  std::vector<uint8_t> buf;
  EXPECT_TRUE(s.TakeOutput(buf));
  EXPECT_TRUE(ev.changed.count(1));  // the blocked writer is woken
  n = s.Write(1, data);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 300u);
}

TEST_F(YamuxState, DataBeyondReceiveWindowIsProtocolError) {
  uint32_t id = AcceptInbound(1);
  std::vector<uint8_t> chunk(kInitialWindow / 4, 1);
  for (int i = 0; i < 4; ++i) ASSERT_THAT(Feed({0, FrameType::kData, 0, id, 0}, chunk), IsOk());
  EXPECT_EQ(st.ReceiveWindow(id), 0u);
  // Beyond the window: the remote broke flow control.
  EXPECT_THAT(Feed({0, FrameType::kData, 0, id, 0}, {1}), ErrorIs(ErrProtocol));
}

TEST_F(YamuxState, WindowUpdateAfterReadingHalf) {
  uint32_t id = AcceptInbound(1);
  std::vector<uint8_t> chunk(kInitialWindow / 4, 1);
  ASSERT_THAT(Feed({0, FrameType::kData, 0, id, 0}, chunk), IsOk());
  std::vector<uint8_t> buf(chunk.size());
  ASSERT_TRUE(st.Read(id, buf, now).ok());
  EXPECT_TRUE(Out().empty());  // a quarter is not worth a frame
  ASSERT_THAT(Feed({0, FrameType::kData, 0, id, 0}, chunk), IsOk());
  now += Config::kDefaultWindowGrowthPeriod;  // too slow to grow the window
  ASSERT_TRUE(st.Read(id, buf, now).ok());
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h, (Header{0, FrameType::kWindowUpdate, 0, id, kInitialWindow / 2}));
  EXPECT_EQ(st.ReceiveWindow(id), kInitialWindow);
}

TEST_F(YamuxState, WindowGrowsOnlyWhileTheReaderKeepsUp) {
  using std::chrono::milliseconds;
  std::vector<uint8_t> buf(Config::kDefaultMaxWindow);
  // A reader that drains each window soon: the window doubles up to its cap.
  uint32_t id = AcceptInbound(1);
  uint32_t window = kInitialWindow;
  for (int round = 0; round < 10; ++round) {
    std::vector<uint8_t> data(*st.ReceiveWindow(id), 2);
    ASSERT_THAT(Feed({0, FrameType::kData, 0, id, 0}, data), IsOk());
    now += milliseconds(5);
    ASSERT_TRUE(st.Read(id, buf, now).ok());
    auto out = Out();
    ASSERT_EQ(out.size(), 1u);
    window = std::min<uint32_t>(window * 2, Config::kDefaultMaxWindow);
    EXPECT_EQ(out[0].h.length, window) << "round " << round;
  }
  EXPECT_EQ(window, Config::kDefaultMaxWindow);

  // A reader that takes a window only after the growth period: credited,
  // not grown, even in small reads that leave the rest for later.
  uint32_t slow = AcceptInbound(3);
  std::vector<uint8_t> data(kInitialWindow, 2);
  ASSERT_THAT(Feed({0, FrameType::kData, 0, slow, 0}, data), IsOk());
  now += milliseconds(1500);
  std::vector<uint8_t> part(kInitialWindow / 2 + 1);
  ASSERT_TRUE(st.Read(slow, part, now).ok());
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h.length, part.size());
  EXPECT_EQ(*st.ReceiveWindow(slow) + (kInitialWindow - part.size()), kInitialWindow);
}

// Window growth follows our reader and our clock alone: a remote that
// answers our pings late (a round-trip time of seconds) gets the windows it
// would get answering at once, or not at all.
TEST_F(YamuxState, PingAnswersDoNotChangeWindowGrowth) {
  using std::chrono::milliseconds;
  const std::optional<milliseconds> pongs[] = {std::nullopt, milliseconds(1), milliseconds(2000)};
  // Each round the remote fills the window and the reader drains it `wait` later.
  for (milliseconds wait : {milliseconds(5), milliseconds(1500)}) {
    std::vector<std::vector<uint32_t>> updates;
    for (const auto& pong : pongs) {
      Recorder rec;
      SessionState s(Role::kServer, Config{}, rec);
      TimePoint t = now;
      std::vector<uint8_t> wire;
      if (pong) {
        uint32_t opaque = s.StartPing(t);
        t += *pong;
        ASSERT_THAT(s.OnFrame({0, FrameType::kPing, flags::kAck, 0, opaque}, {}, t), IsOk());
      }
      ASSERT_THAT(s.OnFrame({0, FrameType::kWindowUpdate, flags::kSyn, 1, 0}, {}, t), IsOk());
      ASSERT_TRUE(s.Accept().ok());
      std::vector<uint8_t> buf(Config::kDefaultMaxWindow);
      std::vector<uint32_t> windows;
      for (int round = 0; round < 6; ++round) {
        std::vector<uint8_t> data(*s.ReceiveWindow(1), 3);
        ASSERT_THAT(
            s.OnFrame({0, FrameType::kData, 0, 1, static_cast<uint32_t>(data.size())}, data, t),
            IsOk());
        t += wait;
        ASSERT_TRUE(s.Read(1, buf, t).ok());
        windows.push_back(*s.ReceiveWindow(1));
      }
      updates.push_back(windows);
    }
    for (size_t i = 1; i < updates.size(); ++i)
      EXPECT_EQ(updates[i], updates[0])
          << "pong " << i << ", reads " << wait.count() << " ms apart";
    EXPECT_EQ(updates[0].back(), wait < Config::kDefaultWindowGrowthPeriod
                                     ? kInitialWindow << updates[0].size()
                                     : kInitialWindow)
        << "reads " << wait.count() << " ms apart";
  }
}

// Streams the application accepts and never reads (ping streams of a remote
// that sends and never reads the echo): the connection holds at most its
// receive budget of unread bytes; a stream whose data finds it spent is
// reset, and streams that end make room again.
TEST_F(YamuxState, UnreadStreamsStayWithinTheConnectionWindow) {
  constexpr uint32_t kStreams = 800;
  const size_t fits = Config::kDefaultConnectionWindow / kInitialWindow;
  std::vector<uint8_t> data(kInitialWindow, 4);
  std::vector<uint32_t> held;
  std::set<uint32_t> reset;
  auto open = [&](uint32_t id) {
    ASSERT_THAT(Feed({0, FrameType::kData, flags::kSyn, id, 0}, data), IsOk());
    auto acc = st.Accept();
    ASSERT_TRUE(acc.ok() && acc->has_value());
    for (const auto& f : Out())
      if (f.h.flags & flags::kRst) reset.insert(f.h.stream_id);
    std::vector<uint8_t> probe(1);
    if (!reset.count(id)) {
      held.push_back(id);
    } else {
      EXPECT_THAT(st.Read(id, probe, now).error(), ErrorIs(ErrStreamReset));
    }
  };
  for (uint32_t i = 0; i < kStreams; ++i) open(2 * i + 1);
  EXPECT_EQ(held.size(), fits);
  EXPECT_EQ(reset.size(), kStreams - fits);
  EXPECT_EQ(st.Unread(), fits * kInitialWindow);
  // Streams that end make room for as many new ones.
  for (int i = 0; i < 3; ++i) {
    st.Reset(held.back());
    st.Release(held.back());
    held.pop_back();
  }
  Out();
  reset.clear();
  for (uint32_t i = kStreams; i < kStreams + 4; ++i) open(2 * i + 1);
  EXPECT_EQ(held.size(), fits);
  EXPECT_EQ(reset.size(), 1u);
  EXPECT_EQ(st.Unread(), Config::kDefaultConnectionWindow);
  // A stream whose reader waits still takes its data: nothing is held.
  uint32_t prompt = 2 * (kStreams + 10) + 1;
  ASSERT_THAT(Feed({0, FrameType::kWindowUpdate, flags::kSyn, prompt, 0}), IsOk());
  ASSERT_TRUE(st.Accept().ok());
  std::vector<uint8_t> into(kInitialWindow);
  ASSERT_THAT(st.Read(prompt, into, now), IsOk());
  st.PostRead(prompt, into);
  ASSERT_THAT(Feed({0, FrameType::kData, 0, prompt, 0}, data), IsOk());
  EXPECT_EQ(st.TakePosted(prompt, now), kInitialWindow);
  EXPECT_EQ(st.Unread(), Config::kDefaultConnectionWindow);
  // One whose reader waits with a small buffer (a ping handler's 32 bytes)
  // would leave the rest held: it gives way.
  uint32_t small = prompt + 2;
  ASSERT_THAT(Feed({0, FrameType::kWindowUpdate, flags::kSyn, small, 0}), IsOk());
  ASSERT_TRUE(st.Accept().ok());
  std::vector<uint8_t> ping(32);
  st.PostRead(small, ping);
  ASSERT_THAT(Feed({0, FrameType::kData, 0, small, 0}, data), IsOk());
  EXPECT_EQ(st.TakePosted(small, now), 0u);
  EXPECT_THAT(st.Read(small, ping, now).error(), ErrorIs(ErrStreamReset));
  EXPECT_EQ(st.Unread(), Config::kDefaultConnectionWindow);
}

// A remote floods many streams whose readers keep up for a while (their
// windows grow, the more so with pings answered late), then pause (a full
// queue behind them): what it can make us hold stays within the
// connection's window.
TEST_F(YamuxState, FloodedStreamsWhoseReadersPauseHoldAtMostTheConnectionWindow) {
  constexpr uint32_t kStreams = 64;
  uint32_t opaque = st.StartPing(now);
  now += std::chrono::seconds(2);
  ASSERT_THAT(Feed({0, FrameType::kPing, flags::kAck, 0, opaque}), IsOk());
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < kStreams; ++i) ids.push_back(AcceptInbound(2 * i + 1));
  std::vector<uint8_t> buf(Config::kDefaultMaxWindow);
  for (int round = 0; round < 8; ++round) {
    for (uint32_t id : ids) {
      std::vector<uint8_t> data(*st.ReceiveWindow(id), 5);
      ASSERT_THAT(Feed({0, FrameType::kData, 0, id, 0}, data), IsOk());
      now += std::chrono::milliseconds(1);
      ASSERT_TRUE(st.Read(id, buf, now).ok());
    }
    Out();
  }
  // The readers pause; the remote fills every window it was given.
  for (uint32_t id : ids) {
    std::vector<uint8_t> data(*st.ReceiveWindow(id), 6);
    ASSERT_THAT(Feed({0, FrameType::kData, 0, id, 0}, data), IsOk());
  }
  EXPECT_LE(st.Unread(), Config::kDefaultConnectionWindow);
  EXPECT_LE(st.ReceiveWindows(), Config::kDefaultConnectionWindow);
  // The windows did grow while the readers kept up, within the part left
  // beside the room kept for new streams, and that room is still there.
  EXPECT_GT(st.Unread(), kStreams * kInitialWindow);
  EXPECT_TRUE(st.RoomForInbound());
}

// Beside streams that hold their whole initial window unread, a stream
// whose reader keeps up still grows its window to the cap: per window
// update it moves as many bytes as it would alone.
TEST_F(YamuxState, APromptStreamGrowsBesideUnreadOnes) {
  std::vector<uint8_t> full(kInitialWindow, 7);
  for (uint32_t i = 0; i < 32; ++i) {
    uint32_t id = AcceptInbound(2 * i + 1);
    ASSERT_THAT(Feed({0, FrameType::kData, 0, id, 0}, full), IsOk());
  }
  uint32_t prompt = AcceptInbound(101);
  std::vector<uint8_t> buf(Config::kDefaultMaxWindow);
  size_t moved = 0;
  int updates = 0;
  while (*st.ReceiveWindow(prompt) < Config::kDefaultMaxWindow && updates < 20) {
    std::vector<uint8_t> data(*st.ReceiveWindow(prompt), 8);
    ASSERT_THAT(Feed({0, FrameType::kData, 0, prompt, 0}, data), IsOk());
    moved += data.size();
    now += std::chrono::milliseconds(2);
    ASSERT_TRUE(st.Read(prompt, buf, now).ok());
    ++updates;
    Out();
  }
  EXPECT_EQ(*st.ReceiveWindow(prompt), Config::kDefaultMaxWindow);
  // 256 KiB, 512 KiB, ... 8 MiB: the same six doublings as on an idle connection.
  EXPECT_EQ(updates, 6);
  EXPECT_EQ(moved, size_t{Config::kDefaultMaxWindow} - kInitialWindow);
}

TEST_F(YamuxState, ProtocolViolationsEndTheSessionWithGoAway) {
  struct Case {
    const char* name;
    std::vector<std::pair<Header, std::vector<uint8_t>>> frames;
  } cases[] = {
      {"duplicate SYN",
       {{{0, FrameType::kWindowUpdate, flags::kSyn, 1, 0}, {}},
        {{0, FrameType::kWindowUpdate, flags::kSyn, 1, 0}, {}}}},
      {"our parity", {{{0, FrameType::kWindowUpdate, flags::kSyn, 2, 0}, {}}}},
      {"stream zero", {{{0, FrameType::kData, 0, 0, 0}, {1}}}},
      {"window overflow",
       {{{0, FrameType::kWindowUpdate, flags::kSyn, 1, 0}, {}},
        {{0, FrameType::kWindowUpdate, 0, 1, 0xffffffff}, {}}}},
      {"data beyond window",
       {{{0, FrameType::kData, flags::kSyn, 1, 0}, std::vector<uint8_t>(kInitialWindow + 1)}}},
  };
  for (auto& c : cases) {
    Recorder rec;
    SessionState s(Role::kServer, Config{}, rec);
    base::Error err;
    for (auto& [h, p] : c.frames) {
      Header hh = h;
      if (hh.type == FrameType::kData) hh.length = static_cast<uint32_t>(p.size());
      err = s.OnFrame(hh, p, now);
      if (err) break;
    }
    EXPECT_THAT(err, ErrorIs(ErrProtocol)) << c.name;
    EXPECT_TRUE(s.IsShutdown()) << c.name;
    std::vector<uint8_t> buf;
    ASSERT_TRUE(s.TakeOutput(buf)) << c.name;
    ASSERT_GE(buf.size(), kHeaderSize);
    auto last = DecodeHeader(
        std::span<const uint8_t, kHeaderSize>(buf.data() + buf.size() - kHeaderSize, kHeaderSize));
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(*last, (Header{0, FrameType::kGoAway, 0, 0, 1})) << c.name;
    EXPECT_THAT(s.Open().error(), ErrorIs(ErrProtocol)) << c.name;
  }
}

TEST_F(YamuxState, AcceptBacklogResetsStreamsBeyondIt) {
  for (uint32_t i = 0; i < Config::kDefaultAcceptBacklog; ++i) {
    ASSERT_THAT(Feed({0, FrameType::kWindowUpdate, flags::kSyn, 2 * i + 1, 0}), IsOk());
  }
  EXPECT_TRUE(Out().empty());
  uint32_t extra = 2 * Config::kDefaultAcceptBacklog + 1;
  ASSERT_THAT(Feed({0, FrameType::kData, flags::kSyn, extra, 0}, {1, 2, 3}), IsOk());
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h, (Header{0, FrameType::kWindowUpdate, flags::kRst, extra, 0}));
  EXPECT_EQ(st.AcceptQueueSize(), Config::kDefaultAcceptBacklog);
  // Accepting one makes room again.
  ASSERT_TRUE(st.Accept().ok());
  ASSERT_THAT(Feed({0, FrameType::kWindowUpdate, flags::kSyn, extra + 2, 0}), IsOk());
  EXPECT_EQ(st.AcceptQueueSize(), Config::kDefaultAcceptBacklog);
}

TEST_F(YamuxClientState, AckBacklogHoldsOpenUntilAcked) {
  for (size_t i = 0; i < Config::kDefaultMaxAckBacklog; ++i) {
    auto id = st.Open();
    ASSERT_TRUE(id.ok() && id->has_value());
  }
  auto blocked = st.Open();
  ASSERT_TRUE(blocked.ok());
  EXPECT_FALSE(blocked->has_value());
  ASSERT_THAT(Feed({0, FrameType::kWindowUpdate, flags::kAck, 1, 0}), IsOk());
  auto id = st.Open();
  ASSERT_TRUE(id.ok() && id->has_value());
  // A reset unacknowledged stream also frees its place.
  ASSERT_THAT(Feed({0, FrameType::kWindowUpdate, flags::kRst, 3, 0}), IsOk());
  st.Release(3);
  id = st.Open();
  ASSERT_TRUE(id.ok() && id->has_value());
}

TEST_F(YamuxState, PingIsAnsweredOnceEvenWhenFlooded) {
  for (uint32_t v = 1; v <= 1000; ++v)
    ASSERT_THAT(Feed({0, FrameType::kPing, flags::kSyn, 0, v}), IsOk());
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h, (Header{0, FrameType::kPing, flags::kAck, 0, 1000}));
}

TEST_F(YamuxState, PingMeasuresRoundTrip) {
  uint32_t p = st.StartPing(now);
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h, (Header{0, FrameType::kPing, flags::kSyn, 0, p}));
  EXPECT_FALSE(st.PingResult(p));
  ASSERT_THAT(Feed({0, FrameType::kPing, flags::kAck, 0, p + 7}), IsOk());  // not ours
  EXPECT_FALSE(st.PingResult(p));
  now += std::chrono::microseconds(1500);
  ASSERT_THAT(Feed({0, FrameType::kPing, flags::kAck, 0, p}), IsOk());
  EXPECT_EQ(st.PingResult(p), std::chrono::microseconds(1500));
}

TEST_F(YamuxState, RemoteGoAwayStopsNewStreamsOnly) {
  uint32_t id = AcceptInbound(1);
  ASSERT_THAT(Feed({0, FrameType::kGoAway, 0, 0, 0}), IsOk());
  EXPECT_THAT(st.Open().error(), ErrorIs(ErrRemoteGoAway));
  ASSERT_THAT(Feed({0, FrameType::kData, 0, id, 0}, {5}), IsOk());
  EXPECT_EQ(ReadAll(id), std::vector<uint8_t>{5});
  auto n = st.Write(id, std::vector<uint8_t>{6});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  ASSERT_THAT(Feed({0, FrameType::kWindowUpdate, flags::kSyn, 3, 0}), IsOk());
  auto out = Out();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].h, (Header{0, FrameType::kWindowUpdate, flags::kRst, 3, 0}));
  // An error code in the Go Away ends the session.
  EXPECT_THAT(Feed({0, FrameType::kGoAway, 0, 0, 1}), ErrorIs(ErrRemoteProtocol));
  EXPECT_TRUE(st.IsShutdown());
}

TEST_F(YamuxState, ResetDropsBufferedDataBothWays) {
  uint32_t a = AcceptInbound(1);
  uint32_t b = AcceptInbound(3);
  ASSERT_THAT(Feed({0, FrameType::kData, 0, a, 0}, {1, 2}), IsOk());
  ASSERT_THAT(Feed({0, FrameType::kWindowUpdate, flags::kRst, a, 0}), IsOk());
  uint8_t buf[4];
  EXPECT_THAT(st.Read(a, buf, now).error(), ErrorIs(ErrStreamReset));
  EXPECT_THAT(st.Write(a, std::vector<uint8_t>{1}).error(), ErrorIs(ErrStreamReset));
  EXPECT_TRUE(Out().empty());  // a remote reset is not answered

  st.Reset(b);
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h, (Header{0, FrameType::kWindowUpdate, flags::kRst, b, 0}));
  EXPECT_THAT(st.Read(b, buf, now).error(), ErrorIs(ErrStreamReset));
  st.Release(a);
  st.Release(b);
  EXPECT_EQ(st.NumStreams(), 0u);
}

TEST_F(YamuxState, HalfCloseBothWaysErasesOnlyAfterRelease) {
  uint32_t id = AcceptInbound(1);
  ASSERT_THAT(st.CloseWrite(id), IsOk());
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h, (Header{0, FrameType::kWindowUpdate, flags::kFin, id, 0}));
  EXPECT_THAT(st.Write(id, std::vector<uint8_t>{1}).error(), ErrorIs(core::ErrClosed));
  // The other direction still flows.
  ASSERT_THAT(Feed({0, FrameType::kData, flags::kFin, id, 0}, {9}), IsOk());
  EXPECT_EQ(st.NumStreams(), 1u);
  EXPECT_EQ(ReadAll(id), std::vector<uint8_t>{9});
  st.Release(id);
  EXPECT_EQ(st.NumStreams(), 0u);
  EXPECT_TRUE(Out().empty());  // a clean close needs no reset
}

TEST_F(YamuxState, ReleasingAnOpenStreamResetsIt) {
  uint32_t id = AcceptInbound(1);
  st.Release(id);
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h, (Header{0, FrameType::kWindowUpdate, flags::kRst, id, 0}));
  EXPECT_EQ(st.NumStreams(), 0u);
  // Late frames for the gone stream are ignored.
  EXPECT_THAT(Feed({0, FrameType::kData, 0, id, 0}, {1}), IsOk());
}

TEST_F(YamuxState, ClosedReadSideCreditsDataItDrops) {
  uint32_t id = AcceptInbound(1);
  ASSERT_THAT(st.CloseWrite(id), IsOk());
  st.Release(id);  // closed for writing: waits for the remote's FIN
  Out();
  std::vector<uint8_t> data(kInitialWindow, 1);
  ASSERT_THAT(Feed({0, FrameType::kData, 0, id, 0}, data), IsOk());
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h, (Header{0, FrameType::kWindowUpdate, 0, id, kInitialWindow}));
  ASSERT_THAT(Feed({0, FrameType::kWindowUpdate, flags::kFin, id, 0}), IsOk());
  EXPECT_EQ(st.NumStreams(), 0u);
}

TEST_F(YamuxState, ShutdownFailsStreamsButKeepsFinishedData) {
  uint32_t a = AcceptInbound(1);
  uint32_t b = AcceptInbound(3);
  ASSERT_THAT(Feed({0, FrameType::kData, flags::kFin, a, 0}, {4, 2}), IsOk());
  ASSERT_THAT(Feed({0, FrameType::kData, 0, b, 0}, {7}), IsOk());
  st.Shutdown(base::New("connection lost"));
  EXPECT_EQ(ReadAll(a), (std::vector<uint8_t>{4, 2}));
  uint8_t buf[4];
  EXPECT_THAT(st.Read(a, buf, now).error(), ErrorIs(ErrEOF));
  EXPECT_THAT(st.Read(b, buf, now).error(), ErrorIs(ErrSessionShutdown));
  EXPECT_THAT(st.Write(a, std::vector<uint8_t>{1}).error(), ErrorIs(ErrSessionShutdown));
  EXPECT_THAT(st.Open().error(), HasMessage("connection lost"));
  EXPECT_FALSE(st.HasOutput());
}

TEST_F(YamuxState, PayloadGoesStraightIntoAWaitingReadersBuffer) {
  uint32_t id = AcceptInbound(1);
  std::vector<uint8_t> buf(8, 0);
  ASSERT_EQ(*st.Read(id, buf, now), 0u);
  st.PostRead(id, buf);
  // Two frames: the first five bytes and three of the next land in the
  // reader's buffer before it runs again; the rest waits in order.
  ASSERT_THAT(Feed({0, FrameType::kData, 0, id, 0}, {1, 2, 3, 4, 5}), IsOk());
  ASSERT_THAT(Feed({0, FrameType::kData, flags::kFin, id, 0}, {6, 7, 8, 9, 10}), IsOk());
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(st.TakePosted(id, now), 8u);
  EXPECT_EQ(ReadAll(id), (std::vector<uint8_t>{9, 10}));
  EXPECT_THAT(st.Read(id, buf, now).error(), ErrorIs(ErrEOF));

  // Delivered bytes still hold the window until the reader takes them: the
  // remote cannot send past it by filling a reader's buffer.
  uint32_t id2 = AcceptInbound(3);
  std::vector<uint8_t> big(kInitialWindow);
  st.PostRead(id2, big);
  ASSERT_THAT(Feed({0, FrameType::kData, 0, id2, 0}, std::vector<uint8_t>(kInitialWindow, 7)),
              IsOk());
  EXPECT_EQ(st.ReceiveWindow(id2), 0u);
  EXPECT_TRUE(Out().empty());
  EXPECT_THAT(Feed({0, FrameType::kData, 0, id2, 0}, {1}), ErrorIs(ErrProtocol));
}

TEST_F(YamuxState, AWaitingReadersBufferIsLeftAloneOnceTheStreamEnds) {
  // Delivered bytes of a stream that is then reset or closed for reading
  // are dropped like buffered ones, and nothing more is written into the
  // reader's buffer.
  enum class End { kLocalReset, kRemoteReset, kCloseRead };
  struct Case {
    const char* name;
    End end;
    base::Error want;  // from the Read after the post
  } cases[] = {
      {"local reset", End::kLocalReset, ErrStreamReset},
      {"remote reset", End::kRemoteReset, ErrStreamReset},
      {"closed for reading", End::kCloseRead, core::ErrClosed},
  };
  uint32_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t id = AcceptInbound(next);
    next += 2;
    std::vector<uint8_t> buf(8, 0xee);
    st.PostRead(id, buf);
    ASSERT_THAT(Feed({0, FrameType::kData, 0, id, 0}, {1, 2}), IsOk());
    switch (c.end) {
      case End::kLocalReset:
        st.Reset(id);
        break;
      case End::kRemoteReset:
        ASSERT_THAT(Feed({0, FrameType::kWindowUpdate, flags::kRst, id, 0}), IsOk());
        break;
      case End::kCloseRead:
        st.CloseRead(id);
        break;
    }
    ASSERT_THAT(Feed({0, FrameType::kData, 0, id, 0}, {3, 4}), IsOk());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 2, buf.end()), std::vector<uint8_t>(6, 0xee));
    EXPECT_EQ(st.TakePosted(id, now), 0u);
    EXPECT_THAT(st.Read(id, buf, now).error(), ErrorIs(c.want));
  }

  // The session's end keeps the bytes of a stream the remote had finished,
  // as it keeps buffered ones, and fails the others.
  uint32_t done = AcceptInbound(next);
  uint32_t open = AcceptInbound(next + 2);
  std::vector<uint8_t> done_buf(8), open_buf(8);
  st.PostRead(done, done_buf);
  st.PostRead(open, open_buf);
  ASSERT_THAT(Feed({0, FrameType::kData, flags::kFin, done, 0}, {5, 6}), IsOk());
  ASSERT_THAT(Feed({0, FrameType::kData, 0, open, 0}, {7}), IsOk());
  st.Shutdown(base::New("connection lost"));
  EXPECT_EQ(st.TakePosted(done, now), 2u);
  EXPECT_EQ(done_buf[0], 5);
  EXPECT_THAT(st.Read(done, done_buf, now).error(), ErrorIs(ErrEOF));
  EXPECT_EQ(st.TakePosted(open, now), 0u);
  EXPECT_THAT(st.Read(open, open_buf, now).error(), ErrorIs(ErrSessionShutdown));
}

}  // namespace
}  // namespace libp2p::muxer::yamux
