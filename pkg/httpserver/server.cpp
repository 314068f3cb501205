// The server's connection life: accept with per-client caps, reading request
// heads and bodies under deadlines, running handlers on the loops' threads,
// the sweep that ends stalled connections and lends helper threads to lanes
// whose handlers block, and shutdown. Longer than our usual file on purpose:
// these parts share the loops' state and its locking, and splitting them
// would spread one set of invariants over several files.

#include "pkg/httpserver/server.h"

#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/strand.h"

namespace pkg::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After refusing a request whose body is still arriving, the connection
// reads and drops for this long before it closes, so the client sees the
// answer instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1 << 20;
// A body of announced length is given room this far ahead of what arrived.
constexpr size_t kBodyStep = 256 << 10;
// Back-off after a failed accept (descriptor limit and the like).
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

std::string StatusLine(int status) {
  const char* reason = ReasonPhrase(status);
  return fmt::format("HTTP/1.1 {} {}\r\n", status, *reason ? reason : "Status");
}

// A whole answer the server gives on its own (limits, malformed requests).
std::string PlainAnswer(int status) {
  const std::string text = ReasonPhrase(status);
  return StatusLine(status) +
         fmt::format(
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
             "Connection: close\r\n\r\n{}",
             text.size(), text);
}

// A parse failure of the request itself, as opposed to a connection that
// ended or timed out.
bool IsMalformed(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool Bodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string PathOf(std::string_view target) {
  // The absolute form carries scheme and authority in front of the path.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t s = target.find("://") + 3;
    const size_t p = target.find('/', s);
    target = p == std::string_view::npos ? std::string_view("/") : target.substr(p);
  }
  target = target.substr(0, target.find('?'));
  std::string path = PercentDecode(target, false);
  return path.empty() ? "/" : path;
}

