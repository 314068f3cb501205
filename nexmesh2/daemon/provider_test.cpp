/*
 * Tests the provider client against local services that answer with a fixed reply, refuse
 * connections, stay silent, or only read a TLS ClientHello. The URL helpers are checked through
 * tables of cases. Canned serves one status and body from a background thread and records the
 * targets of GET requests. HelloReader accepts one loopback connection and parses the ALPN list
 * out of its first TLS record. ProviderTest holds one client, a background context and a
 * two-thread runtime, and most lookup cases run through both GetProvider and GetProviderAsync to
 * check that they agree.
 */
#include "nexmesh2/daemon/provider.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "libp2p/core/async_signal.h"
#include "libp2p/core/peer_id.h"
#include "nexmesh2/daemon/daemon_testing.h"
#include "tools/devprovider/server.h"

namespace nexmesh2::daemon {
namespace {

// The failing cases cover a space in the host, a bad percent escape, an empty scheme and an empty
// base. The "?x=1" case shows the joined path goes in before the base's query.
TEST(JoinURLPathTest, Cases) {
  struct Case {
    std::string base, want;
    bool ok;
  } cases[] = {
      {"https://p.example", "https://p.example/provider/get", true},
      {"https://p.example/", "https://p.example/provider/get", true},
      {"http://127.0.0.1:8700/api/", "http://127.0.0.1:8700/api/provider/get", true},
      {"http://h/api?x=1", "http://h/api/provider/get?x=1", true},
      {"provider.example", "http://provider.example/provider/get", true},
      {"provider.example:8700", "http://provider.example:8700/provider/get", true},
      {"http://bad host", "", false},
      {"http://h/%zz", "", false},
      {"://h", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto r = JoinURLPath(c.base, "/provider/get");
    EXPECT_EQ(r.ok(), c.ok) << c.base;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.base;
    }
  }
}

// An existing "id" is dropped, while "idx" stays because only the whole key matches. A bare "?"
// gains no leading "&", and "#top" stays after the new parameter.
TEST(SetQueryParamTest, Cases) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://h/provider/get", "http://h/provider/get?id=12D3"},
      {"http://h/provider/get?x=1", "http://h/provider/get?x=1&id=12D3"},
      {"http://h/provider/get?x=1&y=2", "http://h/provider/get?x=1&y=2&id=12D3"},
      {"http://h/provider/get?", "http://h/provider/get?id=12D3"},
      {"http://h/provider/get?id=old&x=1", "http://h/provider/get?x=1&id=12D3"},
      {"http://h/provider/get?idx=1", "http://h/provider/get?idx=1&id=12D3"},
      {"http://h/provider/get?x=1#top", "http://h/provider/get?x=1&id=12D3#top"},
  };
  for (const auto& c : cases) EXPECT_EQ(SetQueryParam(c.url, "id", "12D3"), c.want) << c.url;
  // Space, "&" and "/" are escaped as %20, %26 and %2F, so the value cannot split the query or the
  // path.
  EXPECT_EQ(SetQueryParam("http://h/p", "id", "a b&c/"), "http://h/p?id=a%20b%26c%2F");
}

// A minimal HTTP service answering every request with a fixed reply.
class Canned {
 public:
  // Only the GET handler records the target, so Targets lists lookups alone. bind_to_any_port
  // picks the port before the thread starts, so URL is valid once the constructor returns. The
  // wait on is_running keeps early requests from meeting a server that is not listening yet.
  Canned(int status, std::string body) {
    // status and body are captured by copy because the handlers outlive the constructor's frame.
    srv_.Get(".*", [=, this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = status;
      res.set_content(body, "application/json");
    });
    srv_.Post(".*", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    t_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come first: it makes listen_after_bind return, and only then can join finish.
  ~Canned() {
    srv_.stop();
    t_.join();
  }
  // The request targets (path and query) seen so far.
  std::vector<std::string> Targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lk(mu_);
    targets_.push_back(req.target);
  }
  std::mutex mu_;
  std::vector<std::string> targets_;
  httplib::Server srv_;
  std::thread t_;
  int port_ = 0;
};

// Takes one TCP connection on loopback and reads a TLS ClientHello from it:
// the application protocols the client offers (ALPN), in its order.
class HelloReader {
 public:
  // Binding port 0 lets the kernel choose a free port, which getsockname then reports. The read
  // runs on std::async so the test can make its request and block on Alpn later. A setup failure
  // is only recorded, not thrown.
  HelloReader() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(sa.sin_port);
    result_ = std::async(std::launch::async, [this] { return read(); });
  }
  ~HelloReader() { close(fd_); }
  int Port() const { return port_; }
  // Empty optional when no ClientHello came.
  std::optional<std::vector<std::string>> Alpn() { return result_.get(); }

