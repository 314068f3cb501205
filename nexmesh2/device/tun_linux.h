// The Linux TUN driver: a layer-3 interface without packet-information
// header, opened with the virtio-net header when the kernel grants it.
//
// With the header the device has checksum and TCP segmentation offloads on
// and moves up to 128 packets per call: Read cuts each super-packet the
// kernel hands over into MTU-sized packets, Write coalesces consecutive TCP
// segments of one flow into super-packets (see offload.h). Without it the
// batch size is 1 and packets pass one by one.
//
// Contract:
//  - Read(bufs, sizes, offset) blocks until at least one packet is there and
//    places packets at offset in consecutive buffers (at most BatchSize, at
//    most bufs.size()), their lengths in sizes. A super-packet with more
//    segments than buffers yields {0, ErrTooManySegments}; reading may go
//    on. Any other error ends reading (ErrDeviceClosed after Close).
//  - Write(bufs, offset) writes the packet bufs[i][offset:] of every buffer.
//    With the header on, offset must be at least 10 (ErrInvalidOffset): the
//    header is written into those bytes, and the headers of packets that
//    lead a coalesced group are rewritten in place. Every buffer is tried;
//    the result counts the packets the kernel took and carries the first
//    error.
//  - One thread may Read while another Writes; neither may be called from
//    two threads at once.
//  - Events reports Up and Down (the link running or not) and MTU changes;
//    the channel is closed by Close.
//  - Close wakes a blocked Read or Write, waits for them to return, closes
//    the device (the kernel removes the interface with its addresses and
//    routes) and is idempotent.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/uio.h>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "nexmesh2/device/errors.h"
#include "nexmesh2/device/offload.h"

namespace nexmesh2::device {

enum class Event : uint8_t {
  Up = 1,
  Down = 2,
  MTUUpdate = 4,
};

// Packets moved by a batched call, and the error it met (both may be set).
struct IOResult {
  int count = 0;
  base::Error err;
};

inline constexpr int kIdealBatchSize = 128;
inline constexpr const char* kCloneDevicePath = "/dev/net/tun";

struct TUNOptions {
  // Ask for the virtio-net header and offloads. Off only where the
  // one-packet path itself is wanted (tests, benchmarks).
  bool vnetHdr = true;
};

class LinuxTUN {
 public:
  // Creates the interface name (at most 15 bytes) and sets its MTU.
  static base::Result<std::unique_ptr<LinuxTUN>> Create(const std::string& name, int mtu, TUNOptions opts = {});
  ~LinuxTUN();
  LinuxTUN(const LinuxTUN&) = delete;
  LinuxTUN& operator=(const LinuxTUN&) = delete;

  int BatchSize() const { return batchSize_; }
  base::Error Close();
  base::Chan<Event>& Events() { return events_; }
  // The open device file; -1 after Close.
  int File() const { return fd_.load(); }
  base::Result<int> MTU();
  base::Result<std::string> Name();
  IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset);
  IOResult Write(std::span<const std::span<uint8_t>> bufs, int offset);
  bool VnetHdr() const { return vnetHdr_; }

 private:
  LinuxTUN() = default;
  // Waits until fd is ready for events or the device closes.
  base::Error WaitReady(short events);
  void MonitorLoop();

  std::atomic<int> fd_{-1};
  int closeEvent_ = -1;  // eventfd, readable once Close began
  int monitorFd_ = -1;   // rtnetlink socket on the link group
  int index_ = 0;
  int lastMTU_ = 0;
  bool vnetHdr_ = false;
  int batchSize_ = 1;
  std::atomic<bool> closed_{false};
  // Shared by Read and Write while in the kernel, exclusive for Close.
  std::shared_mutex ioMu_;

  // Read side (one thread).
  std::vector<uint8_t> readBuf_;
  // Write side (one thread).
  TCPCoalescer coalescer_;
  std::vector<iovec> iov_;

  base::Chan<Event> events_{16};
  std::pair<base::Context, base::CancelFunc> monitorCtx_ = base::WithCancel(base::Context::Background());
  std::thread monitor_;
};

}  // namespace nexmesh2::device