template <class Socket>
std::string PeerAddress(const Socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

using SteadyClock = std::chrono::steady_clock;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// One I/O thread's event loop and the connections it serves. Handlers run
// on the loop's own thread, so a request costs no thread hop; a lane whose
// runners are all held by handlers is given a helper thread (see Sweep).
struct Lane {
  // Run by its own thread and, while that sits in a handler, by helpers, so
  // not hinted as one thread's: under that hint a runner that takes a
  // completion, or leaves the reactor, wakes no other. A helper that left,
  // or one held by a handler, then stranded the lane's other connections
  // beside a free thread asleep, until an accept on the lane woke it.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::atomic<int> runners{0};
  std::atomic<int> inHandler{0};
  std::atomic<uint64_t> handlerStarts{0};
  std::atomic<bool> helpAsked{false};
  uint64_t seenStarts = 0;  // the sweeper's own
};

// Reads into buf until parser has the whole request head. Bytes already in
// buf are parsed first, so pipelined requests cost no read.
asio::awaitable<boost::system::error_code> ReadHead(tcp::socket& sock, beast::flat_buffer& buf,
                                                    http::request_parser<http::string_body>& p) {
  for (;;) {
    if (buf.size() > 0) {
      boost::system::error_code ec;
      const size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (p.is_header_done()) co_return boost::system::error_code();
      if (ec && ec != http::error::need_more) co_return ec;
    }
    const size_t room = buf.max_size() - buf.size();
    if (room == 0) co_return http::error::buffer_overflow;
    auto [ec, n] =
        co_await sock.async_read_some(buf.prepare(std::min<size_t>(room, 16 << 10)), kTuple);
    if (ec) co_return ec;
    buf.commit(n);
  }
}

struct Conn {
  Conn(tcp::socket s, std::string peer, Lane& lane)
      : sock(std::move(s)), fd(sock.native_handle()), peer(std::move(peer)), lane(lane) {}
  tcp::socket sock;  // used by its session only
  // Valid while the connection is in the server's set (the session closes
  // the socket only after leaving it), so other threads may shut it down.
  const int fd;
  std::string peer;
  Lane& lane;
  // When the current wait for the client (bytes of a request, or room for
  // bytes of an answer) must have ended; the sweeper shuts the socket down
  // past it. kNever while the server itself has the next move.
  std::atomic<int64_t> deadline{kNever};
  // When that wait began: the oldest waiter gives way when the server is
  // full.
  std::atomic<int64_t> waitingSince{kNever};
  std::mutex mu;
  bool busy = false;  // guarded by mu: a request is being answered
  bool shut = false;  // guarded by mu
  bool evicted = false;  // guarded by the server's mu: made to give way

  void ReadWithin(std::chrono::nanoseconds d) {
    const int64_t now = NowNs();
    waitingSince.store(now);
    deadline.store(now + d.count());
  }
  void NoDeadline() {
    deadline.store(kNever);
    waitingSince.store(kNever);
  }
  // Ends the connection from any thread: its pending read or write fails.
  void ShutDown() { ::shutdown(fd, SHUT_RDWR); }
};

// Writes bufs whole. Most answers fit the socket's buffer and go out at
// once, without a trip through the event loop; the rest waits for room,
// and a client that takes no byte for `stall` is cut (the sweeper shuts
// the socket down), however long the whole answer takes.
template <class Buffers>
asio::awaitable<boost::system::error_code> WriteAll(Conn& c, const Buffers& bufs,
                                                    std::chrono::nanoseconds stall) {
  boost::system::error_code ec;
  const size_t total = asio::buffer_size(bufs);
  const size_t n = total == 0 ? 0 : c.sock.write_some(bufs, ec);
  if (ec == asio::error::would_block) {
    ec = {};
  } else if (ec || n == total) {
    co_return ec;
  }
  beast::buffers_suffix<Buffers> rest(bufs);
  rest.consume(n);
  for (size_t left = total - n; left > 0;) {
    c.ReadWithin(stall);
    auto [wec, wn] = co_await c.sock.async_write_some(rest, kTuple);
    if (wec) {
      ec = wec;
      break;
    }
    rest.consume(wn);
    left -= wn;
  }
  c.NoDeadline();
  co_return ec;
}

// Sends length bytes of file from offset with sendfile(2): the bytes go
// from the page cache to the socket, so a slow reader of a large file holds
// no buffer of ours. The same progress deadline as WriteAll.
asio::awaitable<base::Error> SendFileRange(Conn& c, int file, uint64_t offset, uint64_t length,
                                           std::chrono::nanoseconds stall) {
  off_t off = static_cast<off_t>(offset);
  base::Error err;
  while (length > 0) {
    const ssize_t r =
        ::sendfile(c.fd, file, &off, static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)));
    if (r > 0) {
      length -= static_cast<uint64_t>(r);
      continue;
    }
    // The file shrank under us: the promised length cannot be kept, so the
    // connection ends instead.
    if (r == 0) {
      err = base::New("file shrank while sent");
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = base::New(std::strerror(errno));
      break;
    }
    c.ReadWithin(stall);
    auto [wec] = co_await c.sock.async_wait(tcp::socket::wait_write, kTuple);
    if (wec) {
      err = base::New(wec.message());
      break;
    }
  }
  c.NoDeadline();
  co_return err;
}

// Request bodies of announced length are read into strings taken from here
// and handed back after the answer, so a stream of uploads neither
// allocates nor zero-fills a body each.
class BodyPool {
 public:
  // A string for a body of len bytes: a pooled one whose room suffices
  // (its size is its capacity, so it needs no filling), else an empty one
  // that the reader grows as bytes arrive.
  std::string Take(size_t len) {
    std::string s;
    if (len >= kMinPooled) {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < free_.size(); ++i) {
        if (free_[i].capacity() >= len) {
          s = std::move(free_[i]);
          bytes_ -= s.capacity();
          free_.erase(free_.begin() + static_cast<ptrdiff_t>(i));
          break;
        }
      }
    }
    return s;
  }
  void Give(std::string s) {
    if (s.capacity() < kMinPooled || s.capacity() > kMaxPooledBytes) return;
    s.resize(s.capacity());
    std::lock_guard lk(mu_);
    if (free_.size() >= kMaxPooled || bytes_ + s.capacity() > kMaxPooledBytes) return;
    bytes_ += s.capacity();
    free_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kMinPooled = 64 << 10;
  static constexpr size_t kMaxPooled = 8;
  static constexpr size_t kMaxPooledBytes = 8 << 20;
  std::mutex mu_;
  std::vector<std::string> free_;
  size_t bytes_ = 0;
};

}  // namespace

