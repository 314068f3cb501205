#include "nexmesh2/daemon/provider.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "libp2p/core/peer_id.h"
#include "nexmesh2/daemon/daemon_testing.h"
#include "tools/devprovider/server.h"

namespace nexmesh2::daemon {
namespace {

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
    if (r.ok()) EXPECT_EQ(*r, c.want) << c.base;
  }
}

// A minimal HTTP service answering every request with a fixed reply.
class Canned {
 public:
  Canned(int status, std::string body) {
    srv_.Get(".*", [=](const httplib::Request&, httplib::Response& res) {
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
  ~Canned() {
    srv_.stop();
    t_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  std::thread t_;
  int port_ = 0;
};

// A port with nothing listening behind it.
const std::string kRefused = "http://127.0.0.1:1";

class ProviderTest : public ::testing::Test {
 protected:
  libp2p::core::PeerId id = *libp2p::core::PeerId::Decode(testing::NewIdentity().id);
  ProviderClient client{std::chrono::seconds(5)};
  base::Context ctx = base::Context::Background();
  mlog::Logger log;
};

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
}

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
  }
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

TEST_F(ProviderTest, EmptyAddressListIsARecordWithoutAddresses) {
  Canned ok(200, R"({"code":0,"message":"","data":{"ID":")" + id.ToString() + R"(","Addrs":[]}})");
  auto r = GetProvider(client, {kRefused, ok.URL()}, ctx, id, log);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->ID, id);
  EXPECT_TRUE((*r)->Addrs.empty());
}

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
