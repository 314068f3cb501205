// Single-stream throughput, CPU cost and 1-byte echo latency over QUIC,
// ours against js-libp2p's, with our own TCP + Noise + yamux path as the
// second reference, all in the same run on loopback.
//
// Two more rows anchor the QUIC figures: our QUIC one way (a body sent, its
// size acknowledged at the end) beside the QUIC library's own example pair
// (gtlsserver / gtlsclient: the same ngtcp2 and GnuTLS, one HTTP/3 GET of a
// body of the same size, saved to a temporary directory and its size
// checked, CPU of both processes; the row is skipped with a
// line saying so when they are not installed); and our QUIC echo through a
// forwarder that loses 1 % of the datagrams each way (seeded), beside the
// clean figure (the forwarder's own CPU is left out).
//
// Each row is one connection and one stream: the sender keeps about 1 MiB of
// length-prefixed messages in flight, the other side echoes them, every echo
// is compared with what was sent. Time and CPU run from the first byte sent
// to the last echo read (start-up and the dial excluded). CPU is both ends':
// our two hosts share this process (each with its own two-thread runtime, as
// two p2pnode processes would have), the js rows add the sender's and the
// echo server's. The RTT rows send 1-byte messages one at a time.
//
//   quic_bench [--mib N] [--size BYTES] [--rtt-count N] [--no-js] [--only TEXT]
//
// --only runs just the rows whose name contains TEXT, or the one row whose
// name is TEXT exactly (for profiling one).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/cpu_time.h"
#include "base/runtime.h"
#include "libp2p/core/async_signal.h"
#include "libp2p/core/msgio.h"
#include "libp2p/host/host.h"
#include "libp2p/transport/quic/quic.h"
#include "libp2p/transport/quic/udp_forwarder_testing.h"
#include "tests/interop/jsnode/js_node.h"

namespace asio = boost::asio;
using nlohmann::json;
using namespace libp2p;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kProto = "/bench/echo/1.0.0";
constexpr const char* kSinkProto = "/bench/sink/1.0.0";
constexpr size_t kMaxMsg = 16 << 20;

struct Result {
  bool ok = false;
  double mbit = 0, cpuMsPerGiB = 0, rttP50 = 0, rttP99 = 0;
  std::string error;
};

Result Summarise(bool ok, uint64_t bytes, double elapsedMs, double cpuMs,
                 std::vector<double> rtts) {
  Result r;
  r.ok = ok;
  if (elapsedMs > 0) r.mbit = double(bytes) * 8 / 1000.0 / elapsedMs;
  if (bytes > 0) r.cpuMsPerGiB = cpuMs / (double(bytes) / double(1 << 30));
  if (!rtts.empty()) {
    std::sort(rtts.begin(), rtts.end());
    r.rttP50 = rtts[rtts.size() / 2];
    r.rttP99 = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
  }
  return r;
}

Result Fail(std::string why) {
  Result r;
  r.error = std::move(why);
  return r;
}

asio::awaitable<void> Echo(std::unique_ptr<host::Stream> s) {
  core::MsgReader r(*s, kMaxMsg, 64 * 1024);
  core::MsgWriter w(*s);
  for (;;) {
    auto m = co_await r.ReadMsg();
    if (!m) break;
    if (co_await w.WriteMsg(*m)) co_return;
  }
  (void)co_await s->Close();
}

// Reads to the end, then answers with the byte count (8 bytes, big-endian).
asio::awaitable<void> Sink(std::unique_ptr<host::Stream> s) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    total += *n;
  }
  uint8_t out[8];
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(total >> (56 - 8 * i));
  (void)co_await s->Write(out);
  (void)co_await s->Close();
}

struct EchoRun {
  uint64_t matched = 0, bytes = 0;
  std::vector<double> rtts;
  base::Error err;
};

