// Per-peer state: the stream pool under the packet protocol (the connect
// through the provider service and the relay-retiring loop are in
// peer_loops.cpp).
//
// Wire format on every stream, both directions: a sequence of messages, each
// the body length as an unsigned varint followed by the body, one IP packet.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "libp2p/core/async_signal.h"
#include "libp2p/core/msgio.h"
#include "libp2p/core/varint.h"
#include "nexmesh2/daemon/daemon_impl.h"
#include "nexmesh2/pkgs/util/util.h"
#include "nexmesh2/protocol/ip.h"

namespace nexmesh2::daemon {

namespace host = libp2p::host;

std::string PacketText(std::span<const uint8_t> b);

namespace {

// What a stream's reader and writer report to its worker.
struct WorkerState {
  explicit WorkerState(asio::any_io_executor ex) : sig(std::move(ex)) {}
  void Fail(base::Error e) {
    {
      std::lock_guard lk(mu);
      if (errs.size() < 2) errs.push_back(std::move(e));
    }
    sig.Notify();
  }
  void Ended(std::atomic<bool>& flag) {
    flag.store(true);
    sig.Notify();
  }
  bool Failed() {
    std::lock_guard lk(mu);
    return !errs.empty();
  }
  libp2p::core::AsyncSignal sig;
  std::mutex mu;
  std::vector<base::Error> errs;
  std::atomic<bool> readerDone{false};
  std::atomic<bool> writerDone{false};
};

std::string StreamKey(const host::Stream& s) {
  return fmt::format("{}-{}", s.GetConn().Id(), s.Id());
}

}  // namespace

Peer::Peer(Daemon& d, PeerId id)
    : ctx(d.ctx),
      d(d),
      id(std::move(id)),
      log(mlog::New(ShortPeerName(this->id.ToString()))),
      str2tun(*d.writeToDevChan),
      sources(d.sourcesOf(this->id.ToString())) {}

Peer::~Peer() = default;

void Peer::DroppedSpoofed(const Addr& src, const Addr& dst) {
  const uint64_t n = spoofed.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t now =
      std::chrono::duration_cast<base::Duration>(d.clock->Now().time_since_epoch()).count();
  int64_t next = nextSpoofWarn.load(std::memory_order_relaxed);
  if (now < next) return;
  const int64_t after =
      now + std::chrono::duration_cast<base::Duration>(kSpoofWarnInterval).count();
  if (!nextSpoofWarn.compare_exchange_strong(next, after)) return;  // another reader warns
  const uint64_t since = n - spoofWarned.exchange(n);
  log.Warnf(
      "drop packet from {} to {}, because its source is neither an address of {} nor in a "
      "prefix it routes ({} such packets dropped since the last warning)",
      src.String(), dst.String(), id.ToString(), since);
}

void Peer::WriteSignal() {
  if (ctx.Done()) return;
  backgroundOnce.Do([&] {
    d.startPeerLoops();
    ticking.store(true);
  });
  // The steady state of a busy peer: connected, streams in place.
  if (lastCreateStreamState.load() && streamNum.load() > targetStreamNum) return;
  if (requesting.exchange(true)) return;
  d.spawnTask(shared_from_this(), streamRequest());
}

namespace {

asio::awaitable<void> ReadLoop(Peer* self, Daemon* d, mlog::Logger log, std::string idText,
                               PacketChan* str2tun, std::shared_ptr<host::Stream> s,
                               base::Context sctx, std::shared_ptr<WorkerState> st,
                               pkgs::xpool::BufferPool* bufferPool,
                               std::function<PayloadPtr()> getPayload,
                               std::function<void(PayloadPtr)> release) {
  (void)d;
  // Reads of a whole muxer frame at a time.
  libp2p::core::MsgReader reader(*s, kMaxMessageSize, kWriteBatchBytes);
  asio::steady_timer wait(s->GetExecutor());
  while (true) {
    auto m = co_await reader.ReadMsg();
    if (!m.ok()) {
      log.Errorf("read msg from {} error: {}", idText, m.error().Message());
      st->Fail(m.error());
      co_return;
    }
    PayloadPtr p = getPayload();
    p->Data = bufferPool->Get(m->size() + kHeadroom);
    if (!m->empty()) std::memcpy(p->Data.data() + kHeadroom, m->data(), m->size());
    auto ip = protocol::ParseIP(*m);
    if (!ip.ok()) {
      log.Warnf("drop packet from stream, because {}", ip.error().Message());
      log.Warnf("invalid packet: {}", PacketText(*m));
      release(std::move(p));
      continue;
    }
    p->Src = Addr();
    p->Dst = (*ip)->Dst();
    const Addr src = (*ip)->Src();
    protocol::ReleaseIP(*ip);
    // Only what the peer may send from reaches the TUN device: no member
    // speaks for another member, a routed LAN or anyone outside.
    if (!self->MaySendFrom(src)) {
      self->DroppedSpoofed(src, p->Dst);
      release(std::move(p));
      continue;
    }
    // A full TUN queue holds this stream back rather than dropping.
    while (!str2tun->TryPutOrKeep(p)) {
      if (sctx.Done()) {
        release(std::move(p));
        co_return;
      }
      wait.expires_after(kRoomPollInterval);
      boost::system::error_code ec;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

// The receive side of the inline chain: the packets of a stream, taken on
// the thread that read and decrypted them, each copied once from the frame
// into its pooled buffer and queued for the TUN writer. A full TUN queue
// pauses it (the stream then holds back, as a reader that stopped reading).
class PacketSink final : public libp2p::core::ByteSink {
 public:
  PacketSink(Peer& peer, Daemon& d, mlog::Logger log, PacketChan* str2tun)
      : peer_(peer), d_(d), log_(std::move(log)), str2tun_(str2tun) {}
  ~PacketSink() override { ReleaseAll(); }

  Taken Deliver(std::span<const uint8_t> data) override {
    size_t n = 0;
    while (n < data.size() && !held_ && !err_) {
      if (!cur_) {
        // The varint length, possibly split across deliveries.
        const uint8_t b = data[n++];
        len_ |= uint64_t(b & 0x7f) << shift_;
        shift_ += 7;
        if (b & 0x80) {
          if (shift_ >= 7 * libp2p::core::kMaxUvarintLen) err_ = libp2p::core::ErrVarintOverflow;
          continue;
        }
        if (b == 0 && shift_ > 7) {
          err_ = libp2p::core::ErrVarintNotMinimal;
          break;
        }
        if (len_ > kMaxMessageSize) {
          err_ = libp2p::core::ErrMessageTooLarge;
          break;
        }
        cur_ = d_.getPayload();
        cur_->Data = d_.Buffers().Get(size_t(len_) + kHeadroom);
        want_ = size_t(len_);
        got_ = 0;
        len_ = 0;
        shift_ = 0;
      }
      const size_t take = std::min(want_ - got_, data.size() - n);
      if (take) std::memcpy(cur_->Data.data() + kHeadroom + got_, data.data() + n, take);
      got_ += take;
      n += take;
      if (got_ == want_) Finish();
    }
    return Taken{n, held_ != nullptr || bool(err_)};
  }

  base::Error Err() const { return err_; }
  // The packet the full queue refused, queued now if there is room.
  bool PutHeld() { return !held_ || str2tun_->TryPutOrKeep(held_); }
  void ReleaseAll() {
    if (cur_) d_.releasePayload(std::move(cur_));
    if (held_) d_.releasePayload(std::move(held_));
  }

 private:
  void Finish() {
    PayloadPtr p = std::move(cur_);
    const std::span<const uint8_t> m(p->Data.data() + kHeadroom, want_);
    auto ip = protocol::ParseIP(m);
    if (!ip.ok()) {
      log_.Warnf("drop packet from stream, because {}", ip.error().Message());
      log_.Warnf("invalid packet: {}", PacketText(m));
      d_.releasePayload(std::move(p));
      return;
    }
    p->Src = Addr();
    p->Dst = (*ip)->Dst();
    const Addr src = (*ip)->Src();
    protocol::ReleaseIP(*ip);
    // Only what the peer may send from reaches the TUN device.
    if (!peer_.MaySendFrom(src)) {
      peer_.DroppedSpoofed(src, p->Dst);
      d_.releasePayload(std::move(p));
      return;
    }
    if (!str2tun_->TryPutOrKeep(p)) held_ = std::move(p);
  }

  Peer& peer_;
  Daemon& d_;
  mlog::Logger log_;
  PacketChan* str2tun_;
  PayloadPtr cur_;   // the packet being filled
  PayloadPtr held_;  // a whole packet the TUN queue had no room for
  size_t want_ = 0, got_ = 0;
  uint64_t len_ = 0;
  unsigned shift_ = 0;
  base::Error err_;
};

asio::awaitable<void> InlineReadLoop(mlog::Logger log, std::string idText,
                                     std::shared_ptr<PacketSink> sink,
                                     std::shared_ptr<host::Stream> s, base::Context sctx,
                                     std::shared_ptr<WorkerState> st) {
  asio::steady_timer wait(s->GetExecutor());
  for (;;) {
    base::Error err = co_await s->ReadInline(sink);
    if (!err) err = sink->Err();
    if (err) {
      log.Errorf("read msg from {} error: {}", idText, err.Message());
      st->Fail(err);
      break;
    }
    // Paused: a full TUN queue holds this stream back rather than dropping.
    while (!sink->PutHeld() && !sctx.Done()) {
      wait.expires_after(kRoomPollInterval);
      boost::system::error_code ec;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (sctx.Done()) break;
  }
  sink->ReleaseAll();
}

}  // namespace

uint32_t FlowHash(std::span<const uint8_t> p) {
  // FNV-1a over the flow's fields, then a final mix so that the low bits
  // (which pick the stream) depend on all of them.
  uint32_t h = 2166136261u;
  auto mix = [&](const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  };
  auto ported = [](uint8_t proto) { return proto == 6 || proto == 17 || proto == 132; };
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    mix(&p[9], 1);
    mix(&p[12], 8);
    const size_t ihl = (p[0] & 0x0f) * 4u;
    const bool fragment = (p[6] & 0x3f) != 0 || p[7] != 0;  // MF or an offset
    if (!fragment && ported(p[9]) && ihl >= 20 && p.size() >= ihl + 4) mix(&p[ihl], 4);
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    mix(&p[6], 1);
    mix(&p[8], 32);
    // Extension headers are not walked: such packets hash by addresses.
    if (ported(p[6]) && p.size() >= 44) mix(&p[40], 4);
  } else {
    mix(p.data(), std::min<size_t>(p.size(), 20));
  }
  h ^= h >> 16;
  h *= 0x45d9f3bu;
  h ^= h >> 16;
  return h;
}

void Peer::addLane(std::shared_ptr<Lane> l) {
  {
    std::lock_guard lk(lanesMu);
    l->id = nextLaneId++;
    lanes.push_back(std::move(l));
  }
  Kick();  // packets may have waited for a first stream
}

void Peer::removeLane(const std::shared_ptr<Lane>& l) {
  {
    std::lock_guard lk(lanesMu);
    std::erase(lanes, l);
    retired.push_back(l);
  }
  Kick();  // hands on what the stream did not get to write
}

void Peer::Kick() {
  if (pumpReq.fetch_add(1, std::memory_order_acq_rel) != 0) return;  // the running pass serves us
  uint32_t served = 1;
  for (;;) {
    drain();
    uint32_t left = pumpReq.fetch_sub(served, std::memory_order_acq_rel) - served;
    if (left == 0) return;
    served = left;
  }
}

void Peer::drain() {
  std::array<std::shared_ptr<Lane>, kMaxLanes> ls;
  size_t n = 0;
  std::vector<std::shared_ptr<Lane>> ended;
  {
    std::lock_guard lk(lanesMu);
    for (const auto& l : lanes) {
      if (n == ls.size()) break;
      ls[n++] = l;
    }
    ended.swap(retired);
  }
  uint32_t filled = 0;  // lanes that got packets, each woken once below
  // A flow stays on the stream it started on while that stream lives, even
  // as streams come and go: moving it would let its packets overtake each
  // other across streams. Behind a full share it waits in that stream's
  // backlog, so that it holds back nothing of the other streams' flows.
  auto place = [&](PayloadPtr p) {
    const uint32_t h = FlowHash(p->Data.span());
    uint64_t& owner = bucketLane[h % kFlowBuckets];
    size_t i = 0;
    while (i < n && ls[i]->id != owner) i++;
    if (i == n) {
      i = LaneFor(h, n);
      owner = ls[i]->id;
    }
    Lane& l = *ls[i];
    if (l.backlog.empty() && l.q.TryPutOrKeep(p)) {
      filled |= 1u << i;
      return;
    }
    if (backlogged >= kQueueCapacity) {
      d.log.Warnf("[routineWriteToNode] drop packet: {}, because the sending queue is already full",
                  p->Dst.String());
      d.releasePayload(std::move(p));
      return;
    }
    l.backlog.push(std::move(p));
    backlogged++;
  };
  auto flush = [&] {
    bool left = false;
    for (size_t i = 0; i < n; ++i) {
      Lane& l = *ls[i];
      while (!l.backlog.empty() && l.q.TryPutOrKeep(l.backlog.front())) {
        (void)l.backlog.pop();
        backlogged--;
        filled |= 1u << i;
      }
      left |= !l.backlog.empty();
    }
    return left;
  };
  // What an ended stream had not written goes first: newer packets of its
  // flows are still in tun2str. With no stream left it is lost.
  for (auto& g : ended) {
    while (auto p = g->q.TryTake()) {
      if (n != 0) {
        place(std::move(*p));
      } else {
        d.releasePayload(std::move(*p));
      }
    }
    while (!g->backlog.empty()) {
      backlogged--;
      if (n != 0) {
        place(g->backlog.pop());
      } else {
        d.releasePayload(g->backlog.pop());
      }
    }
  }
  if (n == 0) return;  // no stream yet: packets wait in tun2str (and drop when it is full)
  (void)flush();
  for (;;) {
    const size_t k = tun2str.TryTakeBatch(std::span<PayloadPtr>(batch));
    if (k == 0) break;
    for (size_t j = 0; j < k; ++j) place(std::move(batch[j]));
  }
  bool left = flush();
  if (left) {
    // A full writer kicks once it has taken from its share. Raise the flag
    // it looks at first, then look once more: a take that came before the
    // flag shows as room now, one after it sees the flag.
    stalled.store(true, std::memory_order_seq_cst);
    left = flush();
  }
  if (!left) stalled.store(false, std::memory_order_seq_cst);
  for (size_t i = 0; i < n; ++i)
    if (filled & (1u << i)) ls[i]->Ready();
}

namespace {

// The stream's writer: takes what the distributor gave this stream and
// writes it, every packet still its own message, up to kWriteBatchBytes per
// write (one muxer frame and one encryption for many small packets).
asio::awaitable<void> WriteLoop(Peer* self, mlog::Logger log, std::string idText,
                                std::shared_ptr<host::Stream> s, std::shared_ptr<Lane> lane,
                                base::Context sctx, std::shared_ptr<WorkerState> st,
                                std::function<void(PayloadPtr)> release) {
  auto stop = sctx.OnDone([lane] { lane->sig.Close(); });
  std::vector<uint8_t> frame;
  frame.reserve(kWriteBatchBytes + 2 * 65536);
  std::array<PayloadPtr, 64> got;
  while (!sctx.Done()) {
    frame.clear();
    while (frame.size() < kWriteBatchBytes) {
      const size_t k = lane->q.TryTakeBatch(std::span<PayloadPtr>(got));
      if (k == 0) break;
      for (size_t i = 0; i < k; ++i) {
        libp2p::core::AppendUvarint(frame, got[i]->Data.size());
        frame.insert(frame.end(), got[i]->Data.data(), got[i]->Data.data() + got[i]->Data.size());
        release(std::move(got[i]));
      }
    }
    if (frame.empty()) {
      if (!co_await lane->sig.Wait()) break;
      continue;
    }
    // Room in this stream's share: let in what the distributor held back.
    if (self->Stalled()) self->Kick();
    auto err = co_await s->Write(std::span<const uint8_t>(frame));
    if (err) {
      log.Errorf("write msg to {} error: {}", idText, err.Message());
      st->Fail(err);
      co_return;
    }
  }
}

// The packets of one lane as stream bytes, each its varint length and then
// the packet, copied once: from the payload into the wire buffer. Packets
// are taken a few at a time, so that what a stream holds outside its lane
// stays small.
class LaneSource final : public libp2p::core::ByteSource {
 public:
  LaneSource(Lane& lane, std::function<void(PayloadPtr)> release)
      : lane_(lane), release_(std::move(release)) {}
  ~LaneSource() override { ReleaseAll(); }

  size_t Fill(std::span<uint8_t> room) override {
    size_t n = 0;
    while (n < room.size()) {
      if (!cur_ && !Next(room.size() - n)) break;
      const size_t size = cur_->Data.size();
      size_t take;
      if (pos_ < hlen_) {
        take = std::min(hlen_ - pos_, room.size() - n);
        std::memcpy(room.data() + n, hdr_ + pos_, take);
      } else {
        take = std::min(hlen_ + size - pos_, room.size() - n);
        std::memcpy(room.data() + n, cur_->Data.data() + (pos_ - hlen_), take);
      }
      n += take;
      pos_ += take;
      if (pos_ == hlen_ + size) release_(std::move(cur_));
    }
    return n;
  }
  // Nothing held and nothing in the lane.
  bool Empty() const { return !cur_ && at_ == got_ && lane_.q.Size() == 0; }
  void ReleaseAll() {
    if (cur_) release_(std::move(cur_));
    while (at_ < got_) release_(std::move(batch_[at_++]));
  }

 private:
  bool Next(size_t room) {
    if (at_ == got_) {
      at_ = got_ = 0;
      // About as many packets as the room holds.
      const size_t want = std::clamp<size_t>(room / 1024 + 1, 1, batch_.size());
      got_ = lane_.q.TryTakeBatch(std::span<PayloadPtr>(batch_.data(), want));
      if (got_ == 0) return false;
    }
    cur_ = std::move(batch_[at_++]);
    hlen_ = libp2p::core::PutUvarint(hdr_, cur_->Data.size());
    pos_ = 0;
    return true;
  }

  Lane& lane_;
  std::function<void(PayloadPtr)> release_;
  std::array<PayloadPtr, 64> batch_;
  size_t at_ = 0, got_ = 0;
  PayloadPtr cur_;  // the packet being written
  uint8_t hdr_[libp2p::core::kMaxUvarintLen];
  size_t hlen_ = 0, pos_ = 0;  // pos_: bytes of header + packet written
};

// A stream's writer on the inline send chain: whoever put packets in the
// lane writes them through the stream on its own thread; the writer
// coroutine only waits while the stream is blocked (window or socket full)
// and then takes over until it is writable again.
class InlineWriter {
 public:
  InlineWriter(Peer* peer, std::shared_ptr<host::Stream> s, Lane& lane,
               std::function<void(PayloadPtr)> release)
      : peer_(peer), s_(std::move(s)), lane_(lane), src_(lane, std::move(release)) {}

  // Concurrent calls fold into the pass that runs.
  void Pump() {
    if (req_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    uint32_t served = 1;
    for (;;) {
      Pass();
      const uint32_t left = req_.fetch_sub(served, std::memory_order_acq_rel) - served;
      if (left == 0) return;
      served = left;
    }
  }
  // The coroutine waits for the stream while this is set.
  bool Blocked() const { return blocked_.load(std::memory_order_acquire); }
  void Unblock() { blocked_.store(false, std::memory_order_release); }
  base::Error Err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  // No more writes; what it holds goes back to the pools.
  void Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    src_.ReleaseAll();
  }

 private:
  void Pass() {
    std::lock_guard lk(mu_);
    while (!stopped_ && !err_ && !blocked_.load(std::memory_order_acquire)) {
      auto r = s_->WriteInline(src_);
      // Room in this stream's share: let in what the distributor held back
      // (a Kick that reaches us here folds into this pass).
      if (peer_->Stalled()) peer_->Kick();
      if (!r.ok()) {
        err_ = r.error();
        lane_.sig.Notify();
        return;
      }
      if (src_.Empty()) return;
      if (*r == 0) {
        blocked_.store(true, std::memory_order_release);
        lane_.sig.Notify();
        return;
      }
    }
  }

  Peer* peer_;
  std::shared_ptr<host::Stream> s_;
  Lane& lane_;
  std::atomic<uint32_t> req_{0};
  std::atomic<bool> blocked_{false};
  std::mutex mu_;  // one pass at a time; Stop waits for it
  LaneSource src_ BASE_GUARDED_BY(mu_);
  base::Error err_ BASE_GUARDED_BY(mu_);
  bool stopped_ BASE_GUARDED_BY(mu_) = false;
};

asio::awaitable<void> InlineWriteLoop(mlog::Logger log, std::string idText,
                                      std::shared_ptr<host::Stream> s,
                                      std::shared_ptr<Lane> lane,
                                      std::shared_ptr<InlineWriter> w, base::Context sctx,
                                      std::shared_ptr<WorkerState> st) {
  auto stop = sctx.OnDone([lane] { lane->sig.Close(); });
  base::Error err;
  while (!sctx.Done()) {
    if ((err = w->Err())) break;
    if (w->Blocked()) {
      if ((err = co_await s->WaitWritable())) break;
      w->Unblock();
      w->Pump();
      continue;
    }
    if (!co_await lane->sig.Wait()) break;
  }
  w->Stop();
  if (err) {
    log.Errorf("write msg to {} error: {}", idText, err.Message());
    st->Fail(err);
  }
}

}  // namespace

asio::awaitable<void> Peer::streamWorker(std::shared_ptr<host::Stream> s) {
  if (!s) co_return;
  auto self = shared_from_this();
  const std::string key = StreamKey(*s);
  streams.Store(key, s);
  streamNum++;
  log.Infof("successfully create new stream {}[{}:{}]", id.ToString(),
            s->RemoteMultiaddr().ToString(), key);
  auto [sctx, scancel] = base::WithCancel(ctx);
  auto ex = s->GetExecutor();
  auto st = std::make_shared<WorkerState>(ex);
  if (s->HasInlineRead()) {
    asio::co_spawn(ex,
                   InlineReadLoop(log, id.ToString(), std::make_shared<PacketSink>(*this, d, log, &str2tun),
                                  s, sctx, st),
                   [st](std::exception_ptr) { st->Ended(st->readerDone); });
  } else {
  asio::co_spawn(ex,
                 ReadLoop(
                     this, &d, log, id.ToString(), &str2tun, s, sctx, st, d.bufferPool.get(),
                     [this] { return d.getPayload(); },
                     [this](PayloadPtr p) { d.releasePayload(std::move(p)); }),
                 [st](std::exception_ptr) { st->Ended(st->readerDone); });
  }
  auto lane = std::make_shared<Lane>(ex);
  if (s->HasInlineWrite()) {
    auto w = std::make_shared<InlineWriter>(
        this, s, *lane, [this](PayloadPtr p) { d.releasePayload(std::move(p)); });
    lane->pump = [w] { w->Pump(); };
    asio::co_spawn(ex, InlineWriteLoop(log, id.ToString(), s, lane, w, sctx, st),
                   [st](std::exception_ptr) { st->Ended(st->writerDone); });
  } else {
    asio::co_spawn(ex,
                   WriteLoop(this, log, id.ToString(), s, lane, sctx, st,
                             [this](PayloadPtr p) { d.releasePayload(std::move(p)); }),
                   [st](std::exception_ptr) { st->Ended(st->writerDone); });
  }
  addLane(lane);
  while (!st->Failed() && !(st->readerDone.load() && st->writerDone.load()))
    co_await st->sig.Wait();
  scancel();
  s->CloseRead();
  (void)co_await s->Close();
  if (!st->readerDone.load()) s->Reset();
  while (!(st->readerDone.load() && st->writerDone.load())) co_await st->sig.Wait();
  removeLane(lane);
  streams.Delete(key);
  streamNum--;
  log.Infof("stream[{}] closed!", key);
  WriteSignal();
}

}  // namespace nexmesh2::daemon
