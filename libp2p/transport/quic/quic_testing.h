// The QUIC tests' fixture and helpers: a runtime, nodes with their own
// identities listening on loopback, and the readers and patterns the
// QUIC test files share.
#pragma once

#include "libp2p/transport/quic/quic.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/runtime.h"
#include "base/testing.h"
#include "libp2p/security/tls/tls.h"

namespace libp2p::transport::quic {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;
using Conn = std::unique_ptr<core::MuxedConn>;
namespace udp = boost::asio::ip;

// co_spawn's future needs a default-constructible value; base::Result is not.
template <typename T>
std::future<std::optional<T>> Spawn(base::Runtime& rt, asio::awaitable<T> task) {
  auto wrap = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return asio::co_spawn(rt.Executor(), wrap(std::move(task)), asio::use_future);
}

// Runs task on rt's executor and blocks the test thread for up to limit (60 s by default); a task
// not done by then aborts the whole process rather than returning.
template <typename T>
T RunOn(base::Runtime& rt, asio::awaitable<T> task,
        std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto fut = Spawn(rt, std::move(task));
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the coroutine still references the test's state
  }
  // Once ready, the optional holds the task's value; an exception thrown inside the task is
  // rethrown here by get().
  return std::move(*fut.get());
}

// Port 0 lets the system pick a free UDP port for each listener; the real port is read back from
// the listener's address.
const Multiaddr kLoopback = Multiaddr::FromString("/ip4/127.0.0.1/udp/0/quic-v1").value();

// Throws if the address has no UDP component or its value is not a number.
inline uint16_t PortOfAddr(const Multiaddr& a) {
  return uint16_t(std::stoi(a.ValueForProtocol(core::kUdp).value()));
}

// Member order matters: key is built before t takes it, and t before l listens through it.
struct Node {
  Node(base::Runtime& rt, Config cfg = {})
      : key(core::GenerateEd25519Key().value()),
        t(rt.Executor(), key, cfg),
        l(t.Listen(kLoopback).value()) {}
  core::PeerId Id() const { return core::PeerId::FromPublicKey(key.GetPublic()); }
  core::PrivateKey key;
  QuicTransport t;
  std::unique_ptr<Listener> l;
};

class QuicTest : public ::testing::Test {
 protected:
  base::Runtime rt{2};

  // b dials a; both ends of the connection, or the dial's error.
  std::pair<base::Result<Conn>, base::Result<Conn>> Connect(Node& a, Node& b,
                                                            const core::PeerId& expect) {
    // Accept starts before the dial so the server side is already waiting; if the dial fails, that
    // future stays pending and a fixed "not accepted" error stands in for it.
    auto accepted = Spawn(rt, a.l->Accept());
    auto dialed = RunOn(rt, b.t.Dial(base::Context::Background(), a.l->Addr(), &expect));
    if (!dialed)
      return {base::Result<Conn>(dialed.error()), base::Result<Conn>(base::New("not accepted"))};
    // A failed expectation does not return early: get() then blocks until the accept finishes.
    EXPECT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return {std::move(dialed), std::move(*accepted.get())};
  }
};

// Reads in chunks of up to 50000 bytes until the stream ends; any error other than EOF fails the
// expectation but still returns the bytes read so far.
inline asio::awaitable<std::vector<uint8_t>> ReadAll(core::ByteStream& s) {
  std::vector<uint8_t> got, buf(50000);
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      EXPECT_THAT(n.error(), ErrorIs(core::ErrEOF));
      co_return got;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // i*31 repeats every 256 bytes; the i>>12 term shifts the pattern each 4096 bytes, e.g. seed 7
  // gives 7 at i=0 but 8 at i=4096.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed + (i >> 12));
  return v;
}

}  // namespace
}  // namespace libp2p::transport::quic
