// The repository's test bed: the control-plane client's (development control
// plane, public-address endpoint, fake daemons, virtual time) with a Helper
// over the client and a configuration store in a scratch directory.
#pragma once

#include <filesystem>

#include "tools/testing/hubcli_client_testing.h"
#include "internal/agent_testing.h"
#include "internal/repo/saas/helper.h"

namespace internal::repo::saas::testing {

class HelperFixture : public hubcli::testing::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    dir = internal::testing::ScratchDir();
    cfg = internal::testing::LoadConfig(dir, Yaml());
  }
  void TearDown() override {
    helper.reset();
    for (auto& c : others) c.reset();
    ClientFixture::TearDown();
    std::filesystem::remove_all(dir);
  }
  // The configuration file the test starts from.
  virtual std::string Yaml() { return "client_name: 本机a\nport: \"9391\"\n"; }

  void MakeHelper() {
    MakeClient();
    helper = std::make_unique<Helper>(std::move(client), log, cfg);
  }

  // Another member of the network, joined through its own client.
  std::string JoinOther(const std::string& nodeId, const std::string& uuid) {
    auto opts = Options();
    opts.push_back(hubcli::WithNodeID(nodeId));
    opts.push_back(hubcli::WithName("member " + nodeId));
    auto c = hubcli::NewClient(std::move(opts));
    EXPECT_TRUE(c.ok());
    EXPECT_FALSE((*c)->JointNetwork(uuid));
    others.push_back(std::move(*c));
    return others.back()->CurrentDaemon()->LocalID();
  }

  // Moves virtual time on until the helper's client lists n other members.
  bool WaitForMembers(size_t n) {
    for (int i = 0; i < 40; ++i) {
      auto cur = helper->Client()->Current();
      if (cur && cur->LocalPeers.size() >= n) return true;
      clock.Advance(std::chrono::seconds(1));
      hubcli::testing::Eventually(
          [&] {
            auto c = helper->Client()->Current();
            return c && c->LocalPeers.size() >= n;
          },
          std::chrono::milliseconds(100));
    }
    return false;
  }

  std::filesystem::path dir;
  config::Config cfg;
  internal::testing::RecordingLog log;
  std::unique_ptr<Helper> helper;
  std::vector<std::unique_ptr<hubcli::Client>> others;
};

}  // namespace internal::repo::saas::testing