struct Server::Impl {
  explicit Impl(Server& s) : Impl(s, base::WithCancel(base::Context::Background())) {}
  Impl(Server& s, std::pair<base::Context, base::CancelFunc> c)
      : srv(s), ctx(std::move(c.first)), cancel(std::move(c.second)) {}

  Server& srv;
  // The listener has a loop and thread of its own, so that a lane held by
  // handlers never delays accepting.
  asio::io_context acceptIo;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> acceptGuard;
  std::thread acceptThread;
  std::optional<tcp::acceptor> acceptor;  // on acceptIo
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<std::thread> laneThreads;
  size_t nextLane = 0;  // on acceptIo
  base::Context ctx;
  base::CancelFunc cancel;
  std::atomic<bool> stopping{false};
  BodyPool bodies;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu
  std::map<std::string, size_t> connsPerClient;  // guarded by mu
  size_t leaving = 0;                            // guarded by mu: evicted, not yet gone
  // Bytes of answers held in memory while they are written: bodies the
  // handlers built. Files go out by sendfile and views of the
  // executable's own bytes are not copies, so neither counts.
  std::atomic<int64_t> held{0};

  // Handlers running, in all and by client address.
  std::mutex admitMu;
  int handlers = 0;                       // guarded by admitMu
  std::map<std::string, int> perClient;  // guarded by admitMu
  bool started = false;                   // guarded by mu
  bool bound = false;                     // guarded by mu
  bool finished = false;                  // guarded by mu
  int port = -1;                          // guarded by mu
  bool closing = false;                   // guarded by mu: the sweeper and helpers end

  // Helpers: threads that run a stuck lane's loop beside its own thread.
  std::vector<std::thread> helpers;  // guarded by mu
  size_t idleHelpers = 0;            // guarded by mu
  std::vector<Lane*> helpWanted;     // guarded by mu
  std::condition_variable helpCv;
  // The sweep's tick, on acceptIo. With no connection there is nothing to
  // sweep: the tick stops (parked) until the next connection is accepted.
  std::optional<asio::steady_timer> sweepTimer;
  bool sweepParked = false;  // on acceptIo

  bool Admit(const std::string& peer);
  // Under mu: room for one more connection from peer, making the
  // connection that has waited longest on its client give way when the
  // server is full. False when peer holds its share, or nothing can give
  // way.
  bool MakeRoomLocked(const std::string& peer);
  void Leave(const std::string& peer);
  base::Error Bind();
  asio::awaitable<void> Listen();
  asio::awaitable<void> Session(std::shared_ptr<Conn> c);
  asio::awaitable<void> Refuse(std::shared_ptr<Conn> c, int status);
  asio::awaitable<base::Error> WriteResponse(std::shared_ptr<Conn> c, const Request* req,
                                             Response* res, bool keepAlive);
  void RunHandler(Lane& lane, const Request& req, Response& res);
  void Sweep();
  void ArmSweep();
  void Help();
  void Forget(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lk(mu);
      if (conns.erase(c) > 0) {
        auto it = connsPerClient.find(c->peer);
        if (it != connsPerClient.end() && --it->second == 0) connsPerClient.erase(it);
        if (c->evicted) --leaving;
      }
    }
    cv.notify_all();
  }
  // Under mu. With idleOnly, only when no request is being answered on c.
  static void ShutDown(const std::shared_ptr<Conn>& c, bool idleOnly) {
    std::lock_guard lk(c->mu);
    if (idleOnly && c->busy) return;
    c->shut = true;
    c->ShutDown();
  }
  int HandlersRunning() const {
    int n = 0;
    for (const auto& l : lanes) n += l->inHandler.load();
    return n;
  }
};

Option Port(const std::string& port) {
  return [port](Server& s) { s.address = ":" + port; };
}

Option Listen(const std::string& address) {
  return [address](Server& s) { s.address = address; };
}

Option WriteTimeout(std::chrono::nanoseconds d) {
  return [d](Server& s) { s.writeTimeout = d; };
}

Option MaxConnections(size_t total, size_t perClient) {
  return [total, perClient](Server& s) {
    s.maxConnections = total;
    s.maxConnectionsPerClient = perClient;
  };
}

