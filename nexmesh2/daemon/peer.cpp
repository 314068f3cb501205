// Per-peer state: the connect through the provider service, the stream
// pool under the packet protocol, and the relay-retiring loop.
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
      str2tun(*d.writeToDevChan) {}

Peer::~Peer() = default;

void Peer::WriteSignal() {
  if (ctx.Done()) return;
  backgroundOnce.Do([&] { d.tasks.Go([self = shared_from_this()] { self->background(); }); });
  // The steady state of a busy peer: connected, streams in place.
  if (lastCreateStreamState.load() && streamNum.load() > targetStreamNum) return;
  if (requesting.exchange(true)) return;
  d.tasks.Go([self = shared_from_this()] {
    self->streamRequest();
    self->requesting.store(false);
  });
}

void Peer::streamRequest() {
  if (!lastCreateStreamState.load()) connect();
  if (streamNum.load() > targetStreamNum) return;
  if (!lastCreateStreamState.load()) connect();
  if (ctx.Done()) return;
  auto r = d.runSync(d.host->NewStream(ctx, id, {std::string(kProtocolID)}));
  if (!r.ok()) {
    lastCreateStreamState.store(false);
    log.Warnf("fail to open {} stream: {}", id.ToString(), r.error().Message());
    return;
  }
  std::shared_ptr<host::Stream> s(std::move(*r));
  log.Debugf("open {} stream by {}", id.ToString(), s->RemoteMultiaddr().ToString());
  d.spawnWorker(shared_from_this(), std::move(s));
}

void Peer::connect() {
  const std::string text = id.ToString();
  (void)sfg.Do(text, [&]() -> base::Result<bool> {
    log.Infof("start find peer {}", text);
    for (int i = 0; i < kConnectTries; ++i) {
      // After Close every try fails at once; do not sit out the waits.
      if (ctx.Done()) break;
      auto rec = d.getProvider(id);
      if (!rec.ok()) {
        log.Warnf("fail to find peer {}: {}", text, rec.error().Message());
        if (!d.clock->Sleep(ctx, kConnectRetryWait)) break;
        continue;
      }
      if (!rec->has_value()) {
        log.Infof("end find peer {}", text);
        return true;
      }
      if (!d.runSync(d.host->Connect(ctx, **rec))) {
        d.log.Infof("success connect {}", (*rec)->ToString());
        lastCreateStreamState.store(true);
        break;
      }
      if (!d.clock->Sleep(ctx, kConnectRetryWait)) break;
    }
    if (!lastCreateStreamState.load()) d.log.Warnf("fail to connect peer {}", text);
    log.Infof("end find peer {}", text);
    return true;
  });
}

void Peer::background() {
  auto ticker = d.clock->NewTicker(kRetireInterval);
  while (ticker->Ch().Take(ctx).ok()) {
    if (d.IsRelay(id)) continue;
    std::string key;
    std::shared_ptr<host::Stream> victim;
    streams.Range([&](const std::string& k, const std::shared_ptr<host::Stream>& s) {
      if (!pkgs::util::IsRelay(s->RemoteMultiaddr())) return true;
      key = k;
      victim = s;
      return false;
    });
    if (!victim) continue;
    log.Infof("close stream[{}:{}]", victim->RemoteMultiaddr().ToString(), key);
    victim->CloseRead();
    (void)d.runSync(victim->CloseWrite());
    victim->Reset();
    (void)d.runSync(victim->Close());
    streams.Delete(key);
  }
  ticker->Stop();
  log.Info("background loop exits");
}

namespace {

asio::awaitable<void> ReadLoop(Peer* self, Daemon* d, mlog::Logger log, std::string idText,
                               PacketChan* str2tun, std::shared_ptr<host::Stream> s,
                               base::Context sctx, std::shared_ptr<WorkerState> st,
                               pkgs::xpool::BufferPool* bufferPool,
                               std::function<PayloadPtr()> getPayload,
                               std::function<void(PayloadPtr)> release) {
  (void)self;
  (void)d;
  libp2p::core::MsgReader reader(*s, kMaxMessageSize);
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
    protocol::ReleaseIP(*ip);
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

}  // namespace

void Peer::streamWriter(std::shared_ptr<host::Stream> s, base::Context sctx,
                        std::function<void(base::Error)> fail) {
  std::vector<uint8_t> frame;
  frame.reserve(kWriteBatchBytes + 2 * 65536);
  auto append = [&](PayloadPtr p) {
    libp2p::core::AppendUvarint(frame, p->Data.size());
    frame.insert(frame.end(), p->Data.data(), p->Data.data() + p->Data.size());
    d.releasePayload(std::move(p));
  };
  while (true) {
    auto r = tun2str.Take(sctx);
    if (!r.ok()) return;
    frame.clear();
    append(std::move(*r));
    // Whatever else is already queued goes out in the same write: one muxer
    // frame for many packets, each still its own message.
    while (frame.size() < kWriteBatchBytes) {
      auto more = tun2str.TryTake();
      if (!more) break;
      append(std::move(*more));
    }
    auto err = d.runSync(s->Write(std::span<const uint8_t>(frame)));
    if (err) {
      log.Errorf("write msg to {} error: {}", id.ToString(), err.Message());
      fail(err);
      return;
    }
  }
}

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
  asio::co_spawn(ex,
                 ReadLoop(
                     this, &d, log, id.ToString(), &str2tun, s, sctx, st, d.bufferPool.get(),
                     [this] { return d.getPayload(); },
                     [this](PayloadPtr p) { d.releasePayload(std::move(p)); }),
                 [st](std::exception_ptr) { st->Ended(st->readerDone); });
  d.tasks.Go([self, s, sctx = sctx, st] {
    self->streamWriter(s, sctx, [st](base::Error e) { st->Fail(std::move(e)); });
    st->Ended(st->writerDone);
  });
  while (!st->Failed() && !(st->readerDone.load() && st->writerDone.load()))
    co_await st->sig.Wait();
  scancel();
  s->CloseRead();
  (void)co_await s->Close();
  if (!st->readerDone.load()) s->Reset();
  while (!(st->readerDone.load() && st->writerDone.load())) co_await st->sig.Wait();
  streams.Delete(key);
  streamNum--;
  log.Infof("stream[{}] closed!", key);
  WriteSignal();
}

}  // namespace nexmesh2::daemon