// One stream: count messages of size bytes, at most window of them unechoed.
asio::awaitable<void> SendEcho(host::Stream& s, size_t count, size_t size, size_t window,
                               EchoRun& run) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> pool(std::min<size_t>(count, 16));
  for (auto& m : pool) {
    m.resize(size);
    for (auto& b : m) b = uint8_t(rng());
  }
  auto ex = co_await asio::this_coro::executor;
  std::vector<Clock::time_point> sentAt(count);
  std::atomic<size_t> echoed{0};
  core::AsyncSignal room(ex), writerDone(ex);
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        core::MsgWriter w(s);
        for (size_t i = 0; i < count && !run.err; ++i) {
          while (i >= echoed.load() + window) co_await room.Wait();
          sentAt[i] = Clock::now();
          if (auto err = co_await w.WriteMsg(pool[i % pool.size()])) {
            run.err = err;
            break;
          }
        }
        (void)co_await s.CloseWrite();
        writerDone.Notify();
      },
      asio::detached);
  core::MsgReader r(s, kMaxMsg, 64 * 1024);
  for (size_t i = 0; i < count; ++i) {
    auto m = co_await r.ReadMsg();
    if (!m) {
      run.err = m.error();
      s.Reset();
      room.Close();
      break;
    }
    run.rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt[i]).count());
    const auto& want = pool[i % pool.size()];
    if (m->size() == want.size() && std::memcmp(m->data(), want.data(), want.size()) == 0)
      ++run.matched;
    run.bytes += m->size();
    echoed.fetch_add(1);
    room.Notify();
  }
  co_await writerDone.Wait();
  (void)co_await s.Close();
}

// count chunks of size bytes one way; the sink's count must match.
asio::awaitable<void> SendOneWay(host::Stream& s, size_t count, size_t size, EchoRun& run) {
  std::vector<uint8_t> chunk(size);
  std::mt19937 rng(9);
  for (auto& b : chunk) b = uint8_t(rng());
  for (size_t i = 0; i < count; ++i) {
    if (auto err = co_await s.Write(chunk)) {
      run.err = err;
      co_return;
    }
  }
  (void)co_await s.CloseWrite();
  uint8_t got[8];
  size_t have = 0;
  while (have < 8) {
    auto n = co_await s.Read(std::span(got).subspan(have));
    if (!n) {
      run.err = n.error();
      co_return;
    }
    have += *n;
  }
  uint64_t total = 0;
  for (uint8_t b : got) total = total << 8 | b;
  run.bytes = total;
  if (total == uint64_t(count) * size) run.matched = count;
  (void)co_await s.Close();
}

template <typename T>
T Await(base::Runtime& rt, asio::awaitable<T> a) {
  return asio::co_spawn(rt.Executor(), std::move(a), asio::use_future).get();
}

host::TransportConstructor Quic() {
  return [](const host::TransportEnv& env) -> std::unique_ptr<transport::Transport> {
    return std::make_unique<transport::quic::QuicTransport>(env.ex, env.identity);
  };
}

base::Result<std::unique_ptr<host::Host>> MakeHost(base::Runtime& rt,
                                                   std::vector<core::Multiaddr> listen) {
  host::Options o;
  o.listenAddrs = std::move(listen);
  o.transports = {host::TcpTransport(), Quic()};
  return host::Host::New(rt.Executor(), std::move(o));
}

