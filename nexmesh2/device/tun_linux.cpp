/*
 * Drives a Linux TUN interface. Create opens the clone device, attaches the named interface, sets
 * its MTU and starts a thread that watches rtnetlink link messages for that interface. Read and
 * Write work on the non-blocking device file and wait in WaitReady on both the file and an eventfd
 * that Close signals. With the virtio-net header, Read splits each kernel super-packet with
 * GSOSplit and Write passes the groups planned by the TCP coalescer to writev. Read and Write hold
 * ioMu_ shared for their whole call and Close takes it exclusively, so the file is closed only
 * after every call in the kernel has returned.
 */
#include "nexmesh2/device/tun_linux.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace nexmesh2::device {

namespace {

// The largest packet the kernel hands over: 64 KiB of IPv6 payload and more.
constexpr size_t kMaxRead = 65536 + 128;

// An interface request naming name; EINVAL when it does not fit.
base::Result<ifreq> NewIfreq(const std::string& name) {
  // IFNAMSIZ counts the terminating NUL, so a name of IFNAMSIZ bytes or more is refused; ifr{}
  // zero-fills the struct, which gives shorter names their terminator.
  if (name.size() >= IFNAMSIZ) return ErrnoError(EINVAL);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  return ifr;
}

// ioctl on a throw-away datagram socket of the calling thread's namespace.
base::Error InterfaceIoctl(unsigned long req, ifreq* ifr) {
  // The socket exists only to carry the request, and it is closed at once; errno is saved before
  // close because close may overwrite it.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return ErrnoError(errno);
  int rc = ioctl(s, req, ifr);
  int e = errno;
  close(s);
  return rc < 0 ? ErrnoError(e) : base::Error();
}

// Resetting to -1 turns a second call into a no-op, and descriptors that were never opened are
// skipped.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

base::Result<std::unique_ptr<LinuxTUN>> LinuxTUN::Create(const std::string& name, int mtu, TUNOptions opts) {
  // t owns the object from the start, so every early return below runs the destructor, whose Close
  // copes with descriptors still at -1 and a monitor thread that was never started.
  std::unique_ptr<LinuxTUN> t(new LinuxTUN());
  int fd = open(kCloneDevicePath, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return base::Errorf("CreateTUN(\"{}\") failed; {} does not exist", name, kCloneDevicePath);
    }
    return ErrnoError(errno);
  }
  t->fd_ = fd;  // from here on the destructor cleans up
  auto ifr = NewIfreq(name);
  if (!ifr.ok()) return ifr.error();
  // IFF_NO_PI drops the packet-information prefix, so the file carries bare IP packets, or the
  // virtio-net header followed by the packet.
  ifr->ifr_flags = IFF_TUN | IFF_NO_PI | (opts.vnetHdr ? IFF_VNET_HDR : 0);
  if (ioctl(fd, TUNSETIFF, &*ifr) < 0) return ErrnoError(errno);

