// The host tests' fixture: two hosts on one runtime, the second echoing
// "/echo/1.0.0", and the small helpers the host test files share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "libp2p/core/peer_testing.h"
#include "libp2p/host/host.h"

namespace libp2p::host {

// Not in an anonymous namespace: tests of one fixture in several files must
// see one class.

// Runs a coroutine on the runtime and waits for it (bounded).
using base::testing::RunOn;

template <typename... T>
std::vector<std::string> V(T... s) {
  std::vector<std::string> out;
  (out.emplace_back(s), ...);
  return out;
}

using core::MA;

// Echoes every "/echo/1.0.0" stream back until the other side closes it.
inline void ServeEcho(Host& h) {
  h.SetStreamHandler("/echo/1.0.0", [](std::unique_ptr<Stream> s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      if (co_await s->Write(std::span(buf).first(*n))) co_return;
    }
    (void)co_await s->Close();
  });
}

class HostTest : public ::testing::Test {
 protected:
  base::Runtime rt{2};
  std::unique_ptr<Host> a, b;

  std::unique_ptr<Host> Make(const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.listenAddrs = {MA("/ip4/127.0.0.1/tcp/0")};
    if (tweak) tweak(o);
    auto h = Host::New(rt.Executor(), std::move(o));
    EXPECT_TRUE(h) << h.error().Message();
    return h ? std::move(*h) : nullptr;
  }
  void SetUp() override {
    a = Make();
    b = Make();
    ServeEcho(*b);
  }
  void TearDown() override {
    RunOn(rt, [this]() -> asio::awaitable<void> {
      if (a) co_await a->Close();
      if (b) co_await b->Close();
    });
  }
  AddrInfo InfoOf(Host& h) { return AddrInfo{h.ID(), h.Addrs()}; }
  AddrInfo ImpostorInfo(const PeerId& p) { return AddrInfo{p, b->Addrs()}; }
};

struct Recorder : Notifiee {
  std::mutex mu;
  std::vector<std::string> events;
  void Connected(const std::shared_ptr<Conn>& c) override {
    std::lock_guard l(mu);
    events.push_back("connected " + c->RemotePeer().ToString());
  }
  void Disconnected(const std::shared_ptr<Conn>& c) override {
    std::lock_guard l(mu);
    events.push_back("disconnected " + c->RemotePeer().ToString());
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard l(mu);
    return size_t(std::count_if(events.begin(), events.end(),
                                [&](auto& e) { return e.starts_with(prefix); }));
  }
};

inline bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return cond();
}


}  // namespace libp2p::host
