/*
 * Implements both limits: StreamSlots counts streams per client and in all under one mutex and
 * hands out handles whose deleter gives the slot back, and LoginBackoff reduces addresses to host
 * keys, keeps per-host failure records with doubling waits, and draws on one time-based credit
 * bucket for hosts not let in free. Admit holds mu_ for its whole run, and TakeLocked and
 * CountLocked are reached only from within it.
 */
#include "internal/controller/http/v1/limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace internal::controller::http::v1 {

namespace {
constexpr std::chrono::hours kForgetAfter{1};
}

std::shared_ptr<void> StreamSlots::Take(const std::string& client) {
  // The copy goes into the deleter below, which keeps the state alive as long as any handle does.
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    size_t& mine = st->open[client];
    if (mine >= perClient_ || st->all >= total_) {
      // operator[] just created the entry; erasing a zero count keeps refused clients out of the
      // map.
      if (mine == 0) st->open.erase(client);
      return nullptr;
    }
    ++mine;
    ++st->all;
  }
  // The handle points at the shared state; dropping it gives the slot back.
  return std::shared_ptr<void>(st.get(), [st, client](void*) {
    std::lock_guard lk(st->mu);
    --st->all;
    auto it = st->open.find(client);
    if (it != st->open.end() && --it->second == 0) st->open.erase(it);
  });
}

std::string LoginBackoff::HostOf(const std::string& address) {
  std::string a = address;
  if (auto pct = a.find('%'); pct != std::string::npos) a.resize(pct);  // a zone
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) != 1) return address;
  char text[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    if (!::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text)) return address;
    return text;
  }
  // Zeroing the low eight bytes keeps the /64 prefix: 2001:db8:1:2::1 becomes "2001:db8:1:2::/64".
  std::memset(&v6.s6_addr[8], 0, 8);
  if (!::inet_ntop(AF_INET6, &v6, text, sizeof text)) return address;
  return std::string(text) + "/64";
}

std::chrono::seconds LoginBackoff::Admit(const std::string& address) {
  const std::string host = HostOf(address);
  std::lock_guard lk(mu_);
  const auto now = clock_.Now();
  auto it = records_.find(host);
  // A record quiet for over an hour is dropped, and the host is then handled as new.
  if (it != records_.end() && now - it->second.last > kForgetAfter) {
    records_.erase(it);
    it = records_.end();
  }
  if (it != records_.end() && it->second.until > now) {
    // Rounded up, so a client that waits as told is let in.
    return std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
  }
  // The sweep runs only when a new host meets a full table.
  if (it == records_.end() && records_.size() >= kMaxClients) {
    std::erase_if(records_, [&](const auto& kv) { return now - kv.second.last > kForgetAfter; });
  }
  // A new host arriving at a full table gets no record, so only the bucket can hold it back.
  const bool clean = it == records_.end() && records_.size() < kMaxClients;
  // The bucket is drawn on for every check reaching here; only a host that is not clean is held by
  // its answer.
  if (auto wait = TakeLocked(now); wait && !clean) {
    return std::chrono::ceil<std::chrono::seconds>(*wait);
  }
  if (it != records_.end()) {
    CountLocked(it->second, now);
  } else if (clean) {
    CountLocked(records_[host], now);
  }
  return std::chrono::seconds(0);
}

std::optional<base::Duration> LoginBackoff::TakeLocked(base::TimePoint now) {
  const base::Duration full = kGlobalBurst * kGlobalInterval;
  // Credit grows by elapsed time up to 10 s, ten checks; credit of 0.3 s leaves a wait of 0.7 s,
  // which Admit rounds up to 1 s.
  if (now > refilled_) credit_ = std::min(full, credit_ + (now - refilled_));
  refilled_ = std::max(refilled_, now);
  if (credit_ >= kGlobalInterval) {
    credit_ -= kGlobalInterval;
    return std::nullopt;
  }
  return kGlobalInterval - credit_;
}

void LoginBackoff::CountLocked(Record& r, base::TimePoint now) {
  ++r.failures;
  r.last = now;
  if (r.failures > kFreeFailures) {
    // The sixth failure waits 1 s, the seventh 2 s, the eighth 4 s; from the twelfth on, 1<<6 = 64
    // s is capped to kMaxWait, 60 s.
    const int doublings = std::min(r.failures - kFreeFailures - 1, 6);
    const auto wait =
        std::min<std::chrono::seconds>(std::chrono::seconds(1 << doublings), kMaxWait);
    r.until = now + wait;
  }
}

void LoginBackoff::Succeeded(const std::string& address) {
  const std::string host = HostOf(address);
  std::lock_guard lk(mu_);
  records_.erase(host);
}

}  // namespace internal::controller::http::v1