  ifreq got{};
  // The flags are read back instead of taken from the request, so vnetHdr_ reflects what the
  // kernel set; the name read back here is the one used for the MTU and index ioctls below.
  if (ioctl(fd, TUNGETIFF, &got) < 0) return ErrnoError(errno);
  t->vnetHdr_ = got.ifr_flags & IFF_VNET_HDR;
  if (t->vnetHdr_) {
    // Only checksum and TSO for IPv4 and IPv6 are requested; batchSize_ and readBuf_ are set only
    // on this path, so without the header the batch size stays 1 and readBuf_ stays empty.
    unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(fd, TUNSETOFFLOAD, offloads) < 0) {
      return base::Wrap(ErrnoError(errno), "error setting offload");
    }
    t->batchSize_ = kIdealBatchSize;
    t->readBuf_.resize(2 * kMaxRead);
  }
  // O_NONBLOCK lets read and write fail with EAGAIN and wait in WaitReady, where Close can wake
  // them, instead of blocking inside the kernel.
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) return ErrnoError(errno);

  ifreq m{};
  std::memcpy(m.ifr_name, got.ifr_name, IFNAMSIZ);
  m.ifr_mtu = mtu;
  // SIOCSIFMTU addresses the interface by name, so it goes through an ordinary socket rather than
  // the TUN file.
  if (auto err = InterfaceIoctl(SIOCSIFMTU, &m)) return base::Wrap(err, "failed to set MTU of TUN device");
  // lastMTU_ seeds the monitor's comparison, so a link message that repeats this MTU raises no
  // MTUUpdate.
  t->lastMTU_ = mtu;
  ifreq idx{};
  std::memcpy(idx.ifr_name, got.ifr_name, IFNAMSIZ);
  if (auto err = InterfaceIoctl(SIOCGIFINDEX, &idx)) return err;
  // The monitor uses index_ to pick this interface's messages out of all RTM_NEWLINK traffic.
  t->index_ = idx.ifr_ifindex;

  // Nothing ever reads this eventfd, so once Close writes to it, it stays readable and every later
  // poll on it returns at once.
  t->closeEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->closeEvent_ < 0) return ErrnoError(errno);
  // The monitor socket is made here so that it lives in the caller's
  // network namespace, whatever thread reads it.
  t->monitorFd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (t->monitorFd_ < 0) return ErrnoError(errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
  if (bind(t->monitorFd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) return ErrnoError(errno);
  // The thread holds a raw pointer; Close joins it before releasing any member the thread uses.
  t->monitor_ = std::thread([p = t.get()] { p->MonitorLoop(); });
  return t;
}

LinuxTUN::~LinuxTUN() { (void)Close(); }

base::Error LinuxTUN::Close() {
  // The exchange lets only the first caller do the work; later calls, including the destructor
  // after an explicit Close, return no error.
  if (closed_.exchange(true)) return base::Error();
  // 1. Wake every poll: blocked Read and Write, and the monitor.
  if (closeEvent_ >= 0) {
    uint64_t one = 1;
    (void)!write(closeEvent_, &one, sizeof(one));
  }
  // 2. Stop the monitor (it may be waiting for room in events_).
  monitorCtx_.second();
  if (monitor_.joinable()) monitor_.join();
  // 3. Wait until no Read or Write is inside the kernel with our fd.
  std::unique_lock lk(ioMu_);
  // 4. Closing the device file removes the interface.
  int fd = fd_.exchange(-1);
  int err = 0;
  // Only a failure to close the device file is reported; the eventfd and the socket are closed
  // without checking.
  if (fd >= 0 && close(fd) < 0) err = errno;
  CloseFd(closeEvent_);
  CloseFd(monitorFd_);
  // 5. No more events.
  events_.Close();
  return ErrnoError(err);
}

base::Error LinuxTUN::WaitReady(short events) {
  // Both descriptors are polled together so a Close during the wait ends it; the same array is
  // reused across EINTR retries.
  pollfd p[2] = {{fd_.load(), events, 0}, {closeEvent_, POLLIN, 0}};
  for (;;) {
    if (closed_.load()) return ErrDeviceClosed;
    int rc = poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    // The close signal wins: a wakeup with both descriptors ready still returns ErrDeviceClosed.
    if (p[1].revents || closed_.load()) return ErrDeviceClosed;
    // POLLERR or POLLNVAL on the device is turned into EBADF and not retried, so the caller stops.
    if (p[0].revents & (POLLERR | POLLNVAL)) return ErrnoError(EBADF);
    if (p[0].revents) return base::Error();
  }
}

base::Result<std::string> LinuxTUN::Name() {
  // The shared lock keeps Close from closing fd_ between the closed_ check and the ioctl.
  std::shared_lock lk(ioMu_);
  if (closed_.load()) return ErrDeviceClosed;
  ifreq ifr{};
  if (ioctl(fd_.load(), TUNGETIFF, &ifr) < 0) return ErrnoError(errno);
  // strnlen stops at IFNAMSIZ, so a name that fills the field without a NUL still yields a bounded
  // string.
  return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
}

base::Result<int> LinuxTUN::MTU() {
  // The MTU is looked up under the current name, and ErrDeviceClosed from Name passes through
  // after Close.
  auto name = Name();
  if (!name.ok()) return name.error();
  auto ifr = NewIfreq(*name);
  if (!ifr.ok()) return ifr.error();
  if (auto err = InterfaceIoctl(SIOCGIFMTU, &*ifr)) return err;
  return ifr->ifr_mtu;
}

IOResult LinuxTUN::Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) {
  std::shared_lock lk(ioMu_);
  if (closed_.load()) return {0, ErrDeviceClosed};
  // Empty bufs or sizes read nothing and report no error, without touching the device.
  if (bufs.empty() || sizes.empty()) return {0, base::Error()};
  // The offset bytes before the packet are left untouched, so a first buffer shorter than offset
  // is refused.
  if (offset < 0 || bufs[0].size() < static_cast<size_t>(offset)) return {0, ErrShortBuffer};
  const int fd = fd_.load();
  std::span<uint8_t> first = bufs[0].subspan(static_cast<size_t>(offset));

  if (!vnetHdr_) {
    for (;;) {
      // Without the header each successful read is exactly one packet, stored in the first buffer
      // only.
      ssize_t n = read(fd, first.data(), first.size());
      if (n >= 0) {
        sizes[0] = static_cast<int>(n);
        return {1, base::Error()};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return {0, ErrnoError(errno)};
      // EAGAIN means no packet yet; after WaitReady reports readiness the loop reads again, and a
      // Close during the wait ends it with ErrDeviceClosed.
      if (auto err = WaitReady(POLLIN)) return {0, err};
    }
  }

  // Read straight into the first buffer, so that a packet which fits there
  // is never copied (and the first segment of a super-packet stays put).
  // What does not fit lands in the second half of readBuf_; the part in the
  // first buffer is then moved in front of it to make the packet whole.
  uint8_t hdrBytes[kVirtioNetHdrLen];
  // room is capped at kMaxRead so that the bytes copied in front of tail never reach before the
  // start of readBuf_.
  const size_t room = std::min(first.size(), kMaxRead);
  uint8_t* tail = readBuf_.data() + kMaxRead;
  // readv fills the header, then up to room bytes of first, then the rest into the second half of
  // readBuf_.
  iovec iov[3] = {{hdrBytes, sizeof(hdrBytes)}, {first.data(), room}, {tail, kMaxRead}};
  ssize_t n;
  for (;;) {
    n = readv(fd, iov, 3);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {0, ErrnoError(errno)};
    if (auto err = WaitReady(POLLIN)) return {0, err};
  }
  // A read shorter than the header cannot be decoded.
  if (n < kVirtioNetHdrLen) return {0, ErrInvalidOffloadPacket};
  VirtioNetHdr hdr = VirtioNetHdr::Decode(hdrBytes);
  const size_t len = static_cast<size_t>(n - kVirtioNetHdrLen);
  // Example: first has room 1500 and the kernel delivers a 3000-byte super-packet. readv puts 1500
  // bytes in first and 1500 at tail, the memcpy copies the first part to tail-1500, and pkt is
  // 3000 contiguous bytes. A 1000-byte packet stays as the first 1000 bytes of first.
  std::span<uint8_t> pkt = first.first(std::min(len, room));
  if (len > room) {
    std::memcpy(tail - room, first.data(), room);
    pkt = {tail - room, len};
  }
  // GSOSplit places at most batchSize_ packets, also capped by the caller's buffer count, each at
  // offset, and fills sizes.
  const size_t max = std::min(bufs.size(), static_cast<size_t>(batchSize_));
  SplitResult r = GSOSplit(hdr, pkt, bufs.first(max), sizes, offset);
  return {r.count, r.err};
}

IOResult LinuxTUN::Write(std::span<const std::span<uint8_t>> bufs, int offset) {
  std::shared_lock lk(ioMu_);
  if (closed_.load()) return {0, ErrDeviceClosed};
  const int fd = fd_.load();
  IOResult res;
  // writeAll uses the same EINTR, EAGAIN and WaitReady loop as Read; each writev sends one packet
  // or one coalesced group.
  auto writeAll = [&](const iovec* v, int cnt) -> base::Error {
    for (;;) {
      if (writev(fd, v, cnt) >= 0) return base::Error();
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError(errno);
      if (auto err = WaitReady(POLLOUT)) return err;
    }
  };

  if (!vnetHdr_) {
    for (const auto& b : bufs) {
      // A bad buffer is skipped and its error kept if it is the first; the remaining buffers are
      // still written.
      if (offset < 0 || b.size() < static_cast<size_t>(offset)) {
        if (!res.err) res.err = ErrInvalidOffset;
        continue;
      }
      iovec v{b.data() + offset, b.size() - static_cast<size_t>(offset)};
      if (auto err = writeAll(&v, 1)) {
        // A closed device ends the call at once with the count so far.
        if (base::Is(err, ErrDeviceClosed)) return {res.count, err};
        if (!res.err) res.err = err;
        continue;
      }
      res.count++;
    }
    return res;
  }

  // On the header path every offset is checked before planning, so one bad buffer means nothing in
  // the batch is written.
  if (offset < kVirtioNetHdrLen) return {0, ErrInvalidOffset};
  for (const auto& b : bufs) {
    if (b.size() < static_cast<size_t>(offset)) return {0, ErrInvalidOffset};
  }
  // Plan decides the groups; Pieces gives the byte ranges of each group, and they are gathered
  // into iov_, which is cleared rather than rebuilt for each group.
  coalescer_.Plan(bufs, offset);
  for (size_t g = 0; g < coalescer_.Groups().size(); ++g) {
    auto pieces = coalescer_.Pieces(g);
    iov_.clear();
    for (const auto& piece : pieces) iov_.push_back({const_cast<uint8_t*>(piece.data), piece.len});
    if (auto err = writeAll(iov_.data(), static_cast<int>(iov_.size()))) {
      if (base::Is(err, ErrDeviceClosed)) return {res.count, err};
      if (!res.err) res.err = err;
      continue;
    }
    // The count grows by the group's packet count, so one writev of a merged group counts every
    // packet in it.
    res.count += static_cast<int>(coalescer_.Groups()[g].count);
  }
  return res;
}

void LinuxTUN::MonitorLoop() {
  const base::Context& ctx = monitorCtx_.first;
  // running starts false, so the first message showing the link running yields Up, while a first
  // message showing it down yields nothing.
  bool running = false;
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
  pollfd p[2] = {{monitorFd_, POLLIN, 0}, {closeEvent_, POLLIN, 0}};
  while (!ctx.Done()) {
    int rc = poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    // ENOBUFS means the socket queue overflowed and messages were lost; the loop carries on with
    // what arrives next.
    ssize_t n = recv(monitorFd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
      return;
    }
    // mnl_nlmsg_ok and mnl_nlmsg_next walk the several messages in one datagram, and left shrinks
    // by each message's aligned length.
    int left = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nh, left);
         nh = mnl_nlmsg_next(nh, &left)) {
      if (nh->nlmsg_type != RTM_NEWLINK) continue;
      const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nh));
      if (ifi->ifi_index != index_) continue;
      // mtu starts at lastMTU_, so a message without a valid u32 IFLA_MTU attribute counts as no
      // change.
      int mtu = lastMTU_;
      mnl_attr_parse(
          nh, sizeof(*ifi),
          [](const nlattr* a, void* data) {
            if (mnl_attr_get_type(a) == IFLA_MTU && mnl_attr_validate(a, MNL_TYPE_U32) >= 0) {
              *static_cast<int*>(data) = static_cast<int>(mnl_attr_get_u32(a));
            }
            return MNL_CB_OK;
          },
          &mtu);
      const bool nowRunning = ifi->ifi_flags & IFF_RUNNING;
      if (nowRunning != running) {
        running = nowRunning;
        // A true result from Put ends the loop, and with it the thread.
        if (events_.Put(ctx, running ? Event::Up : Event::Down)) return;
      }
      if (mtu != lastMTU_) {
        lastMTU_ = mtu;
        if (events_.Put(ctx, Event::MTUUpdate)) return;
      }
    }
  }
}

}  // namespace nexmesh2::device