 private:
  // Reads until the whole first record has arrived or the peer stops sending.
  std::optional<std::vector<std::string>> read() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return std::nullopt;
    std::vector<uint8_t> b;
    uint8_t buf[4096];
    // One record: a 5-byte header and its length.
    auto recordEnd = [&] { return size_t{5} + size_t(b[3] << 8 | b[4]); };
    // The size check comes first so recordEnd never reads a header that has not fully arrived.
    while (b.size() < 5 || b.size() < recordEnd()) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      b.insert(b.end(), buf, buf + n);
    }
    close(c);
    // 22 is the TLS handshake content type; anything else, such as plain HTTP, yields no result.
    if (b.size() < 5 || b[0] != 22) return std::nullopt;
    // end is clamped to the bytes received, so a truncated record is never read past.
    size_t end = std::min(b.size(), recordEnd());
    // Past end, u16 gives 0, so a truncated hello advances in small steps and the loops stop
    // instead of reading out of range.
    auto u16 = [&](size_t at) { return at + 2 <= end ? size_t(b[at] << 8 | b[at + 1]) : 0; };
    // Skips 43 bytes to reach the session id length.
    size_t at = 5 + 4 + 2 + 32;  // record, handshake header, version, random
    if (at >= end) return std::nullopt;
    at += 1 + b[at];   // session id
    at += 2 + u16(at);  // cipher suites
    // This check guards the read of the compression-methods length byte on the next line.
    if (at >= end) return std::nullopt;
    at += 1 + b[at];  // compression methods
    // extEnd is also clamped, so a declared extensions length larger than the data cannot carry
    // the loop further.
    size_t extEnd = std::min(end, at + 2 + u16(at));
    at += 2;
    std::vector<std::string> protos;
    while (at + 4 <= extEnd) {
      size_t type = u16(at), len = u16(at + 2);
      at += 4;
      // The ALPN data opens with a 2-byte list length, hence p starts at at + 2. Each name follows
      // as a length byte and its bytes: "http/1.1" is 8 followed by eight characters.
      if (type == 16) {  // application_layer_protocol_negotiation
        for (size_t p = at + 2; p < at + len && p < extEnd;) {
          size_t n = b[p];
          // The copy is clamped to end in case a name's length byte overshoots the record.
          protos.emplace_back(b.begin() + long(p + 1), b.begin() + long(std::min(p + 1 + n, end)));
          p += 1 + n;
        }
      }
      at += len;
    }
    return protos;
  }
  int fd_ = -1;
  int port_ = 0;
  std::future<std::optional<std::vector<std::string>>> result_;
};

// A port with nothing listening behind it.
const std::string kRefused = "http://127.0.0.1:1";

class ProviderTest : public ::testing::Test {
 protected:
  libp2p::core::PeerId id = *libp2p::core::PeerId::Decode(testing::NewIdentity().id);
  ProviderClient client{std::chrono::seconds(5)};
  base::Context ctx = base::Context::Background();
  mlog::Logger log;
  base::Runtime rt{2};
  // The lookup as the daemon runs it: a coroutine on the runtime.
  base::Result<std::optional<libp2p::core::AddrInfo>> Async(std::vector<std::string> servers,
                                                            base::Context c) {
    // RunOn blocks until the coroutine ends on the runtime's threads and returns its result.
    return base::testing::RunOn(rt, GetProviderAsync(&client, std::move(servers), c, id, &log));
  }
};