// Our host h dials info and runs the echo on one stream. A js echo server's
// CPU is added when jsServer is given.
asio::awaitable<Result> DialAndEcho(host::Host& h, core::AddrInfo info, size_t count, size_t size,
                                    size_t window, interop::JsNode* jsServer,
                                    bool oneWay = false,
                                    const std::atomic<double>* extraCpuMs = nullptr) {
  auto ctx = base::Context::Background();
  if (auto err = co_await h.Connect(ctx, info)) co_return Fail("connect: " + err.Message());
  // A braced list inside co_await trips GCC 12; the list is named first.
  std::vector<std::string> protos{oneWay ? kSinkProto : kProto};
  auto s = co_await h.NewStream(ctx, info.ID, std::move(protos));
  if (!s) co_return Fail("stream: " + s.error().Message());
  EchoRun run;
  double serverCpu0 = jsServer ? jsServer->Call("usage").value("cpu_ms", 0.0) : 0.0;
  const auto t0 = Clock::now();
  const double cpu0 = base::ProcessCpuMs();
  const double extra0 = extraCpuMs ? extraCpuMs->load() : 0;
  if (oneWay) {
    co_await SendOneWay(**s, count, size, run);
  } else {
    co_await SendEcho(**s, count, size, window, run);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  double cpu = base::ProcessCpuMs() - cpu0;
  if (extraCpuMs) cpu -= extraCpuMs->load() - extra0;
  if (jsServer) cpu += jsServer->Call("usage").value("cpu_ms", 0.0) - serverCpu0;
  Result r = Summarise(!run.err && run.matched == count, run.bytes, ms, cpu, std::move(run.rtts));
  if (run.err) r.error = run.err.Message();
  co_return r;
}

// Two of our hosts in this process, one listening on listenAddr; the
// sender dials it through a forwarder losing loss of the datagrams when
// loss is above zero (QUIC only).
Result RunOurs(const std::string& listenAddr, size_t count, size_t size, size_t window,
               bool oneWay = false, double loss = 0) {
  base::Runtime rtServer(2), rtSender(2);
  auto server = MakeHost(rtServer, {core::Multiaddr::FromString(listenAddr).value()});
  auto sender = MakeHost(rtSender, {});
  if (!server || !sender)
    return Fail("host: " + (server ? sender.error() : server.error()).Message());
  (*server)->SetStreamHandler(kProto, Echo);
  (*server)->SetStreamHandler(kSinkProto, Sink);
  core::AddrInfo info{(*server)->ID(), (*server)->ListenAddresses()};
  std::unique_ptr<transport::quic::testing::UdpForwarder> fw;
  if (loss > 0) {
    auto port = info.Addrs.at(0).ValueForProtocol(core::kUdp);
    if (!port) return Fail("lossy row: the listener has no UDP address");
    fw = std::make_unique<transport::quic::testing::UdpForwarder>(
        uint16_t(std::stoi(*port)), transport::quic::testing::Impairment{.loss = loss, .seed = 11});
    fw->Record(false);
    info.Addrs = {core::Multiaddr::FromString(
                      fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", fw->Port()))
                      .value()};
  }
  Result res = Await(rtSender, DialAndEcho(**sender, info, count, size, window, nullptr, oneWay,
                                           fw ? &fw->cpuMs : nullptr));
  Await(rtSender, (*sender)->Close());
  Await(rtServer, (*server)->Close());
  return res;
}

// ---- the QUIC library's own example pair ----

std::string FindProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A self-signed ECDSA certificate for the example server, as PEM files.
bool WriteSelfSigned(const std::string& keyPath, const std::string& certPath) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  bool ok = false;
  gnutls_datum_t k{}, c{};
  uint8_t serial[8];
  time_t now = time(nullptr);
  if (gnutls_x509_privkey_init(&key) < 0 || gnutls_x509_crt_init(&crt) < 0) goto out;
  if (gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                   GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0)
    goto out;
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;
  if (gnutls_x509_crt_set_version(crt, 3) < 0 ||
      gnutls_x509_crt_set_serial(crt, serial, sizeof serial) < 0 ||
      gnutls_x509_crt_set_activation_time(crt, now - 3600) < 0 ||
      gnutls_x509_crt_set_expiration_time(crt, now + 86400) < 0 ||
      gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9) < 0 ||
      gnutls_x509_crt_set_key(crt, key) < 0 ||
      gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) < 0)
    goto out;
  if (gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &k) < 0 ||
      gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &c) < 0)
    goto out;
  std::ofstream(keyPath).write(reinterpret_cast<const char*>(k.data), k.size);
  std::ofstream(certPath).write(reinterpret_cast<const char*>(c.data), c.size);
  ok = true;
out:
  if (k.data) gnutls_free(k.data);
  if (c.data) gnutls_free(c.data);
  if (crt) gnutls_x509_crt_deinit(crt);
  if (key) gnutls_x509_privkey_deinit(key);
  return ok;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

