// A core::Daemon for the client's tests: records the calls it gets and
// answers pings and state queries from tables the test fills. Once closed it
// refuses everything, as a real closed daemon would: a route call or a start
// fails the running test, a ping or state query fails with "daemon closed";
// each is counted in refused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nexmesh2/core/daemon.h"

namespace hubcli::testing {

struct RouteCall {
  std::string op;  // "add", "set" or "delete"
  std::string id;
  std::vector<nexmesh2::protocol::Prefix> addrs;
  nexmesh2::core::Routes routes;
};

class FakeDaemon final : public nexmesh2::core::Daemon {
 public:
  explicit FakeDaemon(std::shared_ptr<nexmesh2::config::Config> cfg,
                      std::string id = "12D3KooWFake")
      : cfg(std::move(cfg)), id(std::move(id)) {}

  void AddPeerRoutes(const std::string& peer, const std::vector<nexmesh2::protocol::Prefix>& addrs,
                     const nexmesh2::core::Routes& routes) override {
    if (!refuse("AddPeerRoutes " + peer, true)) record({"add", peer, addrs, routes});
  }
  void SetPeerRoutes(const std::string& peer, const std::vector<nexmesh2::protocol::Prefix>& addrs,
                     const nexmesh2::core::Routes& routes) override {
    if (!refuse("SetPeerRoutes " + peer, true)) record({"set", peer, addrs, routes});
  }
  void DeletePeerRoutes(const std::string& peer) override {
    if (!refuse("DeletePeerRoutes " + peer, true)) record({"delete", peer, {}, {}});
  }
  base::Error Close() override {
    closed.fetch_add(1);
    return {};
  }
  nexmesh2::device::Device* Device() override { return nullptr; }
  libp2p::host::Host* Host() override { return nullptr; }
  std::string LocalID() override { return id; }
  std::vector<nexmesh2::config::Peer> PeerRoutes() override { return {}; }
  base::Result<std::string> PeerState(const std::string& peer) override {
    if (refuse("PeerState " + peer, false)) return base::New("daemon closed");
    std::lock_guard lk(mu);
    if (auto it = states.find(peer); it != states.end()) return it->second;
    return std::string("Not Connected");
  }
  // A peer without an entry in pings answers only when ctx ends, with the
  // context's error (an unreachable peer).
  nexmesh2::core::PingResult Ping(base::Context ctx, const std::string& peer) override {
    if (refuse("Ping " + peer, false)) return {std::chrono::nanoseconds(0), base::New("daemon closed")};
    pingCalls.fetch_add(1);
    {
      std::lock_guard lk(mu);
      pinged.push_back(peer);
      if (peer == throwFor) throw std::runtime_error("ping of " + peer + " blew up");
      if (auto it = pings.find(peer); it != pings.end()) return it->second;
    }
    ctx.Wait();
    return {std::chrono::nanoseconds(0), ctx.Err()};
  }
  base::Error Run() override { return {}; }
  void SetLogConfig(const std::vector<nexmesh2::mlog::CoreConfig>&) override {}
  base::Error SetRelayList(const std::vector<std::string>&) override { return {}; }
  base::Error Start() override {
    if (refuse("Start", true)) return {};
    started.fetch_add(1);
    return {};
  }

  std::vector<RouteCall> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::vector<std::string> Pinged() {
    std::lock_guard lk(mu);
    return pinged;
  }
  void SetPing(const std::string& peer, nexmesh2::core::PingResult r) {
    std::lock_guard lk(mu);
    pings[peer] = std::move(r);
  }
  // A ping of this peer throws.
  void SetThrowFor(std::string peer) {
    std::lock_guard lk(mu);
    throwFor = std::move(peer);
  }
  void SetState(const std::string& peer, std::string s) {
    std::lock_guard lk(mu);
    states[peer] = std::move(s);
  }

  std::shared_ptr<nexmesh2::config::Config> cfg;
  std::string id;
  std::atomic<int> closed{0}, started{0}, pingCalls{0}, refused{0};

 private:
  // True (and counted) when the daemon is closed; a call that can only come
  // from a fault of the client also fails the test.
  bool refuse(const std::string& call, bool fault) {
    if (closed.load() == 0) return false;
    refused.fetch_add(1);
    if (fault) ADD_FAILURE() << call << " on a closed daemon";
    return true;
  }
  void record(RouteCall c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::mutex mu;
  std::vector<RouteCall> calls;
  std::vector<std::string> pinged;
  std::map<std::string, nexmesh2::core::PingResult> pings;
  std::map<std::string, std::string> states;
  std::string throwFor;
};

}  // namespace hubcli::testing

namespace hubcli::testing {

// Hands the client a daemon that the test keeps seeing after the client
// dropped it.
class SharedDaemon final : public nexmesh2::core::Daemon {
 public:
  explicit SharedDaemon(std::shared_ptr<FakeDaemon> d) : d(std::move(d)) {}
  void AddPeerRoutes(const std::string& p, const std::vector<nexmesh2::protocol::Prefix>& a,
                     const nexmesh2::core::Routes& r) override {
    d->AddPeerRoutes(p, a, r);
  }
  base::Error Close() override { return d->Close(); }
  void DeletePeerRoutes(const std::string& p) override { d->DeletePeerRoutes(p); }
  nexmesh2::device::Device* Device() override { return d->Device(); }
  libp2p::host::Host* Host() override { return d->Host(); }
  std::string LocalID() override { return d->LocalID(); }
  std::vector<nexmesh2::config::Peer> PeerRoutes() override { return d->PeerRoutes(); }
  base::Result<std::string> PeerState(const std::string& p) override { return d->PeerState(p); }
  nexmesh2::core::PingResult Ping(base::Context ctx, const std::string& p) override {
    return d->Ping(std::move(ctx), p);
  }
  base::Error Run() override { return d->Run(); }
  void SetLogConfig(const std::vector<nexmesh2::mlog::CoreConfig>& s) override {
    d->SetLogConfig(s);
  }
  void SetPeerRoutes(const std::string& p, const std::vector<nexmesh2::protocol::Prefix>& a,
                     const nexmesh2::core::Routes& r) override {
    d->SetPeerRoutes(p, a, r);
  }
  base::Error SetRelayList(const std::vector<std::string>& r) override {
    return d->SetRelayList(r);
  }
  base::Error Start() override { return d->Start(); }

 private:
  std::shared_ptr<FakeDaemon> d;
};

}  // namespace hubcli::testing