// A 500 still counts as an answer, so the refused first server is passed over and the call
// succeeds. When every server fails, the error joins one line per server, each naming its method
// and quoted URL.
TEST_F(ProviderTest, AdvertiseSucceedsAtTheFirstServerThatAnswersAtAll) {
  Canned err500(500, "oops");
  libp2p::core::AddrInfo self{id, {*libp2p::core::Multiaddr::FromString("/ip4/10.0.0.1/tcp/4001")}};
  EXPECT_FALSE(AddProvider(client, {kRefused, err500.URL()}, ctx, self));
  EXPECT_FALSE(AddProvider(client, {}, ctx, self));
  auto err = AddProvider(client, {kRefused, "http://bad host"}, ctx, self);
  ASSERT_TRUE(err);
  auto lines = err.Message();
  EXPECT_NE(lines.find("POST \"http://127.0.0.1:1/provider/add\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\nfailed to join URL path: "), std::string::npos) << lines;

  // The dev provider stores what was posted, and both lookup forms must return that same record.
  tools::devprovider::Server dev;
  auto port = dev.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  EXPECT_FALSE(AddProvider(client, {"127.0.0.1:" + std::to_string(*port)}, ctx,
                           self));  // bare host: plain HTTP
  EXPECT_EQ(dev.Record(id.ToString()), self.ToJson());
  auto got = GetProvider(client, {"http://127.0.0.1:" + std::to_string(*port)}, ctx, id, log);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ToJson(), self.ToJson());
  auto async = Async({"http://127.0.0.1:" + std::to_string(*port)}, ctx);
  ASSERT_TRUE(async.ok()) << async.error().Message();
  ASSERT_TRUE(async->has_value());
  EXPECT_EQ((*async)->ToJson(), self.ToJson());
}

// A service that takes connections and never answers. Lookups run side by
// side, none waiting for another: sixteen of them all end with their time
// limit by about one limit, and a cancelled one ends at once. A few lookup
// threads would take a limit per round of them.
TEST_F(ProviderTest, ConcurrentLookupsOfASilentServiceEndByOneTimeLimit) {
  // The listener never accepts, but with a backlog of 64 the kernel completes the handshake for
  // all 17 connections. Each request therefore connects and then waits for a reply until its time
  // limit.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(listen(fd, 64), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  constexpr auto kLimit = std::chrono::seconds(2);
  ProviderClient slow{kLimit};
  constexpr int kLookups = 16;
  std::vector<std::string> errors(kLookups);
  std::string cancelled;
  const auto start = std::chrono::steady_clock::now();
  auto [cctx, cancel] = base::WithCancel(ctx);
  base::testing::RunOn(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Counts the sixteen uncancelled lookups plus the cancelled one.
    std::atomic<int> left{kLookups + 1};
    libp2p::core::AsyncSignal done(ex);
    const std::vector<std::string> servers(1, silent);
    auto one = [&](base::Context c, std::string* out) -> asio::awaitable<void> {
      auto r = co_await GetProviderAsync(&slow, servers, c, id, &log);
      *out = r.ok() ? "no error" : r.error().Message();
      // The decrement and the test happen in one atomic step, so exactly one lookup sees zero and
      // notifies.
      if (--left == 0) done.Notify();
    };
    // ctx is never cancelled, so these sixteen can only end by their time limit.
    for (auto& e : errors) asio::co_spawn(ex, one(ctx, &e), asio::detached);
    asio::co_spawn(ex, one(cctx, &cancelled), asio::detached);
    // The cancel comes after 200 ms, while every lookup is already waiting on the silent service.
    asio::steady_timer t(ex, std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
    cancel();
    while (left.load() > 0) co_await done.Wait();
  });
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  for (const auto& e : errors) EXPECT_NE(e.find("timed out"), std::string::npos) << e;
  EXPECT_NE(cancelled.find("context canceled"), std::string::npos) << cancelled;
  // Each of the sixteen waits a full limit, so at least 2 s pass. Run one after another they would
  // take about 32 s, so under 6 s shows they overlapped.
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, 3 * kLimit) << "the lookups waited for one another";
}

