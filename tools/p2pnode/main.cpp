// p2pnode: a small libp2p node for interop tests and benchmarks.
//
// It listens, prints its peer id and full multiaddresses as one JSON line,
// then runs the actions its flags ask for, printing one JSON object per line
// for each result and for connection events. See --help for the flags.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "base/cpu_time.h"
#include "base/stop_signals.h"
#include "base/runtime.h"
#include "libp2p/core/async_signal.h"
#include "libp2p/core/msgio.h"
#include "libp2p/host/host.h"

namespace asio = boost::asio;
using nlohmann::json;
using namespace libp2p;
using host::Host;
using host::Stream;

namespace {

// Serializes whole output lines, since Print is called from the runtime's threads, from host
// callbacks and from main.
std::mutex gOutMu;
// Streams of --no-read, open until the host closes.
std::mutex gParkedMu;
// Shared owners of --no-read streams. main clears the vector only after the host has closed, which
// keeps those streams open for the life of the host.
std::vector<std::shared_ptr<Stream>> gParked;
// Adds "ts" (milliseconds since the Unix epoch) to every line except those carrying "peerId",
// namely the startup line and the fatal lines. The lock keeps concurrent lines from interleaving.
void Print(json j) {
  if (!j.contains("peerId")) {
    j["ts"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  }
  std::lock_guard l(gOutMu);
  std::cout << j.dump() << std::endl;
}

std::vector<std::string> Texts(const std::vector<core::Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.ToString());
  return out;
}

// Defaults match the help text; count, size and window are per stream of the echo action.
struct Flags {
  std::string keyFile;
  std::vector<std::string> listen;
  std::vector<std::string> echoProtocols;
  std::vector<std::string> connect;
  std::vector<std::string> ping;
  int pingCount = 1;
  std::string sendTo;
  std::string protocol = "/echo/1.0.0";
  std::string messageHex;
  int count = 10;
  int size = 64;
  int sizeMin = 0;
  int window = 1;
  int streams = 1;
  bool reset = false;
  bool noRead = false;
  bool stay = false;
  int timeoutMs = 30000;
  std::string agentVersion;
};

// An empty path gives an ephemeral Ed25519 key. A file of exactly 32 bytes is taken as an Ed25519
// seed, and any other existing file is parsed as a marshaled libp2p key. When the file cannot be
// opened, a new Ed25519 key is generated and its marshaled bytes are written to it with mode 0600
// set after writing.
base::Result<core::PrivateKey> LoadKey(const std::string& path) {
  if (path.empty()) return core::GenerateEd25519Key();
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    if (b.size() == 32) return core::PrivateKey::Ed25519FromSeed(b);
    return core::UnmarshalPrivateKey(b);
  }
  auto k = core::GenerateEd25519Key();
  if (!k) return k;
  auto bytes = k->Bytes();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ::chmod(path.c_str(), 0600);
  return k;
}

// Echoes length-prefixed messages until the remote closes its side.
asio::awaitable<void> EchoHandler(std::unique_ptr<Stream> s) {
  core::MsgReader r(*s, 16 * 1024 * 1024, 64 * 1024);
  core::MsgWriter w(*s);
  uint64_t messages = 0, bytes = 0;
  base::Error err;
  for (;;) {
    auto m = co_await r.ReadMsg();
    // EOF is the normal end once the remote closes its write side; any other read error is kept
    // for the result line.
    if (!m) {
      if (!base::Is(m.error(), core::ErrEOF)) err = m.error();
      break;
    }
    ++messages;
    bytes += m->size();
    if ((err = co_await w.WriteMsg(*m))) break;
  }
  // The stream is closed only after a clean run, so on an error the error reported is the read or
  // write failure, not a close result.
  if (!err) err = co_await s->Close();
  json j = {{"event", "echo:stream"},
            {"protocol", s->Protocol()},
            {"peer", s->RemotePeer().ToString()},
            {"messages", messages},
            {"bytes", bytes},
            {"ok", !err}};
  if (err) j["error"] = err.Message();
  Print(j);
}

