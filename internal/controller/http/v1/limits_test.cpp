#include "internal/controller/http/v1/limits.h"

#include <gtest/gtest.h>

#include <string>

namespace internal::controller::http::v1 {
namespace {

using namespace std::chrono_literals;
using L = LoginBackoff;

TEST(LoginBackoff, HostsAreIPv4AddressesAndIPv6Slash64s) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // a dual-stack listener's IPv4 client
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(L::HostOf(c.address), c.host) << c.address;
}

// The first kFreeFailures guesses cost nothing, then each costs a wait; ten
// addresses of one /64 share one record.
TEST(LoginBackoff, TenAddressesOfOneSlash64AreThrottledAsOne) {
  base::VirtualClock clock;
  L b(clock);
  auto addr = [](int i) { return "2001:db8:0:7::" + std::to_string(i + 1); };
  for (int i = 0; i <= L::kFreeFailures; ++i) EXPECT_EQ(b.Admit(addr(i)), 0s) << i;
  for (int i = L::kFreeFailures + 1; i < 10; ++i) EXPECT_EQ(b.Admit(addr(i)), 1s) << i;
  EXPECT_EQ(b.Admit("2001:db8:0:8::1"), 0s) << "another /64 is another host";
  clock.Advance(1s);
  EXPECT_EQ(b.Admit(addr(9)), 0s);
  EXPECT_EQ(b.Admit(addr(0)), 2s) << "the wait doubles for the whole /64";
  // A success from any of them clears the host's record.
  clock.Advance(2s);
  EXPECT_EQ(b.Admit(addr(3)), 0s);
  b.Succeeded(addr(3));
  EXPECT_EQ(b.Admit(addr(8)), 0s);
  // A quiet hour forgets the guesses too.
  for (int i = 0; i < 20; ++i) {
    clock.Advance(L::kMaxWait);
    (void)b.Admit(addr(1));
  }
  EXPECT_EQ(b.Admit(addr(1)), L::kMaxWait);
  clock.Advance(1h + 1s);
  for (int i = 0; i <= L::kFreeFailures; ++i) EXPECT_EQ(b.Admit(addr(i)), 0s) << i;
}

// Many hosts guessing at once: after each host's first guess, every further
// one draws on the shared bucket, so the total over a minute stays near
// kGlobalBurst plus one a second however many hosts there are, while a host
// that has not failed is let in at once and a failed one waits at most 1 s.
TEST(LoginBackoff, ManyHostsAreBoundedOverallAndAnotherHostIsNotHeldUp) {
  base::VirtualClock clock;
  L b(clock);
  constexpr int kHosts = 300;
  auto host = [](int i) {
    return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  };
  for (int i = 0; i < kHosts; ++i) ASSERT_EQ(b.Admit(host(i)), 0s) << "a first guess is free";
  int admitted = 0, worstWait = 0;
  for (int step = 0; step < 600; ++step) {  // a minute, every host asking every 100 ms
    for (int i = 0; i < kHosts; ++i) {
      auto w = b.Admit(host(i));
      if (w == 0s) admitted++;
      worstWait = std::max(worstWait, int(w.count()));
    }
    if (step % 50 == 0) {
      // The owner from a host of its own: checked at once, mid-attack.
      EXPECT_EQ(b.Admit("192.0.2." + std::to_string(step / 50 + 1)), 0s) << step;
      b.Succeeded("192.0.2." + std::to_string(step / 50 + 1));
    }
    clock.Advance(100ms);
  }
  EXPECT_LE(admitted, L::kGlobalBurst + 61);
  EXPECT_GE(admitted, 50) << "the bucket refills";
  EXPECT_LE(worstWait, int(L::kMaxWait.count()));

  // A host with one typo on record, while the guessing goes on: each answer
  // asks it to wait at most a second.
  EXPECT_EQ(b.Admit("198.51.100.1"), 0s);
  for (int i = 0; i < kHosts; ++i) (void)b.Admit(host(i));
  EXPECT_EQ(b.Admit("198.51.100.1"), 1s);
}

// Requests that arrive together are admitted one by one: the sixth of a
// burst from one host already waits.
TEST(LoginBackoff, AttemptsCountFromTheirAdmission) {
  base::VirtualClock clock;
  L b(clock);
  for (int i = 0; i <= L::kFreeFailures; ++i) EXPECT_EQ(b.Admit("192.0.2.1"), 0s);
  EXPECT_EQ(b.Admit("192.0.2.1"), 1s);
}

// With the table of records full of hosts that guessed, fresh addresses no
// longer get a free first guess, so cycling through addresses gains nothing.
TEST(LoginBackoff, AFullTableGivesNoFreeGuesses) {
  base::VirtualClock clock;
  L b(clock);
  auto host = [](size_t i) {
    return "2001:db8:" + std::to_string(i / 1000) + ":" + std::to_string(i % 1000) + "::1";
  };
  for (size_t i = 0; i < L::kMaxClients; ++i) ASSERT_EQ(b.Admit(host(i)), 0s);
  int admitted = 0;
  for (size_t i = L::kMaxClients; i < L::kMaxClients + 100; ++i) admitted += b.Admit(host(i)) == 0s;
  EXPECT_LE(admitted, L::kGlobalBurst);
  // An hour later the old records go, and a host is free again.
  clock.Advance(1h + 1s);
  EXPECT_EQ(b.Admit(host(L::kMaxClients + 500)), 0s);
}

}  // namespace
}  // namespace internal::controller::http::v1
