// The peers' loops without a thread per peer: a peer's stream requests and
// connects are coroutines on the daemon's runtime; their waits on the clock
// and every peer's 10 s relay-retiring tick are clock timers that call back
// (no thread waits on them); their provider lookups are coroutines too.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "nexmesh2/daemon/daemon_impl.h"
#include "nexmesh2/pkgs/util/util.h"

namespace nexmesh2::daemon {

namespace host = libp2p::host;

namespace {

// Resumes the awaiting coroutine with v on its own executor, from any
// thread; the returned function may be copied and is called once.
template <typename T, typename Handler>
std::function<void(T)> Resumer(Handler handler) {
  auto h = std::make_shared<Handler>(std::move(handler));
  return [h](T v) {
    auto ex = asio::get_associated_executor(*h);
    asio::post(ex, [h, v = std::move(v)]() mutable { std::move(*h)(std::move(v)); });
  };
}

asio::awaitable<void> CloseStream(std::shared_ptr<host::Stream> s) {
  s->CloseRead();
  (void)co_await s->CloseWrite();
  s->Reset();
  (void)co_await s->Close();
}

}  // namespace

asio::awaitable<void> Peer::streamRequest() {
  // Ends the request however the coroutine ends.
  struct Done {
    Peer* p;
    ~Done() { p->requesting.store(false); }
  } done{this};
  if (!lastCreateStreamState.load()) co_await connect();
  if (streamNum.load() > targetStreamNum) co_return;
  if (!lastCreateStreamState.load()) co_await connect();
  if (ctx.Done()) co_return;
  // A named list: gcc cannot keep a braced list's array in a coroutine frame.
  std::vector<std::string> protos{std::string(kProtocolID)};
  auto r = co_await d.host->NewStream(ctx, id, std::move(protos));
  if (!r.ok()) {
    lastCreateStreamState.store(false);
    log.Warnf("fail to open {} stream: {}", id.ToString(), r.error().Message());
    co_return;
  }
  std::shared_ptr<host::Stream> s(std::move(*r));
  log.Debugf("open {} stream by {}", id.ToString(), s->RemoteMultiaddr().ToString());
  d.spawnWorker(shared_from_this(), std::move(s));
}

// Only stream requests connect, and a peer runs one at a time: connects of
// one peer never overlap.
asio::awaitable<void> Peer::connect() {
  const std::string text = id.ToString();
  log.Infof("start find peer {}", text);
  for (int i = 0; i < kConnectTries; ++i) {
    // After Close every try fails at once; do not sit out the waits.
    if (ctx.Done()) break;
    auto rec = co_await d.lookupProvider(id);
    if (!rec.ok()) {
      log.Warnf("fail to find peer {}: {}", text, rec.error().Message());
      if (!co_await d.sleepFor(kConnectRetryWait)) break;
      continue;
    }
    if (!rec->has_value()) {
      log.Infof("end find peer {}", text);
      co_return;
    }
    if (!co_await d.host->Connect(ctx, **rec)) {
      d.log.Infof("success connect {}", (*rec)->ToString());
      lastCreateStreamState.store(true);
      break;
    }
    if (!co_await d.sleepFor(kConnectRetryWait)) break;
  }
  if (!lastCreateStreamState.load()) d.log.Warnf("fail to connect peer {}", text);
  log.Infof("end find peer {}", text);
}

void Peer::retireRelayed() {
  if (d.IsRelay(id)) return;
  std::string key;
  std::shared_ptr<host::Stream> victim;
  streams.Range([&](const std::string& k, const std::shared_ptr<host::Stream>& s) {
    if (!pkgs::util::IsRelay(s->RemoteMultiaddr())) return true;
    key = k;
    victim = s;
    return false;
  });
  if (!victim) return;
  log.Infof("close stream[{}:{}]", victim->RemoteMultiaddr().ToString(), key);
  // Out of the table at once, so the next tick picks another stream.
  streams.Delete(key);
  d.spawnTask(shared_from_this(), CloseStream(std::move(victim)));
}

void Daemon::spawnTask(std::shared_ptr<Peer> p, asio::awaitable<void> a) {
  workers++;
  asio::co_spawn(rt->Executor(), std::move(a), [this, p](std::exception_ptr) {
    {
      std::lock_guard lk(workersMu);
      workers--;
    }
    workersDone.notify_all();
  });
}

void Daemon::startPeerLoops() {
  peerLoopsOnce.Do([&] {
    {
      std::lock_guard lk(timersMu);
      if (!timersClosed) {
        retireDue = clock->Now() + base::Duration(kRetireInterval);
        retireTimer = clock->NewFuncTimer(retireDue, [this](base::TimePoint) { retireTick(); });
      }
    }
    // Runs at once when the daemon has already ended.
    timersOnDone = ctx.OnDone([this] { closePeerTimers(); });
  });
}

// On the clock's timer thread; what it does is short (a stream to retire
// is closed by a task on the runtime).
void Daemon::retireTick() {
  {
    std::lock_guard lk(timersMu);
    if (timersClosed) return;
    retireDue += base::Duration(kRetireInterval);
    retireTimer->Reset(retireDue);
  }
  std::vector<std::shared_ptr<Peer>> peers;
  routeTable.id.Range([&](const std::string&, const std::shared_ptr<Peer>& p) {
    if (p->ticking.load()) peers.push_back(p);
    return true;
  });
  for (auto& p : peers) p->retireRelayed();  // at most one stream per peer and tick
}

void Daemon::closePeerTimers() {
  std::unique_ptr<base::FuncTimer> tick;
  std::vector<std::shared_ptr<Sleeper>> left;
  {
    std::lock_guard lk(timersMu);
    if (timersClosed) return;
    timersClosed = true;
    tick = std::move(retireTimer);
    left.swap(sleepers);
  }
  // Each Stop waits for a call already running, so no tick spawns a task
  // once this returns.
  if (tick) tick->Stop();
  for (auto& s : left) {
    if (s->timer) s->timer->Stop();
    s->finish(false);
  }
  log.Info("background loop exits");
}

asio::awaitable<bool> Daemon::sleepFor(base::Duration d) {
  startPeerLoops();
  // Not a coroutine itself: the initiation holds what the wait needs.
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, d](auto handler) {
        // Once the wait is handed in, this initiation may be gone: only
        // locals after that.
        auto s = std::make_shared<Sleeper>();
        s->done = Resumer<bool>(std::move(handler));
        {
          std::lock_guard lk(timersMu);
          if (!timersClosed && !ctx.Done()) {
            sleepers.push_back(s);
            // The call takes timersMu, so it finds the timer in place.
            std::weak_ptr<Sleeper> weak = s;
            s->timer = clock->AfterFunc(d, [this, weak](base::TimePoint) {
              auto me = weak.lock();
              if (!me) return;
              {
                std::lock_guard lk(timersMu);
                std::erase(sleepers, me);
              }
              me->finish(true);
            });
            return;
          }
        }
        s->done(false);
      },
      asio::use_awaitable);
}

asio::awaitable<base::Result<std::optional<AddrInfo>>> Daemon::lookupProvider(PeerId id) {
  startPeerLoops();
  co_return co_await GetProviderAsync(client.get(), cfg->ProviderServers, ctx, std::move(id), &log);
}

}  // namespace nexmesh2::daemon