Server::Server() : App(std::make_unique<Router>()), impl_(std::make_unique<Impl>(*this)) {}

std::unique_ptr<Server> New(std::initializer_list<Option> opts) {
  auto s = std::make_unique<Server>();
  for (const auto& o : opts) o(*s);
  return s;
}

Server::~Server() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (!im.started) return;
  }
  (void)Shutdown();
  {
    // Handlers still running finish first (their connections are shut down
    // by now, so the sessions end as soon as they hand back); then the
    // sessions get a moment to leave.
    std::unique_lock lk(im.mu);
    auto quietSince = SteadyClock::now();
    while (!(im.conns.empty() && im.finished)) {
      im.cv.wait_for(lk, kSweepTick);
      if (im.HandlersRunning() > 0) quietSince = SteadyClock::now();
      if (SteadyClock::now() - quietSince > std::chrono::seconds(5)) break;
    }
    im.closing = true;
  }
  im.helpCv.notify_all();
  for (auto& l : im.lanes) {
    l->guard.reset();
    l->io.stop();
  }
  im.acceptGuard.reset();
  im.acceptIo.stop();
  im.acceptThread.join();
  for (auto& t : im.laneThreads) t.join();
  std::vector<std::thread> helpers;
  {
    std::lock_guard lk(im.mu);
    helpers.swap(im.helpers);
  }
  for (auto& t : helpers) t.join();
  // Sockets go before the loops they belong to.
  std::set<std::shared_ptr<Conn>> left;
  {
    std::lock_guard lk(im.mu);
    left.swap(im.conns);
  }
  left.clear();
  im.lanes.clear();
}

void Server::Start() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.started) return;
    im.started = true;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  const int n = std::clamp(static_cast<int>(hw == 0 ? 2 : hw), 2, kMaxIOThreads);
  for (int i = 0; i < n; ++i) {
    im.lanes.push_back(std::make_unique<Lane>());
    im.lanes.back()->guard.emplace(im.lanes.back()->io.get_executor());
    im.lanes.back()->runners = 1;
  }
  for (auto& l : im.lanes) im.laneThreads.emplace_back([l = l.get()] { l->io.run(); });
  im.acceptGuard.emplace(im.acceptIo.get_executor());
  asio::co_spawn(im.acceptIo, im.Listen(), asio::detached);
  im.sweepTimer.emplace(im.acceptIo);
  im.ArmSweep();
  im.acceptThread = std::thread([&im] { im.acceptIo.run(); });
}

int Server::ListeningPort(std::chrono::milliseconds wait) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, wait, [&] { return impl_->bound || impl_->finished; });
  return impl_->port;
}

size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

int64_t Server::BufferedAnswerBytes() const { return impl_->held.load(); }

int Server::HandlersRunning() const {
  std::lock_guard lk(impl_->mu);
  return impl_->HandlersRunning();
}

base::Error Server::Shutdown() {
  Impl& im = *impl_;
  im.cancel();
  std::unique_lock lk(im.mu);
  if (!im.started) return {};
  im.stopping = true;
  asio::post(im.acceptIo, [&im] {
    if (im.acceptor) {
      boost::system::error_code ec;
      im.acceptor->close(ec);
    }
  });
  for (const auto& c : im.conns) Impl::ShutDown(c, true);
  const auto deadline = SteadyClock::now() + shutdownTimeout;
  if (im.cv.wait_until(lk, deadline, [&] { return im.finished && im.conns.empty(); })) return {};
  for (const auto& c : im.conns) Impl::ShutDown(c, false);
  return base::ErrDeadlineExceeded;
}

// ---- sweeper and helpers ------------------------------------------------------

// Every tick, on the listener's loop (a timer, not a thread of its own):
// shuts down connections past their read deadline, and gives a helper to
// each lane whose runners have all sat in handlers since the last tick (a
// handler that blocks, such as a long STUN check, then holds only itself,
// not the other connections of its lane).
void Server::Impl::ArmSweep() {
  sweepTimer->expires_after(kSweepTick);
  sweepTimer->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Sweep();
  });
}

