// libp2p::eventbus — typed publish/subscribe inside the host.
//
//   Bus bus;
//   auto sub = bus.Subscribe<EvtLocalAddressesUpdated>("Daemon");   // Result
//   bus.Emit(EvtLocalAddressesUpdated{...});
//   auto ev = (*sub)->Next(ctx);                                    // waits
//
// Each subscription has its own bounded buffer. Emit never waits: a
// subscriber whose buffer is full misses that event, and the miss is counted
// (Dropped()), so one slow subscriber can neither stall the host nor grow
// without bound. Closing a subscription (or destroying it) unsubscribes; its
// Next() then drains what was queued and fails with base::ErrChanClosed.
// Closing the bus closes every subscription and refuses new ones.
//
// Thread-safe; Emit may run concurrently with Subscribe and Close.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace libp2p::eventbus {

inline constexpr size_t kDefaultBuffer = 16;

extern const base::Error ErrBusClosed;  // "event bus closed"

namespace detail {

struct SubBase {
  explicit SubBase(std::string n) : name(std::move(n)) {}
  virtual ~SubBase() = default;
  virtual void CloseChan() = 0;
  std::string name;
  std::atomic<uint64_t> dropped{0};
};

template <typename E>
struct Sub final : SubBase {
  Sub(std::string n, size_t cap) : SubBase(std::move(n)), ch(cap) {}
  void CloseChan() override { ch.Close(); }
  base::Chan<E> ch;
};

struct Core {
  std::mutex mu;
  bool closed BASE_GUARDED_BY(mu) = false;
  std::unordered_map<std::type_index, std::vector<std::shared_ptr<SubBase>>> subs BASE_GUARDED_BY(mu);

  void Remove(std::type_index t, const SubBase* s) {
    std::lock_guard lk(mu);
    auto it = subs.find(t);
    if (it == subs.end()) return;
    std::erase_if(it->second, [&](const auto& p) { return p.get() == s; });
  }
};

}  // namespace detail

template <typename E>
class Subscription {
 public:
  Subscription(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Sub<E>> sub)
      : core_(std::move(core)), sub_(std::move(sub)) {}
  ~Subscription() { Close(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  const std::string& Name() const { return sub_->name; }
  // Waits for the next event; the context's error, or ErrChanClosed once
  // closed and drained.
  base::Result<E> Next(const base::Context& ctx) { return sub_->ch.Take(ctx); }
  std::optional<E> TryNext() { return sub_->ch.TryTake(); }
  // The buffer itself, for select-like waits (TakeUntil).
  base::Chan<E>& Out() { return sub_->ch; }
  // Events this subscriber missed because its buffer was full.
  uint64_t Dropped() const { return sub_->dropped.load(); }

  void Close() {
    core_->Remove(std::type_index(typeid(E)), sub_.get());
    sub_->ch.Close();
  }

 private:
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::Sub<E>> sub_;
};

class Bus {
 public:
  Bus() : core_(std::make_shared<detail::Core>()) {}
  ~Bus() { Close(); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  template <typename E>
  base::Result<std::unique_ptr<Subscription<E>>> Subscribe(std::string name, size_t buffer = kDefaultBuffer) {
    auto sub = std::make_shared<detail::Sub<E>>(std::move(name), std::max<size_t>(buffer, 1));
    std::lock_guard lk(core_->mu);
    if (core_->closed) return ErrBusClosed;
    core_->subs[std::type_index(typeid(E))].push_back(sub);
    return std::make_unique<Subscription<E>>(core_, std::move(sub));
  }

  // Delivers a copy of e to every current subscriber of E; never waits.
  template <typename E>
  void Emit(const E& e) {
    std::vector<std::shared_ptr<detail::SubBase>> targets;
    {
      std::lock_guard lk(core_->mu);
      auto it = core_->subs.find(std::type_index(typeid(E)));
      if (it == core_->subs.end()) return;
      targets = it->second;
    }
    for (auto& t : targets) {
      auto* s = static_cast<detail::Sub<E>*>(t.get());
      if (!s->ch.TryPut(e)) s->dropped.fetch_add(1);
    }
  }

  // Names of the current subscribers of E.
  template <typename E>
  std::vector<std::string> Subscribers() const {
    std::lock_guard lk(core_->mu);
    std::vector<std::string> out;
    auto it = core_->subs.find(std::type_index(typeid(E)));
    if (it != core_->subs.end()) {
      for (const auto& s : it->second) out.push_back(s->name);
    }
    return out;
  }

  void Close() {
    std::unordered_map<std::type_index, std::vector<std::shared_ptr<detail::SubBase>>> subs;
    {
      std::lock_guard lk(core_->mu);
      core_->closed = true;
      subs.swap(core_->subs);
    }
    for (auto& [t, v] : subs) {
      for (auto& s : v) s->CloseChan();
    }
  }

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace libp2p::eventbus
