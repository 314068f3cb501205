/*
 * Checks public-address discovery against local echo servers that delay, fail, answer blank text
 * or answer an address, counting each server's requests to show which failures are retried and
 * that asking stops at the first text answer. The settings test here checks list splitting, the
 * built-in lists and their replacement through VZ_BOOTSTRAPS.
 */
#include "hubcli/public_ip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "hubcli/settings.h"
#include "tools/devecho/server.h"

namespace hubcli {
namespace {

using namespace std::chrono_literals;

TEST(PublicIP, FirstEndpointWithATextAnswerWins) {
  tools::devecho::Server slow, failing, empty, good, unasked;
  for (auto* s : {&slow, &failing, &empty, &good, &unasked})
    ASSERT_THAT(s->Start("127.0.0.1"), base::testing::IsOk());
  // 400 ms outlasts the 150 ms timeout, so each attempt here times out: one try plus two retries
  // gives the three requests counted below.
  slow.SetDelay(400ms);
  failing.SetStatus(500);
  // This trims to empty text, so it is skipped, not returned.
  empty.SetAnswer(" \n");
  good.SetAnswer("  203.0.113.7\r\n");
  unasked.SetAnswer("198.51.100.1");

  PublicIPLookup l;
  l.endpoints = {slow.URL(), failing.URL(), empty.URL(), good.URL(), unasked.URL()};
  l.timeout = 150ms;
  l.retries = 2;
  l.retryWait = 10ms;
  EXPECT_EQ(DiscoverPublicIP(l), "203.0.113.7");
  // Time-outs are retried twice; replies are not.
  EXPECT_EQ(slow.Requests(), 3u);
  EXPECT_EQ(failing.Requests(), 1u);
  EXPECT_EQ(empty.Requests(), 1u);
  EXPECT_EQ(unasked.Requests(), 0u);

  // Without an answer anywhere: empty text.
  l.endpoints = {failing.URL(), "http://127.0.0.1:1/"};
  EXPECT_EQ(DiscoverPublicIP(l), "");
  // An unconfigured echo answers with the caller's address.
  tools::devecho::Server plain;
  ASSERT_THAT(plain.Start("127.0.0.1"), base::testing::IsOk());
  l.endpoints = {plain.URL()};
  EXPECT_EQ(DiscoverPublicIP(l), "127.0.0.1");
}

TEST(Settings, ListsComeFromTheEnvironmentWhenSet) {
  EXPECT_EQ(SplitList(" a, b ,,c\n"), (std::vector<std::string>{"a", "b", "c"}));
  // Unset so that the built-in endpoint list applies.
  unsetenv("VZ_PUBLIC_IP_ENDPOINTS");
  auto builtIn = PublicIPEndpoints();
  ASSERT_EQ(builtIn.size(), 3u);
  for (const auto& e : builtIn) EXPECT_THAT(e, ::testing::HasSubstr(".example"));
  EXPECT_EQ(BuiltinRelays().size(), 2u);
  auto boots = DefaultBootstraps();
  ASSERT_THAT(boots, base::testing::IsOk());
  EXPECT_EQ(boots->size(), 24u);

  setenv("VZ_BOOTSTRAPS",
         "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWH3oPJ2ka6r1fEtrEFQHJFVoeaArctrNz5Hbg2oYmDhY1", 1);
  EXPECT_EQ(DefaultBootstraps()->size(), 1u);
  // The first entry is a valid multiaddress; the error names the second, the first that fails to
  // parse.
  setenv("VZ_BOOTSTRAPS", "/ip4/127.0.0.1/tcp/4001,not an address", 1);
  auto bad = DefaultBootstraps();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("bootstrap address \"not an address\""));
  setenv("VZ_BOOTSTRAPS", "", 1);  // empty counts as unset
  EXPECT_EQ(DefaultBootstraps()->size(), 24u);
  unsetenv("VZ_BOOTSTRAPS");
}

}  // namespace
}  // namespace hubcli