void Server::Impl::Sweep() {
  {
    std::lock_guard lk(mu);
    if (closing) return;
    // No connection, so no handler either (a session leaves the set only
    // once its handler has returned).
    if (conns.empty()) {
      sweepParked = true;
      return;
    }
    const int64_t now = NowNs();
    for (const auto& c : conns) {
      int64_t d = c->deadline.load();
      if (d <= now && c->deadline.compare_exchange_strong(d, kNever)) c->ShutDown();
    }
    for (auto& l : lanes) {
      const uint64_t starts = l->handlerStarts.load();
      const bool stuck = l->inHandler.load() >= l->runners.load() && starts == l->seenStarts;
      l->seenStarts = starts;
      if (!stuck || l->helpAsked.exchange(true)) continue;
      helpWanted.push_back(l.get());
      if (idleHelpers == 0 && helpers.size() < static_cast<size_t>(kHandlerThreads)) {
        helpers.emplace_back([this] { Help(); });
      } else {
        helpCv.notify_one();
      }
    }
  }
  ArmSweep();
}

void Server::Impl::Help() {
  std::unique_lock lk(mu);
  for (;;) {
    ++idleHelpers;
    helpCv.wait(lk, [&] { return closing || !helpWanted.empty(); });
    --idleHelpers;
    if (closing) return;
    Lane& l = *helpWanted.back();
    helpWanted.pop_back();
    lk.unlock();
    ++l.runners;
    l.helpAsked = false;
    for (;;) {
      l.io.run_for(kSweepTick * 4);
      if (l.io.stopped()) break;
      // Leave once another runner of the lane is free.
      int r = l.runners.load();
      if (r - l.inHandler.load() > 1 && l.runners.compare_exchange_strong(r, r - 1)) break;
    }
    if (l.io.stopped()) --l.runners;
    lk.lock();
  }
}

// ---- listener -----------------------------------------------------------------

base::Error Server::Impl::Bind() {
  const std::string& address = srv.address;
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const std::string portText = colon == std::string::npos ? "" : address.substr(colon + 1);
  int portNum = -1;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), portNum);
  if (perr != std::errc() || end != portText.data() + portText.size() || portNum < 0 ||
      portNum > 65535) {
    return base::Errorf("listen tcp {}: invalid port", address);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto open = [&](const tcp::endpoint& ep, bool dualStack) -> boost::system::error_code {
    boost::system::error_code ec;
    tcp::acceptor a(acceptIo);
    a.open(ep.protocol(), ec);
    if (ec) return ec;
    if (dualStack) a.set_option(asio::ip::v6_only(false), ec);
    // SO_REUSEADDR only: with SO_REUSEPORT a second instance could share the
    // port instead of finding it busy.
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) return ec;
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    acceptor.emplace(std::move(a));
    return {};
  };
  boost::system::error_code ec;
  const auto p = static_cast<unsigned short>(portNum);
  if (host.empty()) {
    // All interfaces, both families where the host has IPv6.
    ec = open(tcp::endpoint(asio::ip::address_v6::any(), p), true);
    if (ec == asio::error::address_family_not_supported)
      ec = open(tcp::endpoint(asio::ip::address_v4::any(), p), false);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return base::Errorf("listen tcp {}: invalid address", address);
    ec = open(tcp::endpoint(addr, p), false);
  }
  if (ec) return base::Errorf("listen tcp {}: bind: {}", address, ec.message());
  std::lock_guard lk(mu);
  bound = true;
  port = acceptor->local_endpoint().port();
  return {};
}

