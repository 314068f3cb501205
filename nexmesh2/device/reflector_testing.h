// For tests and benchmarks only: real kernel TCP traffic through a TUN
// device without a second host.
//
// The interface holds local address L; a client connects to the unused
// address A of the same subnet, so the kernel routes its packets into the
// TUN device. The reflector reads them and writes them back with the
// addresses turned around: a packet for A returns as coming from B to L,
// a packet for B returns as coming from A to L. The kernel then sees a
// connection from B to a server on L and the client sees its peer A answer,
// so both ends of one TCP connection live in this process and every byte
// crosses the device twice.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "nexmesh2/device/device.h"
#include "nexmesh2/device/offload.h"
#include "nexmesh2/protocol/netip.h"

namespace nexmesh2::device::testing {

struct ReflectorStats {
  std::atomic<uint64_t> packetsRead{0};
  std::atomic<uint64_t> bytesRead{0};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> multiPacketReads{0};
  std::atomic<uint64_t> badChecksums{0};
  std::atomic<uint64_t> oversize{0};  // packets longer than the MTU
  std::atomic<uint64_t> packetsWritten{0};
  std::atomic<uint64_t> readErrors{0};
  std::atomic<uint64_t> writeErrors{0};
  std::atomic<uint64_t> corrupted{0};  // segments sent back with a wrong TCP checksum
};

// True when the IPv4 header checksum and the TCP/UDP checksum are right.
inline bool ChecksumsValid(const uint8_t* p, size_t n) {
  if (n < 20) return false;
  const bool v4 = (p[0] >> 4) == 4;
  const size_t iph = v4 ? (p[0] & 0x0f) * 4u : 40u;
  if (n < iph + 8) return false;
  if (v4 && ChecksumFold(ChecksumAdd({p, iph})) != 0xffff) return false;
  const uint8_t proto = v4 ? p[9] : p[6];
  if (proto != 6 && proto != 17) return true;
  uint64_t sum = PseudoHeaderSum(proto, {p + (v4 ? 12 : 8), v4 ? 4u : 16u}, {p + (v4 ? 16 : 24), v4 ? 4u : 16u},
                                 static_cast<uint32_t>(n - iph));
  return ChecksumFold(ChecksumAdd({p + iph, n - iph}, sum)) == 0xffff;
}

class Reflector {
 public:
  // local is the interface address; a and b are two unused addresses of the
  // subnet. offset is the headroom used for reads and writes, bufSize the
  // size of each read buffer, headroom included.
  Reflector(Device& dev, protocol::Addr local, protocol::Addr a, protocol::Addr b, int mtu, int offset = 16,
            size_t bufSize = 65535)
      : dev_(dev), local_(local), a_(a), b_(b), mtu_(mtu), offset_(offset) {
    const int n = dev.BatchSize();
    storage_.assign(static_cast<size_t>(n), std::vector<uint8_t>(bufSize));
    for (auto& s : storage_) bufs_.emplace_back(s);
    sizes_.resize(static_cast<size_t>(n));
    thread_ = std::thread([this] { Loop(); });
  }
  // The device must be closed first: that ends the loop.
  ~Reflector() { thread_.join(); }

  // From now on every nth TCP segment that carries data goes back with one
  // payload byte flipped after its checksum was made: damaged on its way,
  // as a link with a valid CRC can still deliver it. 0: none.
  void CorruptEvery(int n) { corruptEvery_.store(n); }

  ReflectorStats stats;

 private:
  void Loop() {
    std::vector<std::span<uint8_t>> out;
    for (;;) {
      IOResult r = dev_.Read(bufs_, sizes_, offset_);
      if (r.err && !base::Is(r.err, ErrTooManySegments)) {
        if (!base::Is(r.err, ErrDeviceClosed)) stats.readErrors++;
        return;
      }
      stats.reads++;
      if (r.count > 1) stats.multiPacketReads++;
      out.clear();
      for (int i = 0; i < r.count; ++i) {
        uint8_t* p = bufs_[i].data() + offset_;
        const size_t n = static_cast<size_t>(sizes_[i]);
        stats.packetsRead++;
        stats.bytesRead += n;
        if (n > static_cast<size_t>(mtu_)) stats.oversize++;
        if (!ChecksumsValid(p, n)) {
          stats.badChecksums++;
          continue;
        }
        if (!Turn(p, n)) continue;
        MaybeCorrupt(p, n);
        out.push_back(bufs_[i].first(static_cast<size_t>(offset_) + n));
      }
      if (out.empty()) continue;
      IOResult w = dev_.Write(out, offset_);
      stats.packetsWritten += static_cast<uint64_t>(w.count);
      if (w.err) {
        if (base::Is(w.err, ErrDeviceClosed)) return;
        stats.writeErrors++;
      }
    }
  }

