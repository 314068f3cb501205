// The daemon's view of its network interface, and CreateTUN, which makes the
// one implementation over the Linux TUN driver with rtnetlink for
// addresses, link state and routes.
//
// The packet pipeline calls BatchSize once and then Read from one thread
// and Write from another (see tun_linux.h for the batch contract); the
// control path calls AddAddress once while the daemon is built, then Up,
// AddRoute and DelRoute, and Name from anywhere. Close removes the
// interface with its addresses and routes; the device is not reused after.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "nexmesh2/device/netlink.h"
#include "nexmesh2/device/tun_linux.h"
#include "nexmesh2/protocol/netip.h"

namespace nexmesh2::device {

class Device {
 public:
  virtual ~Device() = default;
  virtual base::Error AddAddress(const protocol::Prefix& prefix) = 0;
  virtual base::Error AddRoute(const protocol::Prefix& prefix, uint32_t metric) = 0;
  virtual std::vector<protocol::Prefix> Addresses() = 0;
  virtual int BatchSize() = 0;
  virtual base::Error Close() = 0;
  virtual base::Error DelRoute(const protocol::Prefix& prefix) = 0;
  virtual base::Error Down() = 0;
  // Receive side only: take from it, never put or close.
  virtual base::Chan<Event>& Events() = 0;
  virtual int File() = 0;
  virtual base::Result<int> MTU() = 0;
  virtual base::Result<std::string> Name() = 0;
  virtual IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) = 0;
  virtual bool State() = 0;
  virtual base::Error Up() = 0;
  virtual IOResult Write(std::span<const std::span<uint8_t>> bufs, int offset) = 0;
};

class NativeTUN final : public Device {
 public:
  explicit NativeTUN(std::unique_ptr<LinuxTUN> dev) : dev(std::move(dev)) {}

  base::Error AddAddress(const protocol::Prefix& prefix) override;
  base::Error AddRoute(const protocol::Prefix& prefix, uint32_t metric) override;
  std::vector<protocol::Prefix> Addresses() override { return addrs; }
  int BatchSize() override { return dev->BatchSize(); }
  base::Error Close() override { return dev->Close(); }
  base::Error DelRoute(const protocol::Prefix& prefix) override;
  base::Error Down() override;
  base::Chan<Event>& Events() override { return dev->Events(); }
  int File() override { return dev->File(); }
  base::Result<int> MTU() override { return dev->MTU(); }
  base::Result<std::string> Name() override;
  IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    return dev->Read(bufs, sizes, offset);
  }
  bool State() override { return state.load(); }
  base::Error Up() override;
  IOResult Write(std::span<const std::span<uint8_t>> bufs, int offset) override {
    return dev->Write(bufs, offset);
  }

 private:
  base::Result<rtnl::Link> getLink();
  base::Error setLink(bool up);

  std::unique_ptr<LinuxTUN> dev;
  // Every link, address and route request of this device goes through this
  // one socket, opened with the device in its namespace.
  rtnl::Conn nl;
  // name and link are read and written under mu: the agent may ask for the
  // name while the daemon adds routes.
  std::mutex mu;
  std::string name BASE_GUARDED_BY(mu);
  std::atomic<bool> state{false};
  std::optional<rtnl::Link> link BASE_GUARDED_BY(mu);
  // Written only by AddAddress, which runs once while the daemon is built.
  std::optional<rtnl::Address> addr;
  std::vector<protocol::Prefix> addrs;
};

// Creates the interface name (at most 15 bytes) with mtu, link down.
// Fails with "CreateTUN("<name>") failed; /dev/net/tun does not exist" when
// the clone device is missing, "invalid argument" for a name of 16 bytes or
// more, or the kernel's refusal (no permission, MTU not settable).
base::Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, int mtu);

// The same with driver options, for the tests and benchmarks that compare
// the offload path with the one-packet path.
base::Result<std::unique_ptr<NativeTUN>> CreateNativeTUN(const std::string& name, int mtu, TUNOptions opts);

}  // namespace nexmesh2::device
