// Hole punching in the NAT lab: two of our nodes start on a relayed
// connection through the lab's js relay. Behind endpoint-independent
// routers the hole punch service replaces it with a direct TCP connection
// (simultaneous open) and new streams take that; behind a symmetric router
// no mapping is predictable, so they stay relayed and keep working.
// Root only; skipped otherwise.
#include <gtest/gtest.h>

#include "tests/e2e/holepunch_lab.h"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<HolePunchLab> Build(NatType a, NatType b) {
  if (auto why = NatLab::WhyNot(); !why.empty()) return nullptr;
  auto l = HolePunchLab::New(a, b);
  EXPECT_TRUE(l.ok()) << l.error().Message();
  return l.ok() ? std::move(*l) : nullptr;
}

TEST(HolePunchLabTest, ConeNatsUpgradeFromRelayToDirect) {
  if (auto why = NatLab::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  auto lab = Build(NatType::kEndpointIndependent, NatType::kEndpointIndependent);
  ASSERT_TRUE(lab);
  ASSERT_FALSE(lab->DialRelayed()) << "no relayed connection";
  auto took = lab->WaitDirect(30s);
  ASSERT_TRUE(took.ok()) << took.error().Message();
  std::cout << "relayed to direct in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count() << " ms\n";

  // The direct connection runs between the two routers' mappings, and new
  // streams both ways take it.
  const auto aid = lab->A().host->ID(), bid = lab->B().host->ID();
  auto viaA = lab->A().Echo(bid, "from a");
  ASSERT_TRUE(viaA.ok()) << viaA.error().Message();
  EXPECT_FALSE(libp2p::core::IsRelayAddr(*viaA)) << viaA->ToString();
  EXPECT_TRUE(viaA->ToString().starts_with("/ip4/" + lab->B().wan + "/tcp/")) << viaA->ToString();
  auto viaB = lab->B().Echo(aid, "from b");
  ASSERT_TRUE(viaB.ok()) << viaB.error().Message();
  EXPECT_TRUE(viaB->ToString().starts_with("/ip4/" + lab->A().wan + "/tcp/")) << viaB->ToString();
  EXPECT_EQ(lab->A().hp->Failures() + lab->B().hp->Failures(), 0u);
}

TEST(HolePunchLabTest, BehindASymmetricNatTheyStayRelayedAndKeepWorking) {
  if (auto why = NatLab::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  // a behind the symmetric router: each destination sees another port.
  auto lab = Build(NatType::kSymmetric, NatType::kEndpointIndependent);
  ASSERT_TRUE(lab);
  ASSERT_FALSE(lab->DialRelayed()) << "no relayed connection";
  // b, holding the inbound relayed connection, tries and gives up.
  const auto aid = lab->A().host->ID(), bid = lab->B().host->ID();
  auto& b = lab->B();
  auto until = std::chrono::steady_clock::now() + 40s;
  while (b.hp->Failures() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(b.hp->Failures(), 0u);
  EXPECT_EQ(b.hp->Successes(), 0u);
  EXPECT_FALSE(lab->A().HasDirectTo(bid));
  EXPECT_FALSE(b.HasDirectTo(aid));
  for (int i = 0; i < 3; i++) {
    auto via = lab->A().Echo(bid, "still relayed " + std::to_string(i));
    ASSERT_TRUE(via.ok()) << via.error().Message();
    EXPECT_TRUE(libp2p::core::IsRelayAddr(*via)) << via->ToString();
  }
  auto back = b.Echo(aid, "back");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(libp2p::core::IsRelayAddr(*back)) << back->ToString();
}

}  // namespace
}  // namespace tests::e2e