asio::awaitable<void> Server::Impl::Listen() {
  base::Error err;
  if (!ctx.Done()) {
    err = Bind();
    cv.notify_all();
  }
  if (!err && !ctx.Done()) {
    asio::steady_timer backoff(acceptIo);
    for (;;) {
      Lane& lane = *lanes[nextLane];
      auto [ec, sock] = co_await acceptor->async_accept(lane.io, kTuple);
      if (stopping || !acceptor->is_open()) break;
      if (ec) {
        backoff.expires_after(kAcceptBackoff);
        co_await backoff.async_wait(kTuple);
        continue;
      }
      nextLane = (nextLane + 1) % lanes.size();
      std::shared_ptr<Conn> c;
      {
        std::lock_guard lk(mu);
        std::string peer = PeerAddress(sock);
        if (!MakeRoomLocked(peer)) {
          boost::system::error_code ignored;
          sock.close(ignored);
          continue;
        }
        ++connsPerClient[peer];
        boost::system::error_code ignored;
        sock.set_option(asio::socket_base::keep_alive(true), ignored);
        sock.set_option(tcp::no_delay(true), ignored);
        tcp::socket plain(std::move(sock));
        plain.non_blocking(true, ignored);
        c = std::make_shared<Conn>(std::move(plain), std::move(peer), lane);
        c->ReadWithin(srv.readTimeout);
        conns.insert(c);
      }
      asio::co_spawn(lane.io, Session(c), asio::detached);
      if (std::exchange(sweepParked, false)) ArmSweep();
    }
  }
  if (acceptor) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  // The result is queued before Shutdown can return, so a caller that shut
  // the server down finds it on Notify.
  srv.notify.TryPut(ListenResult{err});
  srv.notify.Close();
  {
    std::lock_guard lk(mu);
    finished = true;
    port = -1;
  }
  cv.notify_all();
}

// ---- connections --------------------------------------------------------------

bool Server::Impl::MakeRoomLocked(const std::string& peer) {
  auto mine = connsPerClient.find(peer);
  if (mine != connsPerClient.end() && mine->second >= srv.maxConnectionsPerClient) return false;
  if (conns.size() - leaving < srv.maxConnections) return true;
  // Evicted connections leave within a loop turn; this bounds the set if
  // they are slow to.
  if (conns.size() >= srv.maxConnections + srv.maxConnections / 8) return false;
  // Full: the connection that has waited longest on its client (for a
  // request, or to take an answer) gives way. Connections whose handler
  // runs or whose stream paces itself wait on us, not on their client, and
  // stay.
  std::shared_ptr<Conn> oldest;
  int64_t since = kNever;
  for (const auto& c : conns) {
    const int64_t w = c->waitingSince.load();
    if (!c->evicted && w < since) {
      since = w;
      oldest = c;
    }
  }
  if (!oldest) return false;
  oldest->evicted = true;
  ++leaving;
  oldest->deadline.store(kNever);
  oldest->ShutDown();
  return true;
}

bool Server::Impl::Admit(const std::string& peer) {
  std::lock_guard lk(admitMu);
  if (handlers >= kMaxHandlers) return false;
  int& mine = perClient[peer];
  if (mine >= kMaxHandlersPerClient) return false;
  ++mine;
  ++handlers;
  return true;
}

void Server::Impl::Leave(const std::string& peer) {
  std::lock_guard lk(admitMu);
  --handlers;
  auto it = perClient.find(peer);
  if (it != perClient.end() && --it->second <= 0) perClient.erase(it);
}

void Server::Impl::RunHandler(Lane& lane, const Request& req, Response& res) {
  lane.inHandler.fetch_add(1);
  lane.handlerStarts.fetch_add(1);
  try {
    srv.App->Dispatch(req, res, ctx);
  } catch (...) {
    res = Response();
    res.status = 500;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "Internal Server Error";
  }
  lane.inHandler.fetch_sub(1);
}

asio::awaitable<void> Server::Impl::Refuse(std::shared_ptr<Conn> c, int status) {
  const std::string answer = PlainAnswer(status);
  auto ec = co_await WriteAll(*c, asio::buffer(answer), srv.writeTimeout);
  if (ec) co_return;
  c->ReadWithin(kLingerTime);
  // Drain what the client is still sending, for a moment, then close.
  boost::system::error_code sec;
  c->sock.shutdown(tcp::socket::shutdown_send, sec);
  std::array<char, 16 << 10> sink;
  for (size_t drained = 0; drained < kLingerBytes;) {
    auto [rec, got] = co_await c->sock.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    drained += got;
  }
}

