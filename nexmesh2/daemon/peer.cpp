// Per-peer state: the stream pool under the packet protocol (the connect
// through the provider service and the relay-retiring loop are in
// peer_loops.cpp).
//
// Every stream runs the muxer's inline chain both ways. Sending, whoever
// hands the stream's lane packets (the node writer's pass, mostly) writes
// them through the stream on its own thread: the engine's encoder fills the
// muxer's frame, which is sealed and sent there; the writer coroutine only
// waits while the stream is blocked. Receiving, the muxer's read thread
// hands each decrypted frame to the engine's decoder, which queues the
// packets for the TUN writer; a full TUN queue pauses the stream until the
// TUN writer makes room and wakes it.
#include "nexmesh2/daemon/peer.h"

#include "libp2p/core/async_signal.h"
#include "libp2p/core/inline_io.h"
#include "nexmesh2/daemon/daemon_impl.h"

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

void Peer::Release(PayloadPtr p) { d.packets.Release(std::move(p)); }

void Peer::Dropped(PayloadPtr p) {
  d.log.Warnf("[routineWriteToNode] drop packet: {}, because the sending queue is already full",
              p->Dst.String());
  d.packets.Release(std::move(p));
}

void Peer::Invalid(const base::Error& why, std::span<const uint8_t> packet, bool truncated) {
  log.Warnf("drop packet from stream, because {}", why.Message());
  // A body too long for an IP packet is shown by its first bytes only.
  log.Warnf("invalid packet: {}", truncated ? PacketText(packet) + " ..." : PacketText(packet));
}

void Peer::Spoofed(const Addr& src, const Addr& dst) {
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

// A stream's receive side: the muxer delivers on its read thread, the
// decoder queues for the TUN writer. While the decoder holds a packet the
// TUN queue had no room for, the stream is paused and this waits to be
// woken by the TUN writer.
class StreamReader final : public libp2p::core::ByteSink, public engine::RoomWaiter {
 public:
  StreamReader(engine::ReceiveEvents& events, Daemon& d,
               std::shared_ptr<const engine::PrefixSet> sources, asio::any_io_executor ex)
      : roomMade(std::move(ex)),
        recv_(d.Packets(), d.WriteToDevChan(), std::move(sources), events),
        dec_(d.Packets(), recv_) {}

  Taken Deliver(std::span<const uint8_t> data) override {
    auto t = dec_.Push(data);
    return Taken{t.n, t.pause};
  }
  void RoomMade() override { roomMade.Notify(); }
  engine::Decoder& Dec() { return dec_; }

  // Woken with room in the TUN queue, closed at the stream's end.
  libp2p::core::AsyncSignal roomMade;

 private:
  engine::Receiver recv_;
  engine::Decoder dec_;
};

asio::awaitable<void> ReadLoop(mlog::Logger log, std::string idText,
                               std::shared_ptr<StreamReader> r, std::shared_ptr<host::Stream> s,
                               engine::Room* room, base::Context sctx,
                               std::shared_ptr<WorkerState> st) {
  auto stop = sctx.OnDone([r] { r->roomMade.Close(); });
  for (;;) {
    base::Error err = co_await s->ReadInline(r);
    if (!err) err = r->Dec().Err();
    if (err) {
      log.Errorf("read msg from {} error: {}", idText, err.Message());
      st->Fail(err);
      break;
    }
    // Paused: a full TUN queue holds this stream back rather than dropping.
    // Register, then try once more: a take before the registration shows
    // as room now, one after it wakes us.
    bool open = true;
    while (open && !r->Dec().Retry()) {
      room->Wait(*r);
      if (r->Dec().Retry()) {
        room->Cancel(*r);
        break;
      }
      open = co_await r->roomMade.Wait();
    }
    if (!open || sctx.Done()) break;
  }
  room->Cancel(*r);
  r->Dec().Reset();
}

// A stream's send side on the inline chain: its lane's packets through the
// engine's encoder into the stream, on the thread that put them in the lane.
// The writer coroutine only waits while the stream is blocked (window or
// socket full) and then takes over until it is writable again.
class StreamWriter {
 public:
  StreamWriter(engine::Distributor& dist, std::shared_ptr<host::Stream> s, asio::any_io_executor ex)
      : sig(std::move(ex)), dist_(dist), s_(std::move(s)) {}

  // Before the first Pump: the lane it writes from.
  void Attach(engine::Lane& lane) {
    lane_ = &lane;
    src_.enc.emplace(lane);
  }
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
  // No more writes; what it took and never began is handed back, oldest
  // first (the packet it was writing is lost with the stream).
  std::vector<PayloadPtr> Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    std::vector<PayloadPtr> unsent;
    if (src_.enc) src_.enc->Stop(&unsent);
    return unsent;
  }

  // Wakes the coroutine: the stream blocked, or failed.
  libp2p::core::AsyncSignal sig;

 private:
  struct Source final : libp2p::core::ByteSource {
    size_t Fill(std::span<uint8_t> room) override { return enc->Fill(room); }
    std::optional<engine::Encoder> enc;
  };

  void Pass() {
    std::lock_guard lk(mu_);
    if (!src_.enc) return;
    while (!stopped_ && !err_ && !blocked_.load(std::memory_order_acquire)) {
      auto r = s_->WriteInline(src_);
      // Room in this stream's lane: let in what the distributor held back
      // (a pass that reaches this stream here folds into this one).
      dist_.Took();
      if (!r.ok()) {
        err_ = r.error();
        sig.Notify();
        return;
      }
      if (src_.enc->Idle() && lane_->Queued() == 0) return;
      if (*r == 0) {
        blocked_.store(true, std::memory_order_release);
        sig.Notify();
        return;
      }
    }
  }

  engine::Distributor& dist_;
  std::shared_ptr<host::Stream> s_;
  engine::Lane* lane_ = nullptr;
  std::atomic<uint32_t> req_{0};
  std::atomic<bool> blocked_{false};
  std::mutex mu_;  // one pass at a time; Stop waits for it
  Source src_ BASE_GUARDED_BY(mu_);
  base::Error err_ BASE_GUARDED_BY(mu_);
  bool stopped_ BASE_GUARDED_BY(mu_) = false;
};