// Each echo stream fills its own EchoStats with no locking; RunActions sums them once every stream
// has finished.
struct EchoStats {
  uint64_t sent = 0, received = 0, matched = 0, mismatched = 0, bytes = 0;
  std::vector<double> rtts;
  base::Error err;
};

// Distinct messages an echo stream sends in turn, made before the clock
// starts: at most 64, about 16 MiB in all, and never fewer than two so that
// an echo out of order shows.
using Pool = std::vector<std::vector<uint8_t>>;
// Each stream passes its 1-based index as the seed, so pools differ across streams but repeat
// across runs. Pool size is 16 MiB / size clamped to [2, 64]: size 64 gives 262144, clamped to 64;
// size 1 MiB gives 16. It is then cut to count, e.g. count 5 gives 5, and to one entry under
// --no-read.
Pool MakePool(const Flags& f, uint32_t seed) {
  std::mt19937 rng(seed);
  int lo = f.sizeMin > 0 ? f.sizeMin : f.size;
  std::uniform_int_distribution<int> sizeDist(lo, f.size);
  const size_t fit = (size_t{16} << 20) / size_t(std::max(1, f.size));
  Pool pool(std::clamp<size_t>(fit, 2, 64));
  if (f.count > 0) pool.resize(std::min(pool.size(), size_t(f.count)));
  if (f.noRead) pool.resize(1);  // nothing is checked
  for (auto& m : pool) {
    // With --message-hex every pool entry holds the same decoded bytes, two hex digits per byte,
    // and --size is ignored.
    if (!f.messageHex.empty()) {
      for (size_t i = 0; i + 1 < f.messageHex.size(); i += 2)
        m.push_back(uint8_t(std::stoi(f.messageHex.substr(i, 2), nullptr, 16)));
      continue;
    }
    m.resize(size_t(sizeDist(rng)));
    // Fills four bytes per random draw and copies only what remains for the last chunk: a 6-byte
    // message takes two draws, the second copying 2 bytes.
    for (size_t i = 0; i < m.size(); i += 4) {
      uint32_t v = rng();
      std::memcpy(m.data() + i, &v, std::min<size_t>(4, m.size() - i));
    }
  }
  return pool;
}