// Errors from several servers are joined with newlines in server order. A nonzero code surfaces as
// the service's message.
TEST_F(ProviderTest, LookupFailuresSayWhy) {
  Canned notFound(404, "");
  Canned refusal(200, R"({"code":7,"message":"no such node: 12D3"})");
  Canned garbage(200, "<html>");
  Canned badData(200, R"({"code":0,"message":"","data":{"ID":"x"}})");
  struct Case {
    std::vector<std::string> servers;
    std::string want;
  } cases[] = {
      {{notFound.URL()}, "[GET]" + notFound.URL() + "/provider/get: 404"},
      {{refusal.URL()}, "no such node: 12D3"},
      {{notFound.URL(), refusal.URL()},
       "[GET]" + notFound.URL() + "/provider/get: 404\nno such node: 12D3"},
  };
  for (const auto& c : cases) {
    auto r = GetProvider(client, c.servers, ctx, id, log);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    auto a = Async(c.servers, ctx);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Message(), c.want);
  }
  // "<html>" is not a reply envelope, so parsing fails; badData's envelope parses, but its record
  // does not scan.
  auto ga = Async({garbage.URL()}, ctx);
  ASSERT_FALSE(ga.ok());
  EXPECT_EQ(ga.error().Message().rfind("failed to parse response: ", 0), 0u);
  auto g = GetProvider(client, {garbage.URL()}, ctx, id, log);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Message().rfind("failed to parse response: ", 0), 0u) << g.error().Message();
  auto b = GetProvider(client, {badData.URL()}, ctx, id, log);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message().rfind("failed to scan response data: ", 0), 0u)
      << b.error().Message();

  auto none = GetProvider(client, {}, ctx, id, log);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// The refused first server only moves the lookup on to the next one, and a record with an empty
// address list is still a record.
TEST_F(ProviderTest, EmptyAddressListIsARecordWithoutAddresses) {
  Canned ok(200, R"({"code":0,"message":"","data":{"ID":")" + id.ToString() + R"(","Addrs":[]}})");
  auto r = GetProvider(client, {kRefused, ok.URL()}, ctx, id, log);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->ID, id);
  EXPECT_TRUE((*r)->Addrs.empty());
}

TEST_F(ProviderTest, LookupAddsItsIdToAQueryTheBaseAlreadyHolds) {
  Canned ok(200, R"({"code":0,"message":"","data":{"ID":")" + id.ToString() + R"(","Addrs":[]}})");
  auto r = GetProvider(client, {ok.URL() + "/api?x=1"}, ctx, id, log);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The target shows the joined path after "/api", and the id appended after the query the base
  // already held.
  EXPECT_EQ(ok.Targets(), std::vector<std::string>{"/api/provider/get?x=1&id=" + id.ToString()});
}

// Over TLS libcurl offers HTTP/2 unless told otherwise; the service speaks
// HTTP/1.1.
TEST_F(ProviderTest, RequestsOverTLSOfferOnlyHTTP11) {
  // The reader never answers the handshake, so the request fails. Only the protocols offered in
  // the ClientHello are checked.
  HelloReader hello;
  auto r = GetProvider(client, {"https://127.0.0.1:" + std::to_string(hello.Port())}, ctx, id, log);
  EXPECT_FALSE(r.ok()) << "the reader answers no handshake";
  auto alpn = hello.Alpn();
  ASSERT_TRUE(alpn) << "no ClientHello arrived";
  EXPECT_EQ(*alpn, std::vector<std::string>{"http/1.1"});
}

// Cancelling before the request means it fails without waiting, and the error still matches
// ErrCanceled through base::Is.
TEST_F(ProviderTest, CancelledContextFailsTheRequest) {
  auto [c, cancel] = base::WithCancel(ctx);
  cancel();
  Canned ok(200, "{}");
  auto r = GetProvider(client, {ok.URL()}, c, id, log);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
}

}  // namespace
}  // namespace nexmesh2::daemon
