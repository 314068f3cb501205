// mDNS discovery between our node and js-libp2p's, each in a network
// namespace of its own joined by a veth pair: each finds the other under
// the service name the daemon uses, and we can dial what we found. Needs
// root; nothing leaves the two namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "libp2p/host/host.h"
#include "libp2p/mdns/mdns.h"
#include "tests/interop/jsnode/js_node.h"

namespace libp2p::mdns {
namespace {

using interop::JsNode;
using nlohmann::json;
using namespace std::chrono_literals;

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

struct Found : Notifee {
  std::mutex mu;
  std::vector<core::AddrInfo> seen;
  void HandlePeerFound(const core::AddrInfo& i) override {
    std::lock_guard l(mu);
    seen.push_back(i);
  }
  std::optional<core::AddrInfo> Of(const std::string& id) {
    std::lock_guard l(mu);
    for (auto& i : seen)
      if (i.ID.ToString() == id) return i;
    return std::nullopt;
  }
};

class MdnsJsInterop : public ::testing::Test {
 protected:
  std::string a = "vzmjs-a-" + std::to_string(getpid()), b = "vzmjs-b-" + std::to_string(getpid());
  int rootNs = -1;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(Sh("ip netns add " + a + " && ip netns add " + b));
    ASSERT_TRUE(Sh("ip -n " + a + " link add vja type veth peer name vjb netns " + b));
    ASSERT_TRUE(
        Sh("ip -n " + a + " addr add 10.78.0.1/24 dev vja && ip -n " + a + " link set vja up"));
    ASSERT_TRUE(
        Sh("ip -n " + b + " addr add 10.78.0.2/24 dev vjb && ip -n " + b + " link set vjb up"));
    // js sends its multicast without choosing an interface: the group needs
    // a route there.
    ASSERT_TRUE(Sh("ip -n " + b + " route add 224.0.0.0/4 dev vjb"));
    // This thread, and the threads it starts from here on (our runtime),
    // live in namespace a.
    rootNs = open("/proc/self/ns/net", O_RDONLY);
    int fd = open(("/var/run/netns/" + a).c_str(), O_RDONLY);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
  }
  void TearDown() override {
    if (rootNs >= 0) {
      (void)setns(rootNs, CLONE_NEWNET);
      close(rootNs);
    }
    if (geteuid() == 0)
      (void)Sh("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null");
  }
};

TEST_F(MdnsJsInterop, EachFindsTheOther) {
  Found found;
  {
    base::Runtime rt(2);
    host::Options ho;
    ho.listenAddrs = {core::Multiaddr::FromString("/ip4/0.0.0.0/tcp/0").value()};
    auto h = host::Host::New(rt.Executor(), std::move(ho));
    ASSERT_TRUE(h) << h.error().Message();
    Options mo;
    mo.queryInterval = 1s;
    mo.interfaceInterval = 200ms;
    auto svc = Service::New(**h, "_d2orivi._udp", &found, mo);
    ASSERT_TRUE(svc) << svc.error().Message();
    ASSERT_FALSE((*svc)->Start());

    interop::JsNodeOptions jo;
    jo.prefix = {"ip", "netns", "exec", b};
    auto js = JsNode::Start({{"listen", {"/ip4/10.78.0.2/tcp/0"}},
                             {"mdns", {{"serviceTag", "_d2orivi._udp.local"}, {"interval", 1000}}},
                             {"allowDial", {"10.78.0.0/24"}},
                             {"quiet", true}},
                            jo);
    // The checks return early on failure; the service and host still close.
    [&] {
      ASSERT_TRUE(js) << js.error().Message();
      const std::string ours = (*h)->ID().ToString();
      // js finds us, at our address on the link.
      auto ev = (*js)->WaitEvent(
          "peer:discovery", [&](const json& e) { return e.value("peer", "") == ours; }, 20s);
      ASSERT_TRUE(ev) << (*js)->StderrTail();
      EXPECT_NE(ev->dump().find("/ip4/10.78.0.1/tcp/"), std::string::npos) << ev->dump();
      // We find js, and what we found is enough to connect.
      std::optional<core::AddrInfo> them;
      for (int i = 0; i < 200 && !(them = found.Of((*js)->PeerId())); ++i)
        std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(them);
      ASSERT_FALSE(them->Addrs.empty());
      EXPECT_EQ(them->Addrs[0].ValueForProtocol(core::kIp4), "10.78.0.2");
      auto fut = asio::co_spawn(
          rt.Executor(),
          [&]() -> asio::awaitable<bool> {
            co_return !(co_await (*h)->Connect(base::Context::Background(), *them));
          },
          asio::use_future);
      ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(fut.get());
    }();
    if (js) (*js)->Stop();
    auto done = asio::co_spawn(
        rt.Executor(),
        [&]() -> asio::awaitable<void> {
          co_await (*svc)->Close();
          co_await (*h)->Close();
        },
        asio::use_future);
    done.wait();
  }
}

}  // namespace
}  // namespace libp2p::mdns
