#include "hubcli/stream_manager.h"

#include "hubcli/logger.h"

namespace hubcli {

namespace pv = peer::service::v1;

StreamManager::StreamManager(pv::PeerClient& peerClient, base::Context ctx, MetadataFunc metadata,
                             MessageFunc onMessage, base::Duration sendInterval, base::Clock& clock)
    : peerClient(peerClient),
      clock(clock),
      ctx(std::move(ctx)),
      metadata(std::move(metadata)),
      onMessage(std::move(onMessage)),
      sendInterval(sendInterval) {}

StreamManager::~StreamManager() { Stop(); }

bool StreamManager::GetStreamStatus() const {
  if (!active.load()) return false;
  std::lock_guard lk(mu);
  return stream != nullptr;
}

void StreamManager::Start() {
  std::lock_guard life(lifeMu);
  bool expected = false;
  if (!active.compare_exchange_strong(expected, true)) return;
  ticker = clock.NewTicker(kCreateInterval);
  // Made with the creation ticker, so a stream opened at the first creation
  // tick sends its first request at the first send tick after it.
  sendTicker = clock.NewTicker(sendInterval);
  auto [runCtx, cancelRun] = base::WithCancel(ctx);
  runCancel = cancelRun;
  runThread = std::thread([this, runCtx = runCtx] { run(runCtx); });
}

void StreamManager::Stop() {
  std::lock_guard life(lifeMu);
  bool expected = true;
  if (!active.compare_exchange_strong(expected, false)) return;
  StreamPtr s;
  base::CancelFunc cancelStream;
  {
    std::lock_guard lk(mu);
    s = std::move(stream);
    stream = nullptr;
    if (s) networkID.store(0);
    cancelStream = std::move(cancel);
    cancel = nullptr;
  }
  // Cancel before the half-close: a Send stuck in a write holds the
  // stream's send side until the call ends, and CloseSend waits behind it.
  if (cancelStream) cancelStream();
  if (s) (void)s->CloseSend();
  if (runCancel) runCancel();
  if (runThread.joinable()) runThread.join();
  ticker->Stop();
  // The send and receive threads end on the cancellation above.
  wg.Wait();
  sendTicker->Stop();
  ticker.reset();
  sendTicker.reset();
  runCancel = nullptr;
}

void StreamManager::SetNetworkID(int64_t id) {
  bool open;
  {
    std::lock_guard lk(mu);
    open = stream != nullptr;
  }
  if (open) Stop();
  networkID.store(id);
}

void StreamManager::run(base::Context runCtx) {
  for (;;) {
    auto tick = ticker->Ch().Take(runCtx);
    if (!tick.ok() || !active.load()) return;
    {
      std::lock_guard lk(mu);
      if (stream || networkID.load() == 0) continue;
    }
    // A send tick left over from before this stream must not make it send
    // at once: its first request goes out at the next send tick.
    (void)sendTicker->Ch().TryTake();
    auto s = createStream(runCtx);
    if (!s.ok()) {
      clientLogger().Error(s.error().Message());
      continue;
    }
    {
      std::lock_guard lk(mu);
      if (!active.load()) return;  // Stop came first; it cancels the stream
      stream = *s;
    }
    wg.Go([this, st = *s] { sendLoop(st); });
    wg.Go([this, st = *s] { recvLoop(st); });
  }
}

// Under the started period's context (itself under the client's), so a
// Stop that comes while the stream is being opened also ends it.
base::Result<StreamManager::StreamPtr> StreamManager::createStream(const base::Context& runCtx) {
  auto [sctx, cancelStream] = base::WithCancel(runCtx);
  {
    std::lock_guard lk(mu);
    cancel = cancelStream;
  }
  pv::CallOptions opts;
  opts.metadata = metadata ? metadata() : pv::Metadata{};
  auto s = peerClient.Stream(sctx, opts);
  if (!s.ok()) {
    cancelStream();
    return s.error();
  }
  return StreamPtr(std::move(*s));
}

bool StreamManager::isCurrent(const StreamPtr& s) const {
  std::lock_guard lk(mu);
  return stream == s;
}

void StreamManager::dropIfCurrent(const StreamPtr& s) {
  base::CancelFunc cancelStream;
  {
    std::lock_guard lk(mu);
    if (stream != s) return;
    stream.reset();
    cancelStream = std::move(cancel);
    cancel = nullptr;
  }
  // Ends the stream's context too, so its other thread stops at once
  // instead of on the next tick; first, so that a half-close never waits
  // behind a Send stuck in a write.
  if (cancelStream) cancelStream();
  (void)s->CloseSend();
}

bool StreamManager::sendRequest(const StreamPtr& s) {
  pv::StreamRequest req;
  req.set_network_id(networkID.load());
  auto err = s->Send(req);
  if (err) {
    clientLogger().Error(err.Message());
    dropIfCurrent(s);
    return false;
  }
  return true;
}

void StreamManager::sendLoop(StreamPtr s) {
  for (;;) {
    // The stream's context ends with Stop, with the client, or when the
    // stream is dropped.
    auto tick = sendTicker->Ch().Take(s->Context());
    if (!tick.ok()) return;
    if (!active.load() || !isCurrent(s)) return;
    if (!sendRequest(s)) return;
  }
}

void StreamManager::recvLoop(StreamPtr s) {
  for (;;) {
    if (ctx.Done() || !active.load() || !isCurrent(s)) return;
    auto r = s->Recv();
    if (!r.ok()) {
      clientLogger().Error(r.error().Message());
      dropIfCurrent(s);
      return;
    }
    if (onMessage) onMessage(*r);
  }
}

}  // namespace hubcli