asio::awaitable<base::Error> Server::Impl::WriteResponse(std::shared_ptr<Conn> c,
                                                         const Request* req, Response* res,
                                                         bool keepAlive) {
  const bool head = req->method == "HEAD";
  const bool bodyless = Bodyless(res->status);
  const auto stall = srv.writeTimeout;
  std::string h = StatusLine(res->status);
  for (const auto& [k, v] : res->headers) {
    if (base::AsciiEqualFold(k, "Content-Length") || base::AsciiEqualFold(k, "Transfer-Encoding")) continue;
    if (base::AsciiEqualFold(k, "Connection") && res->kind != Response::Kind::kStream) continue;
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  c->NoDeadline();

  if (res->kind == Response::Kind::kStream && !bodyless && !head) {
    h += "Transfer-Encoding: chunked\r\n\r\n";
    auto ec = co_await WriteAll(*c, asio::buffer(h), stall);
    base::Error werr;
    if (ec) werr = base::New(ec.message());
    asio::steady_timer timer(c->sock.get_executor());
    size_t ignored = 0;  // bytes a client sent after its stream request
    while (!werr && !ctx.Done()) {
      StreamStep step;
      try {
        step = res->stream(ctx);
      } catch (const std::exception&) {
        break;
      }
      if (!step.data.empty()) {
        const std::string size = fmt::format("{:x}\r\n", step.data.size());
        std::array<asio::const_buffer, 3> bufs{asio::buffer(size), asio::buffer(step.data),
                                               asio::buffer("\r\n", 2)};
        auto wec = co_await WriteAll(*c, bufs, stall);
        if (wec) {
          werr = base::New(wec.message());
          break;
        }
      }
      if (step.done) break;
      if (step.wait.count() > 0) {
        // The pause also watches the socket: a client that goes away ends
        // its stream (and frees what the stream holds) now, not at the next
        // write.
        timer.expires_after(step.wait);
        auto woke =
            co_await base::OnStrand(timer.async_wait(asio::use_awaitable) || ctx.AsyncWait() ||
                                    c->sock.async_wait(tcp::socket::wait_read, kTuple));
        if (woke.index() == 2) {
          char sink[4096];
          const ssize_t r = ::recv(c->fd, sink, sizeof sink, MSG_DONTWAIT);
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            werr = base::New("client closed the stream");
          } else if (r > 0 && (ignored += static_cast<size_t>(r)) > kLingerBytes) {
            werr = base::New("client sends on a stream");
          }
        }
      }
    }
    if (!werr) {
      auto eec = co_await WriteAll(*c, asio::buffer("0\r\n\r\n", 5), stall);
      if (eec) werr = base::New(eec.message());
    }
    if (res->streamEnd) res->streamEnd(werr);
    // What the stream holds (a slot, a sampler) goes with it.
    res->stream = nullptr;
    res->streamEnd = nullptr;
    co_return werr ? werr : base::New("stream ended");  // a stream's connection is not reused
  }

  uint64_t length = 0;
  if (res->kind == Response::Kind::kFile) {
    length = res->fileLength;
  } else if (res->kind == Response::Kind::kBuffer) {
    length = res->body.size();
  } else if (res->kind == Response::Kind::kView) {
    length = res->view.size();
  }
  if (!bodyless) h += fmt::format("Content-Length: {}\r\n", length);
  if (!keepAlive) h += "Connection: close\r\n";
  h += "\r\n";

  if (head || bodyless || res->kind == Response::Kind::kStream) {
    auto ec = co_await WriteAll(*c, asio::buffer(h), stall);
    co_return ec ? base::New(ec.message()) : base::Error();
  }
  if (res->kind == Response::Kind::kBuffer || res->kind == Response::Kind::kView) {
    const std::string_view body =
        res->kind == Response::Kind::kView ? res->view : std::string_view(res->body);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(h), asio::buffer(body.data(), body.size())};
    auto ec = co_await WriteAll(*c, bufs, stall);
    co_return ec ? base::New(ec.message()) : base::Error();
  }
  auto ec = co_await WriteAll(*c, asio::buffer(h), stall);
  if (ec) co_return base::New(ec.message());
  co_return co_await SendFileRange(*c, res->file->fd, res->fileOffset, length, stall);
}

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Conn> c) {
  // Room for a whole header block; bodies pass through in pieces.
  beast::flat_buffer buf(kHeaderLimit + (16 << 10));
  bool first = true;
  while (!stopping) {
    if (!first && buf.size() == 0) {
      // Idle between requests: the read waits in the event loop (the last
      // one drained the socket, so it tries nothing first).
      c->ReadWithin(kKeepAliveTimeout);
      auto [ec, n] = co_await c->sock.async_read_some(buf.prepare(4096), kTuple);
      if (ec || stopping) break;
      buf.commit(n);
    }
    if (std::exchange(first, false)) {
      // The read time-out counts from when the server starts reading (a
      // lane held by handlers may start it late), but the wait began at
      // the accept: that is the age by which the oldest waiter gives way.
      c->deadline.store(NowNs() + srv.readTimeout.count());
    } else {
      c->ReadWithin(srv.readTimeout);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(kBodyLimit);
    const auto hec = co_await ReadHead(c->sock, buf, parser);
    if (hec) {
      if (hec == http::error::header_limit || hec == http::error::buffer_overflow) {
        co_await Refuse(c, 431);
      } else if (hec == http::error::body_limit) {
        co_await Refuse(c, 413);
      } else if (IsMalformed(hec)) {
        co_await Refuse(c, 400);
      }
      break;
    }
    if (base::AsciiEqualFold(parser.get()[http::field::expect], "100-continue") && !parser.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      // The request's read deadline stands through this write.
      const int64_t d = c->deadline.load(), since = c->waitingSince.load();
      auto cec = co_await WriteAll(*c, asio::buffer(kContinue), srv.writeTimeout);
      if (cec) break;
      c->waitingSince.store(since);
      c->deadline.store(d);
    }
    // A body of announced length (already checked against the limit with
    // the header) is read straight into its final string, as much at a
    // time as has arrived; only chunked bodies go through the parser. The
    // string grows with what arrives, never ahead of it by more than a
    // step, so a client that announces 4 MiB and sends nothing costs
    // nothing.
    std::string sized;
    bool direct = false;
    if (!parser.is_done() && parser.content_length() && !parser.chunked()) {
      const size_t len = static_cast<size_t>(*parser.content_length());
      sized = bodies.Take(len);
      const auto room = [&](size_t have) {
        const size_t want = std::min(len, have + kBodyStep);
        if (sized.size() < want) sized.resize(want);
      };
      room(buf.size());
      size_t have =
          asio::buffer_copy(asio::buffer(sized.data(), std::min(sized.size(), len)), buf.data());
      buf.consume(have);
      boost::system::error_code bec;
      while (have < len) {
        room(have);
        auto [rec, got] = co_await c->sock.async_read_some(
            asio::buffer(sized.data() + have, std::min(sized.size(), len) - have), kTuple);
        if (rec) {
          bec = rec;
          break;
        }
        have += got;
      }
      if (bec) break;
      sized.resize(len);
      direct = true;
    } else if (!parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(c->sock, buf, parser, kTuple);
      if (bec) {
        if (bec == http::error::body_limit) {
          co_await Refuse(c, 413);
        } else if (IsMalformed(bec)) {
          co_await Refuse(c, 400);
        }
        break;
      }
    }
    c->NoDeadline();
    const bool keepAlive = parser.keep_alive();
    auto msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = PathOf(req.target);
    req.remoteAddr = c->peer;
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = direct ? std::move(sized) : std::move(msg.body());

    {
      std::lock_guard lk(c->mu);
      if (c->shut) break;
      c->busy = true;
    }
    Response res;
    bool busyAnswer = false;
    if (Admit(c->peer)) {
      RunHandler(c->lane, req, res);
      Leave(c->peer);
    } else {
      busyAnswer = true;
      res.status = 503;
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      res.headers.Set("Retry-After", "1");
      res.body = "Service Unavailable: too many requests at once";
    }
    const bool reuse = keepAlive && !stopping && !busyAnswer;
    // The request's body is done with: a client slow to take the answer
    // must not keep it in memory.
    bodies.Give(std::move(req.body));
    req.body = std::string();
    const int64_t buffered =
        res.kind == Response::Kind::kBuffer ? static_cast<int64_t>(res.body.size()) : 0;
    held += buffered;
    base::Error werr = co_await WriteResponse(c, &req, &res, reuse);
    held -= buffered;
    {
      std::lock_guard lk(c->mu);
      c->busy = false;
    }
    if (werr || !reuse) break;
  }
  Forget(c);
  boost::system::error_code ignored;
  c->sock.close(ignored);
}

}  // namespace pkg::httpserver
