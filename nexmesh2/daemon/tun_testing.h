// For tests only: an in-memory TUN device. The test plays the kernel:
// Inject hands packets to the daemon's reads, Written collects what the
// daemon wrote, and the route calls behave as the kernel's do (adding a
// route twice fails with "file exists", deleting a missing one with "no
// such process").
#pragma once

#include <errno.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nexmesh2/device/device.h"
#include "nexmesh2/device/errors.h"

namespace nexmesh2::daemon::testing {

class FakeTUN final : public device::Device {
 public:
  explicit FakeTUN(std::string name, int batch = 1) : name_(std::move(name)), batch_(batch) {}

  // Packets the next reads return, in order (one read takes up to the batch).
  void Inject(std::vector<std::vector<uint8_t>> pkts) {
    std::lock_guard lk(mu_);
    for (auto& p : pkts) in_.push_back(std::move(p));
    cv_.notify_all();
  }
  void Inject(std::vector<uint8_t> pkt) {
    Inject(std::vector<std::vector<uint8_t>>{std::move(pkt)});
  }

  // For benchmarks: the next reads return `count` copies of pkt (full
  // batches, nothing allocated), after anything injected before.
  void Generate(std::vector<uint8_t> pkt, uint64_t count) {
    std::lock_guard lk(mu_);
    gen_ = std::move(pkt);
    genLeft_ += count;
    cv_.notify_all();
  }
  // count more copies of the packet given last.
  void Generate(uint64_t count) {
    std::lock_guard lk(mu_);
    genLeft_ += count;
    cv_.notify_all();
  }
  // For benchmarks: writes are counted (WrittenCount) but not kept.
  void CountOnly(bool on) {
    std::lock_guard lk(mu_);
    countOnly_ = on;
  }
  uint64_t WrittenCount() {
    std::lock_guard lk(mu_);
    return written_;
  }
  bool WaitWrittenCount(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return written_ >= n; });
  }

  // Every packet written so far, without the headroom.
  std::vector<std::vector<uint8_t>> Written() {
    std::lock_guard lk(mu_);
    return out_;
  }
  // The number of packets of each write call, in order.
  std::vector<size_t> WriteCalls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits until at least n packets were written.
  bool WaitWritten(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return out_.size() >= n; });
  }
  std::set<std::string> Routes() {
    std::lock_guard lk(mu_);
    return routes_;
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void FailWrites(bool on) {
    std::lock_guard lk(mu_);
    failWrites_ = on;
  }
  // While held, a write waits (as on a device the kernel does not drain)
  // until released or closed.
  void HoldWrites(bool on) {
    std::lock_guard lk(mu_);
    holdWrites_ = on;
    cv_.notify_all();
  }

  base::Error AddAddress(const protocol::Prefix& prefix) override {
    std::lock_guard lk(mu_);
    addrs_.push_back(prefix);
    return {};
  }
  // AddRoute calls so far, refused ones included.
  size_t RouteAdds() {
    std::lock_guard lk(mu_);
    return routeAdds_;
  }
  base::Error AddRoute(const protocol::Prefix& prefix, uint32_t) override {
    std::lock_guard lk(mu_);
    routeAdds_++;
    if (!routes_.insert(prefix.Masked().String()).second) return device::ErrnoError(EEXIST);
    return {};
  }
  std::vector<protocol::Prefix> Addresses() override {
    std::lock_guard lk(mu_);
    return addrs_;
  }
  int BatchSize() override { return batch_; }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Error DelRoute(const protocol::Prefix& prefix) override {
    std::lock_guard lk(mu_);
    if (routes_.erase(prefix.Masked().String()) == 0) return device::ErrnoError(ESRCH);
    return {};
  }
  base::Error Down() override {
    up_ = false;
    return {};
  }
  base::Chan<device::Event>& Events() override { return events_; }
  int File() override { return -1; }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return name_; }
  device::IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                        int offset) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty() || (in_.empty() && genLeft_ > 0); });
    if (closed_) return {0, device::ErrDeviceClosed};
    int n = 0;
    if (in_.empty()) {
      while (genLeft_ > 0 && n < batch_ && static_cast<size_t>(n) < bufs.size()) {
        std::memcpy(bufs[n].data() + offset, gen_.data(), gen_.size());
        sizes[n] = static_cast<int>(gen_.size());
        --genLeft_;
        ++n;
      }
      return {n, {}};
    }
    while (!in_.empty() && n < batch_ && static_cast<size_t>(n) < bufs.size()) {
      auto& p = in_.front();
      std::memcpy(bufs[n].data() + offset, p.data(), p.size());
      sizes[n] = static_cast<int>(p.size());
      in_.pop_front();
      ++n;
    }
    return {n, {}};
  }
  bool State() override { return up_; }
  base::Error Up() override {
    up_ = true;
    return {};
  }
  device::IOResult Write(std::span<const std::span<uint8_t>> bufs, int offset) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !holdWrites_; });
    if (closed_) return {0, device::ErrDeviceClosed};
    if (!countOnly_) calls_.push_back(bufs.size());
    if (failWrites_) return {0, device::ErrnoError(EIO)};
    written_ += bufs.size();
    if (!countOnly_)
      for (const auto& b : bufs) out_.emplace_back(b.begin() + offset, b.end());
    cv_.notify_all();
    return {static_cast<int>(bufs.size()), {}};
  }

 private:
  std::string name_;
  int batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_;
  std::vector<std::vector<uint8_t>> out_;
  std::vector<size_t> calls_;
  size_t routeAdds_ = 0;
  std::set<std::string> routes_;
  std::vector<protocol::Prefix> addrs_;
  std::vector<uint8_t> gen_;
  uint64_t genLeft_ = 0;
  bool countOnly_ = false;
  uint64_t written_ = 0;
  bool closed_ = false;
  bool failWrites_ = false;
  bool holdWrites_ = false;
  std::atomic<bool> up_{false};
  base::Chan<device::Event> events_{4};
};

}  // namespace nexmesh2::daemon::testing
