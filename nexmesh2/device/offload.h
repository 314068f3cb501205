// Segmentation and coalescing offloads for a TUN device opened with the
// virtio-net header: pure functions over byte buffers, no system calls, so
// tests and fuzzers drive them directly (the device file only does I/O).
//
// Reading: the kernel may hand over one TCP (or UDP) super-packet of up to
// 64 KiB with a virtio-net header describing it; GSOSplit cuts it into
// MTU-sized packets with their own IP and L4 headers and full checksums
// (summed as the payload is copied). A packet whose checksum the kernel left
// to us (NEEDS_CSUM, no GSO) gets it completed. A TCP packet that comes with
// neither (a forwarded one the kernel did not check: no DATA_VALID) has its
// checksum checked and is dropped when it is wrong, so every TCP packet read
// carries a checksum made or checked on this host.
//
// Writing: TCPCoalescer groups consecutive segments of one TCP flow into
// super-packets that the kernel segments again, so a batch of 128 packets
// may go out in a handful of writes. Only segments whose IP and TCP
// checksums are valid join a group: the kernel trusts the checksum of a
// super-packet, so a corrupted segment must never hide inside one (what a
// TUN device writes may have been damaged before it reached the member
// that forwarded it).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace nexmesh2::device {

inline constexpr int kVirtioNetHdrLen = 10;

// The kernel's struct virtio_net_hdr (host byte order on the device).
struct VirtioNetHdr {
  static constexpr uint8_t kFlagNeedsCsum = 1;
  static constexpr uint8_t kFlagDataValid = 2;  // the kernel checked the checksum
  static constexpr uint8_t kGSONone = 0;
  static constexpr uint8_t kGSOTCPv4 = 1;
  static constexpr uint8_t kGSOUDP = 3;  // UFO, never requested
  static constexpr uint8_t kGSOTCPv6 = 4;
  static constexpr uint8_t kGSOUDPL4 = 5;
  static constexpr uint8_t kGSOECN = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = kGSONone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static VirtioNetHdr Decode(const uint8_t* b);
  void Encode(uint8_t* b) const;
  friend bool operator==(const VirtioNetHdr&, const VirtioNetHdr&) = default;
};

// A super-packet with more segments than the buffers given to the read:
// "too many segments". The read yields no packet; reading may go on.
extern const base::Error ErrTooManySegments;
// A virtio-net header or packet the offload code cannot make sense of.
extern const base::Error ErrInvalidOffloadPacket;
// An output buffer too small for the packet it must hold: "short buffer".
extern const base::Error ErrShortBuffer;

// Internet checksum pieces. Sums are kept unfolded in a uint64 and folded
// to 16 bits at the end; values are in network order as numbers (the
// checksum field is written big-endian).
uint64_t ChecksumAdd(std::span<const uint8_t> b, uint64_t sum = 0);
uint16_t ChecksumFold(uint64_t sum);
// The IPv4/IPv6 pseudo-header sum for an L4 segment of l4Len bytes.
uint64_t PseudoHeaderSum(uint8_t proto, std::span<const uint8_t> src, std::span<const uint8_t> dst,
                         uint32_t l4Len);

struct SplitResult {
  int count = 0;  // packets placed
  base::Error err;
};

// Places the packet pkt, read with header hdr, into bufs at offset: one
// packet for GSO none (none at all, without an error, for a TCP packet whose
// unchecked checksum is wrong), one per segment otherwise. sizes[i] receives the
// length of packet i (without the offset). pkt may lie in bufs[0] at offset
// (read in place); it is otherwise not modified beyond the bytes it shares
// with bufs[0]. sizes must be at least as long as bufs.
SplitResult GSOSplit(const VirtioNetHdr& hdr, std::span<uint8_t> pkt, std::span<const std::span<uint8_t>> bufs,
                     std::span<int> sizes, int offset);

// Plans the writes for one batch. Plan rewrites, in place, the headers of
// each packet that leads a group of two or more (lengths, IPv4 header
// checksum, TCP pseudo-header checksum, PSH of the last segment) and puts
// every group's virtio-net header in the 10 bytes in front of its lead
// packet. The buffers must stay untouched until the batch is written.
// Plan allocates only while its tables grow past the largest batch seen.
class TCPCoalescer {
 public:
  // verifyL4: a segment joins a group only with a valid TCP checksum. Off,
  // the TCP checksums are trusted and never read: no device writes that
  // way; it stays so that the benchmark shows what the check costs.
  explicit TCPCoalescer(bool verifyL4 = true) : verifyL4_(verifyL4) {}

  struct Group {
    uint32_t first = 0;  // into Members()
    uint32_t count = 0;
    uint16_t hdrLen = 0;  // IP + TCP header bytes of each member
  };
  // A piece of one write: the lead packet with its virtio-net header, then
  // the payloads of the other members.
  struct Piece {
    const uint8_t* data;
    size_t len;
  };

  // bufs[i][offset:] is packet i; offset must be at least kVirtioNetHdrLen.
  void Plan(std::span<const std::span<uint8_t>> bufs, int offset);

  std::span<const Group> Groups() const { return groups_; }
  // Buffer indexes, group after group, each group's lead first.
  std::span<const uint32_t> Members() const { return members_; }
  // The pieces of group g, to hand to one writev; valid until the next Plan.
  std::span<const Piece> Pieces(size_t g);

 private:
  struct PacketInfo {
    bool candidate = false;
    uint8_t ipVersion = 0;
    uint16_t ipHdrLen = 0;
    uint16_t tcpHdrLen = 0;
    uint32_t payloadLen = 0;
    uint32_t seq = 0;
  };
  struct Open {
    uint32_t head;        // buffer index of the lead packet
    uint32_t last;        // buffer index of the last member
    uint32_t nextSeq;
    uint32_t totalLen;    // IP length of the super-packet so far
    uint16_t gsoSize;
    bool closed;
  };
  bool CanAppend(const Open& o, uint32_t i) const;
  void Finish();

  bool verifyL4_ = true;
  std::span<const std::span<uint8_t>> bufs_;
  int offset_ = 0;
  std::vector<PacketInfo> info_;
  std::vector<Open> open_;
  std::vector<int32_t> next_;     // next member of the same group, -1 at the end
  std::vector<uint32_t> heads_;   // lead packets in batch order
  std::vector<uint32_t> counts_;  // members per lead packet, by buffer index
  std::vector<Group> groups_;
  std::vector<uint32_t> members_;
  std::vector<Piece> pieces_;
};

}  // namespace nexmesh2::device

namespace nexmesh2::device {

// Runs the read and write offload paths over arbitrary bytes (a virtio-net
// header followed by a packet), checking only that nothing goes out of
// bounds; the entry point of the fuzz target and of the robustness test.
void FuzzOffload(std::span<const uint8_t> data);

}  // namespace nexmesh2::device