double RusageMs(const rusage& ru) {
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// gtlsserver serves a generated body of bytes bytes; gtlsclient fetches it
// once over loopback. Time is the client's whole run (its handshake
// included), CPU both processes'. nullopt when the pair is not installed.
std::optional<Result> RunNgtcp2Pair(uint64_t bytes, std::string& why) {
  const std::string server = FindProgram("gtlsserver"), client = FindProgram("gtlsclient");
  if (server.empty() || client.empty()) {
    why = "ngtcp2 example pair (gtlsserver, gtlsclient of the ngtcp2-server and ngtcp2-client "
          "packages) not installed: row skipped";
    return std::nullopt;
  }
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("quic_bench_anchor_{}", int(getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  if (!WriteSelfSigned(key, cert)) return Fail("anchor: could not make a certificate");
  // A free UDP port on loopback, taken by the server right after.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &alen);
  const uint16_t port = ntohs(a.sin_port);
  close(probe);
  const std::string portStr = std::to_string(port);
  pid_t srv = Spawn({server, "-q", "--max-dyn-length=" + std::to_string(bytes + 1), "127.0.0.1",
                     portStr, key, cert});
  if (srv < 0) return Fail("anchor: gtlsserver did not start");
  // Ready once it holds its port.
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ready = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Result r;
  if (ready) {
    const auto t0 = Clock::now();
    // The body is saved, and its size checked: the client ends with status
    // 0 also when it never reached the server.
    std::filesystem::create_directories(dir / "dl");
    pid_t cl = Spawn({client, "-q", "--no-quic-dump", "--no-http-dump",
                      "--exit-on-all-streams-close", "--download=" + (dir / "dl").string(),
                      "127.0.0.1", portStr, fmt::format("https://127.0.0.1:{}/{}", port, bytes)});
    int status = 0;
    rusage cru{};
    if (cl > 0) wait4(cl, &status, 0, &cru);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    kill(srv, SIGTERM);
    rusage sru{};
    wait4(srv, nullptr, 0, &sru);
    std::error_code ec;
    const auto got = std::filesystem::file_size(dir / "dl" / std::to_string(bytes), ec);
    const bool whole = !ec && got == bytes;
    r = Summarise(cl > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && whole, bytes, ms,
                  RusageMs(cru) + RusageMs(sru), {});
    if (!r.ok)
      r.error = fmt::format("gtlsclient ended with status {}, body {} of {} bytes", status,
                            ec ? 0 : got, bytes);
  } else {
    kill(srv, SIGKILL);
    waitpid(srv, nullptr, 0);
    r = Fail("anchor: gtlsserver did not take its port");
  }
  std::filesystem::remove_all(dir);
  return r;
}

std::string JsError(const json& j) { return j.value("error", j.dump().substr(0, 300)); }

// A js echo server on listenAddr; the sender is js too, or our host.
Result RunJs(const std::string& listenAddr, bool oursSends, size_t count, size_t size,
             size_t window) {
  auto server = interop::JsNode::Start(
      {{"listen", {listenAddr}}, {"echo", {kProto}}, {"echoEvents", false}, {"quiet", true}});
  if (!server.ok()) return Fail("js server: " + server.error().Message());
  if (oursSends) {
    base::Runtime rt(2);
    auto h = MakeHost(rt, {});
    if (!h) return Fail(h.error().Message());
    auto info = core::AddrInfoFromP2pAddr(core::Multiaddr::FromString((*server)->Addr()).value());
    if (!info) return Fail(info.error().Message());
    Result r = Await(rt, DialAndEcho(**h, *info, count, size, window, server->get()));
    Await(rt, (*h)->Close());
    return r;
  }
  const json u0 = (*server)->Call("usage");
  auto sender = interop::JsNode::Start({{"quiet", true}, {"transports", {"tcp", "quic"}}});
  if (!sender.ok()) return Fail("js sender: " + sender.error().Message());
  json res = (*sender)->Call("echo",
                             {{"addr", (*server)->Addr()},
                              {"protocol", kProto},
                              {"count", count},
                              {"size", size},
                              {"window", window},
                              {"timeout", 900000}},
                             std::chrono::seconds(900));
  const json u1 = (*server)->Call("usage");
  if (!res.value("ok", false)) return Fail("js echo: " + JsError(res));
  // The js sender's CPU counts from its first byte; the server's from before
  // the dial, which is small next to a bulk run.
  Result r =
      Summarise(res.value("mismatched", 1) == 0 && res.value("matched", 0) == int(count),
                uint64_t(res.value("received", 0)) * size, res.value("elapsed_ms", 0.0),
                res.value("cpu_ms", 0.0) + u1.value("cpu_ms", 0.0) - u0.value("cpu_ms", 0.0), {});
  if (res.contains("rtt_ms") && res["rtt_ms"].is_object()) {
    r.rttP50 = res["rtt_ms"].value("p50", 0.0);
    r.rttP99 = res["rtt_ms"].value("p99", 0.0);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 1024, size = 64 * 1024;
  size_t rttCount = 2000;
  bool js = true;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    auto next = [&] { return i + 1 < argc ? size_t(std::atoll(argv[++i])) : size_t(0); };
    if (!std::strcmp(argv[i], "--mib"))
      mib = next();
    else if (!std::strcmp(argv[i], "--size"))
      size = next();
    else if (!std::strcmp(argv[i], "--rtt-count"))
      rttCount = next();
    else if (!std::strcmp(argv[i], "--no-js"))
      js = false;
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
      only = argv[++i];
  }
  if (size == 0 || mib == 0 || rttCount == 0) {
    std::fprintf(stderr, "usage: quic_bench [--mib N] [--size BYTES] [--rtt-count N] [--no-js]\n");
    return 2;
  }
  const size_t count = std::max<size_t>(1, (mib << 20) / size);
  const size_t window = std::max<size_t>(2, (1 << 20) / size);
  const std::string quic4 = "/ip4/127.0.0.1/udp/0/quic-v1", tcp4 = "/ip4/127.0.0.1/tcp/0";

  struct Row {
    const char* name;
    std::function<Result(size_t, size_t, size_t)> run;
    bool isJs;
    bool bulkOnly = false;  // no 1-byte round trips
  };
  std::string anchorSkipped;
  std::vector<Row> rows = {
      {"ours QUIC", [&](size_t c, size_t s, size_t w) { return RunOurs(quic4, c, s, w); }, false},
      {"ours QUIC at 1% loss",
       [&](size_t c, size_t s, size_t w) { return RunOurs(quic4, c, s, w, false, 0.01); }, false,
       true},
      {"ours QUIC one way",
       [&](size_t c, size_t s, size_t w) { return RunOurs(quic4, c, s, w, true); }, false, true},
      {"ngtcp2 example pair one way",
       [&](size_t c, size_t s, size_t) {
         auto r = RunNgtcp2Pair(uint64_t(c) * s, anchorSkipped);
         if (r) return *r;
         Result skipped;
         skipped.ok = true;
         return skipped;
       },
       false, true},
      {"ours TCP+Noise+yamux", [&](size_t c, size_t s, size_t w) { return RunOurs(tcp4, c, s, w); },
       false},
      {"js QUIC", [&](size_t c, size_t s, size_t w) { return RunJs(quic4, false, c, s, w); }, true},
      {"js TCP+Noise+yamux",
       [&](size_t c, size_t s, size_t w) { return RunJs(tcp4, false, c, s, w); }, true},
      {"ours QUIC -> js QUIC echo",
       [&](size_t c, size_t s, size_t w) { return RunJs(quic4, true, c, s, w); }, true},
  };
  const bool exact =
      std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return only == r.name; });
  bool ok = true;
  json out = json::object();
  std::map<std::string, std::pair<Result, Result>> got;  // bulk, rtt
  std::printf("one stream, %zu MiB in %zu-byte messages echoed, %zu 1-byte round trips\n", mib,
              size, rttCount);
  std::printf("%-28s %11s %13s %12s %12s\n", "", "Mbit/s", "CPU s/GiB", "RTT p50 ms", "RTT p99 ms");
  for (auto& row : rows) {
    if (row.isJs && !js) continue;
    if (exact ? only != row.name : std::string_view(row.name).find(only) == std::string_view::npos)
      continue;
    Result bulk = row.run(count, size, window);
    if (!anchorSkipped.empty()) {
      std::printf("%-28s %s\n", row.name, anchorSkipped.c_str());
      anchorSkipped.clear();
      continue;
    }
    Result rtt;
    rtt.ok = true;
    if (!row.bulkOnly) rtt = row.run(rttCount, 1, 1);
    std::printf("%-28s %11.0f %13.2f %12.3f %12.3f%s%s\n", row.name, bulk.mbit,
                bulk.cpuMsPerGiB / 1e3, rtt.rttP50, rtt.rttP99,
                bulk.ok && rtt.ok ? "" : "  FAILED: ",
                (bulk.error.empty() ? rtt.error : bulk.error).c_str());
    ok = ok && bulk.ok && rtt.ok;
    got[row.name] = {bulk, rtt};
    out[row.name] = {{"mbit", bulk.mbit},
                     {"cpu_ms_per_gib", bulk.cpuMsPerGiB},
                     {"rtt_p50_ms", rtt.rttP50},
                     {"rtt_p99_ms", rtt.rttP99}};
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  auto line = [&](const char* label, const std::string& a, const std::string& b) {
    if (!got.count(a) || !got.count(b)) return;
    const auto& [ab, ar] = got[a];
    const auto& [bb, br] = got[b];
    std::printf("ratio: %s throughput: %.0f vs %.0f Mbit/s %.2fx\n", label, ab.mbit, bb.mbit,
                ratio(ab.mbit, bb.mbit));
    std::printf("ratio: %s CPU per GiB (lower is better): %.2f vs %.2f s %.2fx\n", label,
                ab.cpuMsPerGiB / 1e3, bb.cpuMsPerGiB / 1e3, ratio(ab.cpuMsPerGiB, bb.cpuMsPerGiB));
    std::printf("ratio: %s 1-byte RTT p50 (lower is better): %.3f vs %.3f ms %.2fx\n", label,
                ar.rttP50, br.rttP50, ratio(ar.rttP50, br.rttP50));
  };
  line("our QUIC against js-libp2p QUIC", "ours QUIC", "js QUIC");
  if (got.count("ours QUIC at 1% loss") && got.count("ours QUIC")) {
    std::printf("ratio: our QUIC at 1%% seeded loss against clean: %.0f vs %.0f Mbit/s %.2fx\n",
                got["ours QUIC at 1% loss"].first.mbit, got["ours QUIC"].first.mbit,
                ratio(got["ours QUIC at 1% loss"].first.mbit, got["ours QUIC"].first.mbit));
  }
  if (got.count("ours QUIC one way") && got.count("ngtcp2 example pair one way")) {
    const auto& o = got["ours QUIC one way"].first;
    const auto& n = got["ngtcp2 example pair one way"].first;
    std::printf("ratio: our QUIC against the ngtcp2 example pair, one way, throughput: %.0f vs "
                "%.0f Mbit/s %.2fx\n",
                o.mbit, n.mbit, ratio(o.mbit, n.mbit));
    std::printf("ratio: our QUIC against the ngtcp2 example pair, one way, CPU per GiB (lower is "
                "better): %.2f vs %.2f s %.2fx\n",
                o.cpuMsPerGiB / 1e3, n.cpuMsPerGiB / 1e3, ratio(o.cpuMsPerGiB, n.cpuMsPerGiB));
  }
  line("our QUIC against our TCP+Noise+yamux", "ours QUIC", "ours TCP+Noise+yamux");
  line("our TCP+Noise+yamux against js-libp2p", "ours TCP+Noise+yamux", "js TCP+Noise+yamux");
  std::printf("%s\n", out.dump().c_str());
  return ok ? 0 : 1;
}
