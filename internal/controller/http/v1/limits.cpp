#include "internal/controller/http/v1/limits.h"

#include <algorithm>

namespace internal::controller::http::v1 {

namespace {
constexpr std::chrono::hours kForgetAfter{1};
}

std::shared_ptr<void> StreamSlots::Take(const std::string& client) {
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    size_t& mine = st->open[client];
    if (mine >= perClient_ || st->all >= total_) {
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

std::chrono::seconds LoginBackoff::Wait(const std::string& client) {
  std::lock_guard lk(mu_);
  auto it = records_.find(client);
  if (it == records_.end()) return std::chrono::seconds(0);
  const auto now = clock_.Now();
  if (it->second.until <= now) return std::chrono::seconds(0);
  // Rounded up, so a client that waits as told is let in.
  return std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
}

void LoginBackoff::Failed(const std::string& client) {
  std::lock_guard lk(mu_);
  const auto now = clock_.Now();
  if (records_.size() >= kMaxClients && !records_.contains(client)) ForgetOld(now);
  Record& r = records_[client];
  if (r.failures > 0 && now - r.last > kForgetAfter) r.failures = 0;
  ++r.failures;
  r.last = now;
  if (r.failures > kFreeFailures) {
    const int doublings = std::min(r.failures - kFreeFailures - 1, 6);
    const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(1 << doublings), kMaxWait);
    r.until = now + wait;
  }
}

void LoginBackoff::Succeeded(const std::string& client) {
  std::lock_guard lk(mu_);
  records_.erase(client);
}

void LoginBackoff::ForgetOld(base::TimePoint now) {
  // Those no longer waiting go first; when every record still waits, the
  // one whose last failure is oldest.
  std::erase_if(records_, [&](const auto& kv) { return kv.second.until <= now; });
  if (records_.size() < kMaxClients) return;
  auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
    return a.second.last < b.second.last;
  });
  records_.erase(oldest);
}

}  // namespace internal::controller::http::v1