// One stream of the echo action: a writer keeps up to `window` messages in
// flight, the reader checks each echo against what was sent.
asio::awaitable<void> EchoStream(Host& h, core::PeerId peer, const Flags& f, EchoStats& st,
                                 const Pool& pool) {
  auto ctx = base::Context::Background();
  std::vector<std::string> protos{f.protocol};
  auto s = co_await h.NewStream(ctx, peer, protos);
  if (!s) {
    st.err = s.error();
    co_return;
  }
  auto& stream = **s;
  // Message i is pool entry i mod the pool size, so the reader can recompute exactly what the
  // writer sent as message i.
  auto msg = [&](size_t i) -> const std::vector<uint8_t>& { return pool[i % pool.size()]; };
  const size_t total = size_t(f.count);
  // --reset writes one message, ignores that write's result, resets the stream and reads nothing
  // back; the stream counts sent = 1.
  if (f.reset) {
    core::MsgWriter w(stream);
    (void)co_await w.WriteMsg(msg(0));
    stream.Reset();
    st.sent = 1;
    co_return;
  }
  // The detached writer and gParked each hold a shared owner, so the stream outlives this
  // coroutine. sent is set to total before any write happens and says nothing about delivery.
  if (f.noRead) {
    // A peer that writes and never reads: the stream stays open until the
    // process ends, its writer waiting on whatever the remote will not take.
    std::shared_ptr<Stream> held(std::move(*s));
    auto body = std::make_shared<std::vector<uint8_t>>(msg(0));
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<Stream> held, std::shared_ptr<std::vector<uint8_t>> body,
           size_t total) -> asio::awaitable<void> {
          core::MsgWriter w(*held);
          for (size_t i = 0; i < total; ++i)
            if (co_await w.WriteMsg(*body)) co_return;
        }(held, body, total),
        asio::detached);
    std::lock_guard l(gParkedMu);
    gParked.push_back(std::move(held));
    st.sent = total;
    co_return;
  }
  // The writer stores message i's send time before writing it. The reader reads slot i only after
  // echo i arrives, which cannot happen before that write.
  std::vector<std::chrono::steady_clock::time_point> sentAt(total);
  // The window: how many messages the writer may be ahead of the reader.
  std::atomic<uint64_t> acked{0};
  std::atomic<bool> readerDone{false};
  auto ex = co_await asio::this_coro::executor;
  core::AsyncSignal ackSig(ex), writerSig(ex);
  std::atomic<bool> writerDone{false};
  base::Error writeErr;
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        core::MsgWriter w(stream);
        for (size_t i = 0; i < total; ++i) {
          // The writer may send message i only while i < acked + window. With window 1, message 0
          // goes out, then message 1 waits until its echo is read (strict ping-pong). With window
          // 4, messages 0 to 3 go out at once.
          while (i >= acked.load() + uint64_t(f.window) && !readerDone.load())
            co_await ackSig.Wait();
          // Once the reader has stopped, no further acks will come, so a writer blocked on the
          // window leaves the loop instead of waiting forever.
          if (readerDone.load() && i >= acked.load() + uint64_t(f.window)) break;
          sentAt[i] = std::chrono::steady_clock::now();
          if (auto err = co_await w.WriteMsg(msg(i))) {
            writeErr = err;
            break;
          }
          ++st.sent;
        }
        (void)co_await stream.CloseWrite();
        // The writer captures this coroutine's locals by reference, so EchoStream must not return
        // until this flag is set; the reader waits on it below.
        writerDone.store(true);
        writerSig.Notify();
      },
      asio::detached);
  core::MsgReader r(stream, 16 * 1024 * 1024, 64 * 1024);
  // Echoes are expected in send order, exactly total of them, and echo i is matched against
  // message i.
  for (size_t i = 0; i < total; ++i) {
    auto m = co_await r.ReadMsg();
    if (!m) {
      st.err = m.error();
      // Resetting on a read error also makes a writer blocked in WriteMsg fail instead of hanging.
      stream.Reset();
      break;
    }
    auto now = std::chrono::steady_clock::now();
    // Each RTT runs from the write of that message to its echo, so with a window above 1 it
    // includes time spent queued behind earlier messages.
    st.rtts.push_back(std::chrono::duration<double, std::milli>(now - sentAt[i]).count());
    ++st.received;
    st.bytes += m->size();
    // std::equal with both ranges compares the lengths as well as the bytes.
    if (std::equal(m->begin(), m->end(), msg(i).begin(), msg(i).end()))
      ++st.matched;
    else
      ++st.mismatched;
    acked.fetch_add(1);
    ackSig.Notify();
  }
  // Wakes a writer that may be waiting on the window, so it sees readerDone and stops.
  readerDone.store(true);
  ackSig.Notify();
  while (!writerDone.load()) co_await writerSig.Wait();
  // A write error, when there is one, replaces a read error as the stream's reported error.
  if (writeErr) st.err = writeErr;
  (void)co_await stream.Close();
}