asio::awaitable<void> WriteLoop(mlog::Logger log, std::string idText,
                                std::shared_ptr<host::Stream> s, std::shared_ptr<StreamWriter> w,
                                base::Context sctx, std::shared_ptr<WorkerState> st) {
  auto stop = sctx.OnDone([w] { w->sig.Close(); });
  base::Error err;
  while (!sctx.Done()) {
    if ((err = w->Err())) break;
    if (w->Blocked()) {
      if ((err = co_await s->WaitWritable())) break;
      w->Unblock();
      w->Pump();
      continue;
    }
    if (!co_await w->sig.Wait()) break;
  }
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
  engine::ReceiveEvents& events = *this;
  auto reader = std::make_shared<StreamReader>(events, d, sources, ex);
  asio::co_spawn(ex, ReadLoop(log, id.ToString(), reader, s, &d.tunRoom, sctx, st),
                 [st](std::exception_ptr) { st->Ended(st->readerDone); });
  auto writer = std::make_shared<StreamWriter>(dist, s, ex);
  // The lane wakes its writer for as long as the writer is there.
  auto lane = std::make_shared<engine::Lane>(dist, [w = std::weak_ptr<StreamWriter>(writer)] {
    if (auto x = w.lock()) x->Pump();
  });
  writer->Attach(*lane);
  asio::co_spawn(ex, WriteLoop(log, id.ToString(), s, writer, sctx, st),
                 [st](std::exception_ptr) { st->Ended(st->writerDone); });
  dist.AddLane(lane);
  while (!st->Failed() && !(st->readerDone.load() && st->writerDone.load()))
    co_await st->sig.Wait();
  scancel();
  s->CloseRead();
  (void)co_await s->Close();
  if (!st->readerDone.load()) s->Reset();
  while (!(st->readerDone.load() && st->writerDone.load())) co_await st->sig.Wait();
  // What the stream did not get to write goes to the peer's other streams.
  dist.RemoveLane(lane, writer->Stop());
  streams.Delete(key);
  streamNum--;
  log.Infof("stream[{}] closed!", key);
  WriteSignal();
}

}  // namespace nexmesh2::daemon