  // Rewrites the addresses; false for packets that are not ours to return.
  bool Turn(uint8_t* p, size_t n) {
    const bool v4 = (p[0] >> 4) == 4;
    const size_t alen = v4 ? 4 : 16, src = v4 ? 12 : 8, dst = src + alen;
    const size_t iph = v4 ? (p[0] & 0x0f) * 4u : 40u;
    const uint8_t proto = v4 ? p[9] : p[6];
    if (proto != 6 || n < iph + 20 || local_.BitLen() != static_cast<int>(alen * 8)) return false;
    protocol::Addr d = v4 ? protocol::Addr::From4(p + dst) : protocol::Addr::From16(p + dst);
    const protocol::Addr* newSrc;
    if (d == a_) {
      newSrc = &b_;
    } else if (d == b_) {
      newSrc = &a_;
    } else {
      return false;
    }
    std::memcpy(p + src, newSrc->Bytes().data(), alen);
    std::memcpy(p + dst, local_.Bytes().data(), alen);
    if (v4) {
      p[10] = p[11] = 0;
      uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p, iph})));
      p[10] = static_cast<uint8_t>(c >> 8);
      p[11] = static_cast<uint8_t>(c);
    }
    uint8_t* th = p + iph;
    th[16] = th[17] = 0;
    uint64_t sum = PseudoHeaderSum(6, {p + src, alen}, {p + dst, alen}, static_cast<uint32_t>(n - iph));
    uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({th, n - iph}, sum)));
    th[16] = static_cast<uint8_t>(c >> 8);
    th[17] = static_cast<uint8_t>(c);
    return true;
  }

  void MaybeCorrupt(uint8_t* p, size_t n) {
    const int every = corruptEvery_.load();
    if (every <= 0) return;
    const bool v4 = (p[0] >> 4) == 4;
    const size_t iph = v4 ? (p[0] & 0x0f) * 4u : 40u;
    const size_t th = static_cast<size_t>(p[iph + 12] >> 4) * 4;
    if (n <= iph + th || ++dataSegments_ % static_cast<uint64_t>(every) != 0) return;
    p[n - 1] ^= 0x5a;
    stats.corrupted++;
  }

  Device& dev_;
  std::atomic<int> corruptEvery_{0};
  uint64_t dataSegments_ = 0;
  protocol::Addr local_, a_, b_;
  int mtu_;
  int offset_;
  std::vector<std::vector<uint8_t>> storage_;
  std::vector<std::span<uint8_t>> bufs_;
  std::vector<int> sizes_;
  std::thread thread_;
};

// Sends data from a client socket connected to peer to a server socket on
// local (port 15001) and collects what the server reads into *got; false
// when the connection could not be made or broke. got may be null.
inline bool Transfer(const protocol::Addr& local, const protocol::Addr& peer, const std::vector<uint8_t>& data,
                     std::vector<uint8_t>* got) {
  const bool v6 = local.Is6();
  const int fam = v6 ? AF_INET6 : AF_INET;
  sockaddr_storage ls{}, ps{};
  socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  auto fill = [&](sockaddr_storage& ss, const protocol::Addr& a, uint16_t port) {
    if (v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(port);
      std::memcpy(&s->sin6_addr, a.Bytes().data(), 16);
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_port = htons(port);
      std::memcpy(&s->sin_addr, a.Bytes().data(), 4);
    }
  };
  int srv = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  fill(ls, local, 15001);
  if (bind(srv, reinterpret_cast<sockaddr*>(&ls), len) != 0 || listen(srv, 1) != 0) {
    close(srv);
    return false;
  }
  std::thread reader([&] {
    int c = accept(srv, nullptr, nullptr);
    if (c < 0) return;
    std::vector<uint8_t> buf(1 << 16);
    ssize_t n;
    while ((n = read(c, buf.data(), buf.size())) > 0) {
      if (got) got->insert(got->end(), buf.begin(), buf.begin() + n);
    }
    close(c);
  });
  int cl = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};
  setsockopt(cl, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  fill(ps, peer, 15001);
  bool ok = connect(cl, reinterpret_cast<sockaddr*>(&ps), len) == 0;
  for (size_t off = 0; ok && off < data.size();) {
    ssize_t n = write(cl, data.data() + off, data.size() - off);
    if (n <= 0) ok = false;
    off += n > 0 ? static_cast<size_t>(n) : 0;
  }
  shutdown(cl, SHUT_WR);
  if (!ok) shutdown(srv, SHUT_RDWR);
  reader.join();
  close(cl);
  close(srv);
  return ok;
}

}  // namespace nexmesh2::device::testing