// Runs dials, then pings, then the echo action, printing one line per result. It returns false if
// any of them failed, and keeps going after failures.
asio::awaitable<bool> RunActions(Host& h, const Flags& f) {
  bool ok = true;
  auto ctx = base::Context::Background();
  for (const auto& c : f.connect) {
    auto ma = core::Multiaddr::FromString(c);
    if (!ma) {
      Print({{"event", "dial"}, {"ok", false}, {"addr", c}, {"error", ma.error().Message()}});
      ok = false;
      continue;
    }
    auto info = core::AddrInfoFromP2pAddr(*ma);
    if (!info) {
      Print({{"event", "dial"}, {"ok", false}, {"addr", c}, {"error", info.error().Message()}});
      ok = false;
      continue;
    }
    // Each dial gets its own deadline of --timeout milliseconds; cancel() releases it as soon as
    // Connect returns.
    auto [dctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(f.timeoutMs));
    auto err = co_await h.Connect(dctx, *info);
    cancel();
    json j = {{"event", "dial"}, {"ok", !err}, {"addr", c}, {"peer", info->ID.ToString()}};
    if (err) j["error"] = err.Message();
    Print(j);
    ok = ok && !err;
  }
  for (const auto& p : f.ping) {
    auto ma = core::Multiaddr::FromString(p);
    // A parse error and an address without /p2p/<id> end up as the same failed ping line.
    auto info = ma ? core::AddrInfoFromP2pAddr(*ma) : base::Result<core::AddrInfo>(ma.error());
    if (!info) {
      Print({{"event", "ping"}, {"ok", false}, {"target", p}, {"error", info.error().Message()}});
      ok = false;
      continue;
    }
    // One deadline covers the connect and all --ping-count pings to that target together.
    auto [pctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(f.timeoutMs));
    if (auto err = co_await h.Connect(pctx, *info)) {
      Print({{"event", "ping"}, {"ok", false}, {"target", p}, {"error", err.Message()}});
      ok = false;
      cancel();
      continue;
    }
    for (int i = 0; i < f.pingCount; ++i) {
      auto rtt = co_await h.Ping(pctx, info->ID);
      json j = {{"event", "ping"}, {"ok", rtt.ok()}, {"target", p}, {"seq", i}};
      if (rtt)
        j["rtt_ms"] = std::chrono::duration<double, std::milli>(*rtt).count();
      else
        j["error"] = rtt.error().Message();
      Print(j);
      ok = ok && rtt.ok();
    }
    cancel();
  }
  if (!f.sendTo.empty()) {
    auto ma = core::Multiaddr::FromString(f.sendTo);
    auto info = ma ? core::AddrInfoFromP2pAddr(*ma) : base::Result<core::AddrInfo>(ma.error());
    // err holds the first failure from here on. Later steps are skipped, but a result line is
    // still printed.
    base::Error err = info ? base::Error() : info.error();
    auto start = std::chrono::steady_clock::now();
    // --streams below 1 still runs one stream.
    std::vector<EchoStats> stats(size_t(std::max(1, f.streams)));
    std::vector<Pool> pools;
    // Pools are built before the elapsed and CPU clocks start, so generation time is not counted
    // in throughput.
    for (size_t i = 0; i < stats.size(); ++i) pools.push_back(MakePool(f, uint32_t(i + 1)));
    double openMs = 0;
    if (!err) {
      auto [dctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(f.timeoutMs));
      err = co_await h.Connect(dctx, *info);
      cancel();
      // open_ms counts from the first start, taken before the pools were built, so it includes
      // building them as well as the connect.
      openMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count();
    }
    start = std::chrono::steady_clock::now();
    const double cpuStart = base::ProcessCpuMs();
    if (!err) {
      auto ex = co_await asio::this_coro::executor;
      // Each completion handler decrements the counter whatever the outcome. Polling every
      // millisecond until it reaches zero keeps stats and pools, which the streams reference,
      // alive until all streams are done.
      std::atomic<int> running{int(stats.size())};
      for (size_t i = 0; i < stats.size(); ++i) {
        asio::co_spawn(ex, EchoStream(h, info->ID, f, stats[i], pools[i]),
                       [&](std::exception_ptr) { running.fetch_sub(1); });
      }
      asio::steady_timer t(ex);
      while (running.load() > 0) {
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double cpuMs = base::ProcessCpuMs() - cpuStart;
    EchoStats total;
    for (auto& s : stats) {
      total.sent += s.sent;
      total.received += s.received;
      total.matched += s.matched;
      total.mismatched += s.mismatched;
      total.bytes += s.bytes;
      total.rtts.insert(total.rtts.end(), s.rtts.begin(), s.rtts.end());
      // The result reports the first stream error found, unless a connect or parse error came
      // earlier.
      if (s.err && !err) err = s.err;
    }
    // count 10 with 4 streams needs 40 matched echoes and no mismatches.
    uint64_t expected = uint64_t(f.count) * stats.size();
    // Under --reset or --no-read nothing is read back, so only errors decide success.
    bool good =
        !err && (f.reset || f.noRead || (total.matched == expected && total.mismatched == 0));
    json j = {
        {"event", "echo:result"},
        {"ok", good},
        {"protocol", f.protocol},
        {"count", f.count},
        {"size", f.size},
        {"window", f.window},
        {"streams", stats.size()},
        {"sent", total.sent},
        {"received", total.received},
        {"matched", total.matched},
        {"mismatched", total.mismatched},
        {"bytes", total.bytes},
        {"open_ms", openMs},
        {"elapsed_ms", elapsed},
        {"cpu_ms", cpuMs},
        // Payload moved one way, as the js peer counts it.
        {"throughput_mbit_s", elapsed > 0 ? double(total.bytes) * 8 / 1000.0 / elapsed : 0.0}};
    if (info) j["peer"] = info->ID.ToString();
    if (!total.rtts.empty()) {
      auto r = total.rtts;
      std::sort(r.begin(), r.end());
      double sum = 0;
      for (double x : r) sum += x;
      // Nearest-rank index floor(q·n), clamped to the last element. With 10 samples, p50 is r[5]
      // and p99 is r[9], the maximum.
      auto pct = [&](double q) { return r[std::min(r.size() - 1, size_t(q * double(r.size())))]; };
      j["rtt_ms"] = {{"min", r.front()}, {"avg", sum / double(r.size())},
                     {"p50", pct(0.5)},  {"p90", pct(0.9)},
                     {"p99", pct(0.99)}, {"max", r.back()}};
    }
    if (err) j["error"] = err.Message();
    Print(j);
    ok = ok && good;
  }
  co_return ok;
}

// Host connection callbacks are turned into output lines; Print's lock makes them safe to call
// from any host thread.
struct EventPrinter : host::Notifiee {
  void Connected(const std::shared_ptr<host::Conn>& c) override {
    Print({{"event", "peer:connect"},
           {"peer", c->RemotePeer().ToString()},
           {"remoteAddr", c->RemoteMultiaddr().ToString()},
           {"direction", c->Dir() == host::Direction::kInbound ? "inbound" : "outbound"}});
  }
  void Disconnected(const std::shared_ptr<host::Conn>& c) override {
    Print({{"event", "peer:disconnect"}, {"peer", c->RemotePeer().ToString()}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "p2pnode: a libp2p node (TCP, Noise, yamux, identify, ping) for interop tests and "
      "benchmarks.\n"
      "Prints one JSON line with its peer id and addresses, then one JSON line per event.\n"
      "Without actions (or with --stay) it runs until SIGINT or SIGTERM."};
  Flags f;
  app.add_option("--key-file", f.keyFile,
                 "identity: libp2p protobuf private key or 32-byte Ed25519 seed; "
                 "created when missing (default: ephemeral key)");
  app.add_option("--listen", f.listen,
                 "listen multiaddress, repeatable (default /ip4/127.0.0.1/tcp/0)");
  app.add_option(
      "--echo-protocol", f.echoProtocols,
      "serve this protocol: echo length-prefixed messages until the remote closes, repeatable");
  app.add_option("--connect", f.connect, "dial this /.../p2p/<id> address at start, repeatable");
  app.add_option("--ping", f.ping, "ping this /.../p2p/<id> address, repeatable");
  app.add_option("--ping-count", f.pingCount, "pings per --ping address (default 1)");
  app.add_option("--send-to", f.sendTo, "echo action: open streams to this /.../p2p/<id> address");
  app.add_option("--protocol", f.protocol, "protocol of the echo action (default /echo/1.0.0)");
  app.add_option("--message-hex", f.messageHex,
                 "echo action: send exactly these bytes (hex) as every message")
      ->check([](const std::string& v) {
        return v.size() % 2 == 0 &&
                       v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                   ? std::string()
                   : std::string("an even number of hex digits");
      });
  app.add_option("--count", f.count, "messages per stream (default 10)");
  app.add_option("--size", f.size,
                 "message size in bytes, or the largest size with --size-min (default 64)");
  app.add_option("--size-min", f.sizeMin,
                 "smallest message size: sizes are drawn from [size-min, size]");
  app.add_option("--window", f.window,
                 "messages in flight per stream (default 1: strict ping-pong)");
  app.add_option("--streams", f.streams, "concurrent streams of the echo action (default 1)");
  app.add_flag("--reset", f.reset,
               "echo action: send one message per stream, then reset the stream");
  app.add_flag("--no-read", f.noRead,
               "echo action: write the messages and never read; the streams stay open "
               "(with --stay: a peer that stops reading)");
  app.add_flag("--stay", f.stay, "keep running after the actions");
  app.add_option("--timeout", f.timeoutMs,
                 "time limit of each dial and ping in ms (default 30000)");
  app.add_option("--agent-version", f.agentVersion, "identify agent version to send");
  CLI11_PARSE(app, argc, argv);
  // Before the runtime's threads start, so that a signal reaches the wait
  // below instead of ending the process in some other thread.
  base::StopSignals stop;

  auto key = LoadKey(f.keyFile);
  if (!key) {
    // The fatal line carries a null peerId, so a script reading the first line sees the failure
    // where it expects the ID, with no "ts".
    Print({{"peerId", nullptr}, {"fatal", true}, {"error", key.error().Message()}});
    return 1;
  }
  base::Runtime rt(2);
  host::Options opts;
  opts.identity = *key;
  // The default listens on loopback at an ephemeral port, and the port actually bound appears in
  // the printed addresses.
  if (f.listen.empty()) f.listen.push_back("/ip4/127.0.0.1/tcp/0");
  for (const auto& l : f.listen) {
    auto ma = core::Multiaddr::FromString(l);
    if (!ma) {
      std::cerr << ma.error().Message() << std::endl;
      // A bad listen address exits with status 2, distinct from the status 1 used for key, host
      // and action failures.
      return 2;
    }
    opts.listenAddrs.push_back(*ma);
  }
  if (!f.agentVersion.empty()) opts.agentVersion = f.agentVersion;
  auto h = Host::New(rt.Executor(), std::move(opts));
  if (!h) {
    Print({{"peerId", nullptr}, {"fatal", true}, {"error", h.error().Message()}});
    return 1;
  }
  Host& host = **h;
  // Any number of protocols can be served by the same echo handler.
  for (const auto& p : f.echoProtocols) host.SetStreamHandler(p, EchoHandler);
  EventPrinter printer;
  // printer lives on main's stack, so it is unregistered with StopNotify before main returns.
  host.Notify(&printer);
  host.Subscribe("p2pnode", [](const host::Event& e) {
    if (auto* ev = std::get_if<host::EvtPeerIdentificationCompleted>(&e)) {
      json j = {{"event", "peer:identify"},
                {"peer", ev->peer.ToString()},
                {"protocols", ev->protocols},
                {"listenAddrs", Texts(ev->listenAddrs)},
                {"agentVersion", ev->agentVersion}};
      if (ev->observedAddr) j["observedAddr"] = ev->observedAddr->ToString();
      Print(j);
    }
  });
  std::vector<std::string> full;
  // Each address gets /p2p/<id> appended, so it can be passed directly to another node's
  // --connect, --ping or --send-to.
  for (const auto& a : host.Addrs()) full.push_back(a.ToString() + "/p2p/" + host.ID().ToString());
  Print({{"peerId", host.ID().ToString()},
         {"addrs", full},
         {"protocols", host.Protocols()},
         {"agentVersion", std::string(host::kDefaultAgentVersion)}});

  // --echo-protocol alone is not an action: such a node only serves, and it waits for a signal.
  bool hasActions = !f.connect.empty() || !f.ping.empty() || !f.sendTo.empty();
  bool ok = true;
  if (hasActions) {
    auto fut = asio::co_spawn(rt.Executor(), RunActions(host, f), asio::use_future);
    // main blocks here while the actions run on the runtime's executor.
    ok = fut.get();
  }
  if (!hasActions || f.stay) {
    stop.Wait();  // until SIGINT or SIGTERM
    Print({{"event", "shutdown"}});
  }
  // Teardown order: stop event callbacks, close the host on the runtime, drop the parked streams,
  // destroy the host, then stop the runtime, so nothing runs on a stopped executor.
  host.StopNotify(&printer);
  asio::co_spawn(rt.Executor(), host.Close(), asio::use_future).get();
  {
    std::lock_guard l(gParkedMu);
    gParked.clear();
  }
  h->reset();
  rt.Stop();
  // Exit status is 1 when any action failed, even if the node then stayed up until a signal.
  return ok ? 0 : 1;
}
