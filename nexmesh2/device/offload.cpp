/*
 * Splits an offload packet from the kernel (a virtio-net header plus one large TCP or UDP packet)
 * into wire-sized segments, and joins TCP segments of one flow with contiguous sequence numbers
 * back into one offload packet for writing. GSOSplit checks the header against the packet, then
 * writes each segment into the caller's buffers with its own IP length, ID, sequence number, flags
 * and checksum. TCPCoalescer::Plan sorts a batch into groups and calls Finish, which rewrites each
 * group's lead header and writes its virtio-net header in front; Pieces then gives, per group, the
 * byte ranges to write. The checksum helpers sum in host order and swap once.
 */
#include "nexmesh2/device/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace nexmesh2::device {

// GSOSplit's failures: too many segments when bufs or sizes run out, invalid offload packet when
// header and packet disagree, short buffer when a segment does not fit after the offset.
const base::Error ErrTooManySegments = base::New("too many segments");
const base::Error ErrInvalidOffloadPacket = base::New("invalid offload packet");
const base::Error ErrShortBuffer = base::New("short buffer");

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kTCPFin = 0x01;
constexpr uint8_t kTCPPsh = 0x08;
constexpr uint8_t kTCPAck = 0x10;
constexpr uint8_t kTCPCwr = 0x80;
// The largest value of a 16-bit IP length field; the coalescer caps a group at it, and GSOSplit
// allows it plus a 40-byte IPv6 header.
constexpr uint32_t kMaxIPLen = 65535;

// Big-endian loads and stores for IP and TCP header fields, whatever the host order.
uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// The virtio-net header's 16-bit fields are in the host's own byte order, hence plain copies.
uint16_t HostLoad16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void HostStore16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The source and destination address bytes of an IPv4 or IPv6 header.
std::span<const uint8_t> SrcOf(const uint8_t* ip, bool v4) { return {ip + (v4 ? 12 : 8), v4 ? 4u : 16u}; }
std::span<const uint8_t> DstOf(const uint8_t* ip, bool v4) { return {ip + (v4 ? 16 : 24), v4 ? 4u : 16u}; }

// Copies n bytes and adds them to the checksum sum in the same pass (the
// segments of a split are copied anyway; reading them twice is the cost).
uint64_t CopyAndChecksumAdd(uint8_t* dst, const uint8_t* src, size_t n, uint64_t sum) {
  uint64_t acc = 0;
  // Only whole 32-byte blocks take the fast path; e.g. n = 100 gives whole = 96 and a 4-byte tail
  // summed by ChecksumAdd.
  const size_t whole = n & ~size_t{31};
  for (size_t i = 0; i < whole; i += 32) {
    uint64_t w[4];
    std::memcpy(w, src + i, 32);
    std::memcpy(dst + i, w, 32);
    // Each 64-bit word is split into its two 32-bit halves, which leaves carry room in acc; the
    // halves fold to the same 16-bit sum as the words.
    acc += (w[0] & 0xffffffff) + (w[0] >> 32) + (w[1] & 0xffffffff) + (w[1] >> 32);
    acc += (w[2] & 0xffffffff) + (w[2] >> 32) + (w[3] & 0xffffffff) + (w[3] >> 32);
  }
  if (whole) {
    // Host-order words, swapped once, as ChecksumAdd does.
    uint16_t folded = ChecksumFold(acc);
    if constexpr (std::endian::native == std::endian::little) {
      folded = static_cast<uint16_t>(folded >> 8 | folded << 8);
    }
    sum += folded;
  }
  if (n > whole) {
    // An even number of bytes came before: the rest sums on its own.
    std::memcpy(dst + whole, src + whole, n - whole);
    sum = ChecksumAdd({src + whole, n - whole}, sum);
  }
  return sum;
}

// False only for a well-formed TCP packet (IPv4 without fragmentation, or
// IPv6 with TCP as its first next header) whose TCP checksum is wrong.
bool TCPChecksumHolds(const uint8_t* p, size_t size) {
  // Anything too short, not TCP or not of the shape checked below is let through; only a checksum
  // shown wrong drops the packet.
  if (size < 20) return true;
  const uint8_t ver = p[0] >> 4;
  size_t l4;
  if (ver == 4) {
    l4 = static_cast<size_t>(p[0] & 0x0f) * 4;
    // No check for another protocol, a header length under 20, a set fragment offset or
    // more-fragments bit, or a total length other than size.
    if (p[9] != kProtoTCP || l4 < 20 || (Load16(p + 6) & 0x3fff) != 0 || Load16(p + 2) != size) return true;
  } else if (ver == 6) {
    l4 = 40;
    // IPv6 is checked only when TCP follows the 40-byte fixed header and the payload length
    // matches.
    if (size < 40 || p[6] != kProtoTCP || Load16(p + 4) != size - 40) return true;
  } else {
    return true;
  }
  if (size < l4 + 20) return true;
  const bool v4 = ver == 4;
  // The sum over pseudo-header and segment, stored checksum included, folds to 0xffff exactly when
  // that checksum is right.
  uint64_t sum = PseudoHeaderSum(kProtoTCP, SrcOf(p, v4), DstOf(p, v4), static_cast<uint32_t>(size - l4));
  return ChecksumFold(ChecksumAdd({p + l4, size - l4}, sum)) == 0xffff;
}

// The stored checksum is zeroed before the ihl header bytes are summed; the caller stores the
// result at offset 10.
uint16_t IPv4HeaderChecksum(uint8_t* ip, size_t ihl) {
  Store16(ip + 10, 0);
  return static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({ip, ihl})));
}

}  // namespace

// Reads the 10 header bytes at b; the caller makes sure they are there.
VirtioNetHdr VirtioNetHdr::Decode(const uint8_t* b) {
  VirtioNetHdr h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.hdrLen = HostLoad16(b + 2);
  h.gsoSize = HostLoad16(b + 4);
  h.csumStart = HostLoad16(b + 6);
  h.csumOffset = HostLoad16(b + 8);
  return h;
}

void VirtioNetHdr::Encode(uint8_t* b) const {
  b[0] = flags;
  b[1] = gsoType;
  HostStore16(b + 2, hdrLen);
  HostStore16(b + 4, gsoSize);
  HostStore16(b + 6, csumStart);
  HostStore16(b + 8, csumOffset);
}

uint64_t ChecksumAdd(std::span<const uint8_t> b, uint64_t sum) {
  // Sum host-order words and swap once at the end: the ones' complement sum
  // commutes with byte swapping.
  const uint8_t* p = b.data();
  size_t n = b.size();
  uint64_t acc = 0;
  // Wide blocks first, then 8, 4 and 2 bytes; every load is host-order, so no word is swapped on
  // its own.
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    acc += (w[0] & 0xffffffff) + (w[0] >> 32) + (w[1] & 0xffffffff) + (w[1] >> 32);
    acc += (w[2] & 0xffffffff) + (w[2] >> 32) + (w[3] & 0xffffffff) + (w[3] >> 32);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += (w & 0xffffffff) + (w >> 32);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n) {
    // A trailing byte is the high byte of a zero-padded word.
    if constexpr (std::endian::native == std::endian::little) {
      acc += *p;
    } else {
      acc += static_cast<uint64_t>(*p) << 8;
    }
  }
  // The result is added to sum unfolded, so calls can be chained and folded once; chaining is
  // right only when every span before the last has even length, since an odd tail is padded as a
  // whole word.
  uint16_t folded = ChecksumFold(acc);
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<uint16_t>(folded >> 8 | folded << 8);
  }
  return sum + folded;
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// The L4 length goes in as two 16-bit halves, which covers IPv4's 16-bit length and IPv6's 32-bit
// one; the sum is left unfolded for chaining.
uint64_t PseudoHeaderSum(uint8_t proto, std::span<const uint8_t> src, std::span<const uint8_t> dst,
                         uint32_t l4Len) {
  uint64_t sum = ChecksumAdd(src);
  sum = ChecksumAdd(dst, sum);
  return sum + proto + (l4Len >> 16) + (l4Len & 0xffff);
}

// Returns the number of segments written into bufs at offset, with their sizes; a count of 0 with
// no error means a TCP packet with a wrong checksum was dropped.
SplitResult GSOSplit(const VirtioNetHdr& hdr, std::span<uint8_t> pkt, std::span<const std::span<uint8_t>> bufs,
                     std::span<int> sizes, int offset) {
  // Empty bufs or sizes can hold no segment.
  if (bufs.empty() || sizes.empty()) return {0, ErrTooManySegments};
  if (offset < 0) return {0, ErrShortBuffer};
  const size_t off = static_cast<size_t>(offset);
  const size_t size = pkt.size();
  // The ECN bit is masked off; it does not change how segments are cut.
  const uint8_t type = hdr.gsoType & ~VirtioNetHdr::kGSOECN;

  // No segmentation: the packet is copied (or left in place) as one segment, with the checksum
  // filled in when the kernel asks for it.
  if (type == VirtioNetHdr::kGSONone) {
    if (bufs[0].size() < off || bufs[0].size() - off < size) return {0, ErrShortBuffer};
    uint8_t* out = bufs[0].data() + off;
    // memmove, because pkt may lie in or overlap the output buffer when it was read in place.
    if (out != pkt.data() && size) std::memmove(out, pkt.data(), size);
    if (hdr.flags & VirtioNetHdr::kFlagNeedsCsum) {
      // The field holds the pseudo-header sum; the rest is ours to add.
      const size_t cs = hdr.csumStart, field = cs + hdr.csumOffset;
      // csumStart and csumOffset come from the kernel's header and must lie inside the packet
      // before the field is written.
      if (cs >= size || field + 2 > size || size < 1) return {0, ErrInvalidOffloadPacket};
      uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({out + cs, size - cs})));
      uint8_t ver = out[0] >> 4;
      // proto is known only when the IP header fits; for IPv6 only with csumStart 40, that is, no
      // extension headers.
      uint8_t proto = ver == 4 && size >= 20 ? out[9] : ver == 6 && size >= 40 && cs == 40 ? out[6] : 0;
      // A UDP checksum that computes to 0 is sent as 0xffff, since 0 in UDP means no checksum.
      if (c == 0 && proto == kProtoUDP) c = 0xffff;
      Store16(out + field, c);
    } else if (!(hdr.flags & VirtioNetHdr::kFlagDataValid) && !TCPChecksumHolds(out, size)) {
      return {0, base::Error()};
    }
    sizes[0] = static_cast<int>(size);
    return {1, base::Error()};
  }

  // Only TCPv4, TCPv6 and UDP L4 segmentation are split.
  if (type != VirtioNetHdr::kGSOTCPv4 && type != VirtioNetHdr::kGSOTCPv6 && type != VirtioNetHdr::kGSOUDPL4) {
    return {0, ErrInvalidOffloadPacket};
  }
  // At least an IPv4 header; at most the largest IP length plus a 40-byte IPv6 fixed header.
  if (size < 20 || size > kMaxIPLen + 40) return {0, ErrInvalidOffloadPacket};
  const uint8_t ver = pkt[0] >> 4;
  const bool v4 = ver == 4;
  if ((type == VirtioNetHdr::kGSOTCPv4 && !v4) || (type == VirtioNetHdr::kGSOTCPv6 && ver != 6) ||
      (ver != 4 && ver != 6)) {
    return {0, ErrInvalidOffloadPacket};
  }
  const size_t cs = hdr.csumStart;
  // For IPv4 the L4 header must start right after the IP header; IPv6 may have extension headers
  // before it, so only csumStart of 40 or more is required.
  if (v4) {
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    if (ihl < 20 || cs != ihl) return {0, ErrInvalidOffloadPacket};
  } else if (cs < 40) {
    return {0, ErrInvalidOffloadPacket};
  }
  const bool tcp = type != VirtioNetHdr::kGSOUDPL4;
  size_t hdrLen;
  if (tcp) {
    if (cs + 20 > size) return {0, ErrInvalidOffloadPacket};
    // The TCP header length comes from its data offset; e.g. 0x80 in byte 12 gives 8 * 4 = 32
    // bytes, so hdrLen = cs + 32.
    size_t thLen = static_cast<size_t>(pkt[cs + 12] >> 4) * 4;
    if (thLen < 20) return {0, ErrInvalidOffloadPacket};
    hdrLen = cs + thLen;
  } else {
    // The UDP header is a fixed 8 bytes.
    hdrLen = cs + 8;
  }
  if (hdrLen > size || hdr.gsoSize == 0) return {0, ErrInvalidOffloadPacket};
  const size_t gso = hdr.gsoSize;
  const size_t payload = size - hdrLen;
  // The count rounds up; e.g. payload 3000 with gso 1400 gives 3 segments carrying 1400, 1400 and
  // 200 bytes; an empty payload still makes one.
  const size_t nseg = payload == 0 ? 1 : (payload + gso - 1) / gso;
  // Every segment's room is checked before anything is written, so any error return leaves bufs as
  // they were.
  if (nseg > bufs.size() || nseg > sizes.size()) return {0, ErrTooManySegments};
  for (size_t i = 0; i < nseg; ++i) {
    size_t segLen = hdrLen + std::min(gso, payload - std::min(payload, i * gso));
    if (bufs[i].size() < off || bufs[i].size() - off < segLen) return {0, ErrShortBuffer};
  }

  // In place: the packet was read into bufs[0] at offset, so segment 0 already holds its header
  // and first payload.
  const bool inPlace = pkt.data() == bufs[0].data() + off;
  // The lead's IPv4 ID, TCP sequence and flags are read before any segment overwrites the header.
  const uint16_t id = v4 ? Load16(pkt.data() + 4) : 0;
  const uint32_t seq = tcp ? Load32(pkt.data() + cs + 4) : 0;
  const uint8_t flags = tcp ? pkt[cs + 13] : 0;
  const uint8_t proto = tcp ? kProtoTCP : kProtoUDP;

  // Last to first, so that a packet read in place keeps its header bytes
  // until every other segment has copied them.
  for (size_t k = nseg; k-- > 0;) {
    uint8_t* out = bufs[k].data() + off;
    const size_t segPay = std::min(gso, payload - std::min(payload, k * gso));
    const size_t segLen = hdrLen + segPay;
    // The payload's sum comes with its copy; a segment left in place is
    // only read.
    uint64_t paySum = 0;
    if (k != 0 || !inPlace) {
      std::memcpy(out, pkt.data(), hdrLen);
      if (segPay) paySum = CopyAndChecksumAdd(out + hdrLen, pkt.data() + hdrLen + k * gso, segPay, 0);
    } else if (segPay) {
      paySum = ChecksumAdd({out + hdrLen, segPay});
    }
    // L4 header (even length) plus payload, field zeroed first.
    auto l4Sum = [&](size_t fieldOff) {
      Store16(out + cs + fieldOff, 0);
      // Pseudo-header over this segment's own L4 length, then the L4 header, then the payload sum
      // from the copy; hdrLen - cs is even for TCP (a multiple of 4) and UDP (8), so the chaining
      // holds.
      uint64_t sum = PseudoHeaderSum(proto, SrcOf(out, v4), DstOf(out, v4), static_cast<uint32_t>(segLen - cs));
      sum = ChecksumAdd({out + cs, hdrLen - cs}, sum) + paySum;
      return static_cast<uint16_t>(~ChecksumFold(sum));
    };
    if (v4) {
      Store16(out + 2, static_cast<uint16_t>(segLen));
      // Segment k gets ID id + k, wrapping at 16 bits; e.g. id 0xfffe gives 0xfffe, 0xffff and 0
      // for three segments.
      Store16(out + 4, static_cast<uint16_t>(id + k));
      // cs equals the IPv4 header length, as checked above.
      Store16(out + 10, IPv4HeaderChecksum(out, cs));
    } else {
      // The IPv6 payload length leaves out the 40-byte fixed header but counts any extension
      // headers before cs.
      Store16(out + 4, static_cast<uint16_t>(segLen - 40));
    }
    if (tcp) {
      // Segment k starts k * gso bytes further in the sequence, wrapping modulo 2^32.
      Store32(out + cs + 4, seq + static_cast<uint32_t>(k * gso));
      uint8_t f = flags;
      // FIN and PSH stay only on the last segment, CWR only on the first.
      if (k != nseg - 1) f &= static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
      if (k != 0) f &= static_cast<uint8_t>(~kTCPCwr);
      out[cs + 13] = f;
      Store16(out + cs + 16, l4Sum(16));
    } else {
      // The UDP length covers this segment's UDP header and payload.
      Store16(out + cs + 4, static_cast<uint16_t>(segLen - cs));
      uint16_t c = l4Sum(6);
      Store16(out + cs + 6, c == 0 ? 0xffff : c);
    }
    // sizes count the segment's IP packet from offset, not the bytes before it.
    sizes[k] = static_cast<int>(segLen);
  }
  return {static_cast<int>(nseg), base::Error()};
}

// ---- coalescing ----

namespace {

// Both addresses sit side by side, so one memcmp covers them; then source and destination ports,
// then the acknowledgment number at TCP bytes 8 to 11.
bool SameFlow(const uint8_t* a, const uint8_t* b, bool v4, size_t iph) {
  const size_t addrOff = v4 ? 12 : 8, addrLen = v4 ? 8 : 32;
  if (std::memcmp(a + addrOff, b + addrOff, addrLen) != 0) return false;
  // ports, then the acknowledgment number: a change of ack is a new flow
  return std::memcmp(a + iph, b + iph, 4) == 0 && std::memcmp(a + iph + 8, b + iph + 8, 4) == 0;
}

}  // namespace

// Groups a batch of packets, each at bufs[i] from offset, into runs the kernel can take as one TCP
// offload packet. Results stay in groups_ and members_, and lead headers are rewritten in bufs, so
// the buffers must stay valid while Groups and Pieces are used.
void TCPCoalescer::Plan(std::span<const std::span<uint8_t>> bufs, int offset) {
  bufs_ = bufs;
  offset_ = offset;
  const size_t n = bufs.size();
  info_.assign(n, PacketInfo{});
  next_.assign(n, -1);
  counts_.assign(n, 0);
  open_.clear();
  heads_.clear();
  groups_.clear();
  members_.clear();
  // Without room for a virtio-net header in front, no packet is a candidate and each goes out
  // alone.
  const bool canHeader = offset >= kVirtioNetHdrLen;

  for (uint32_t i = 0; i < n; ++i) {
    PacketInfo& in = info_[i];
    if (canHeader && bufs[i].size() > static_cast<size_t>(offset)) {
      const uint8_t* p = bufs[i].data() + offset;
      const size_t size = bufs[i].size() - static_cast<size_t>(offset);
      const uint8_t ver = p[0] >> 4;
      bool ok = false;
      if (ver == 4 && size >= 40 && size <= kMaxIPLen) {
        // An IPv4 candidate has a 20-byte header without options, a total length equal to size,
        // TCP, no fragment bits and a valid header checksum; 40 bytes is the least for IP plus
        // TCP.
        ok = (p[0] & 0x0f) == 5 && Load16(p + 2) == size && p[9] == kProtoTCP && (Load16(p + 6) & 0x3fff) == 0 &&
             ChecksumFold(ChecksumAdd({p, 20})) == 0xffff;
        in.ipHdrLen = 20;
      } else if (ver == 6 && size >= 60 && size <= kMaxIPLen) {
        // An IPv6 candidate has TCP right after the fixed header, with no extension headers.
        ok = p[6] == kProtoTCP && Load16(p + 4) == size - 40;
        in.ipHdrLen = 40;
      }
      if (ok) {
        const uint8_t* th = p + in.ipHdrLen;
        in.tcpHdrLen = static_cast<uint16_t>((th[12] >> 4) * 4);
        const uint8_t f = th[13];
        // Reserved bits zero, a header of at least 20 bytes, some payload, and only ACK (required)
        // and PSH among the flags; SYN, FIN, RST, URG and others go out alone.
        ok = (th[12] & 0x0f) == 0 && in.tcpHdrLen >= 20 && in.ipHdrLen + in.tcpHdrLen < size &&
             (f & ~(kTCPAck | kTCPPsh)) == 0 && (f & kTCPAck);
        // verifyL4_ adds a full TCP checksum check before a packet may join a group.
        if (ok && verifyL4_) {
          const bool v4 = ver == 4;
          uint64_t sum = PseudoHeaderSum(kProtoTCP, SrcOf(p, v4), DstOf(p, v4),
                                         static_cast<uint32_t>(size - in.ipHdrLen));
          ok = ChecksumFold(ChecksumAdd({th, size - in.ipHdrLen}, sum)) == 0xffff;
        }
        if (ok) {
          in.ipVersion = ver;
          in.payloadLen = static_cast<uint32_t>(size - in.ipHdrLen - in.tcpHdrLen);
          in.seq = Load32(th + 4);
        }
      }
      in.candidate = ok;
    }
    // A non-candidate is a group of its own with one member.
    if (!in.candidate) {
      heads_.push_back(i);
      counts_[i] = 1;
      continue;
    }

    const uint8_t* p = bufs[i].data() + offset;
    const bool psh = p[in.ipHdrLen + 13] & kTCPPsh;
    Open* flow = nullptr;
    // open_ holds one entry per flow seen so far (addresses, ports, ack), found by a linear scan.
    for (Open& o : open_) {
      const PacketInfo& h = info_[o.head];
      if (h.ipVersion == in.ipVersion && h.ipHdrLen == in.ipHdrLen &&
          SameFlow(bufs[o.head].data() + offset, p, in.ipVersion == 4, in.ipHdrLen)) {
        flow = &o;
        break;
      }
    }
    // A packet that does not follow its flow, or whose flow is closed, starts a new group.
    if (flow && !flow->closed && CanAppend(*flow, i)) {
      next_[flow->last] = static_cast<int32_t>(i);
      flow->last = i;
      flow->nextSeq += in.payloadLen;
      flow->totalLen += in.payloadLen;
      counts_[flow->head]++;
      // A PSH or a segment shorter than gsoSize must end the group, since the kernel cuts it back
      // into gsoSize pieces; e.g. with gsoSize 1400, payloads 1400, 1400 and 600 join and the flow
      // closes.
      flow->closed = psh || in.payloadLen < flow->gsoSize;
      continue;
    }
    heads_.push_back(i);
    counts_[i] = 1;
    // The new lead's payload length becomes the flow's gsoSize, and its whole packet length the
    // starting total; a lead with PSH is closed at once.
    Open o{i, i, in.seq + in.payloadLen, static_cast<uint32_t>(bufs[i].size() - offset),
           static_cast<uint16_t>(in.payloadLen), psh};
    // Replacing the flow's entry keeps open_ at one per flow; the old group stays finished in
    // heads_.
    if (flow) {
      *flow = o;
    } else {
      open_.push_back(o);
    }
  }
  Finish();
}

bool TCPCoalescer::CanAppend(const Open& o, uint32_t i) const {
  const PacketInfo& in = info_[i];
  const PacketInfo& hi = info_[o.head];
  // The next packet must start where the flow's data ends, e.g. a lead at seq 1000 with 1400 bytes
  // expects 2400, carry no more than gsoSize, and keep the group within 65535 bytes.
  if (in.tcpHdrLen != hi.tcpHdrLen || in.seq != o.nextSeq || in.payloadLen > o.gsoSize ||
      o.totalLen + in.payloadLen > kMaxIPLen) {
    return false;
  }
  const uint8_t* h = bufs_[o.head].data() + offset_;
  const uint8_t* last = bufs_[o.last].data() + offset_;
  const uint8_t* p = bufs_[i].data() + offset_;
  if (in.ipVersion == 4) {
    // Same TOS, TTL and flags; without DF the kernel will number the
    // segments from the lead's id, so the ids must already run that way.
    if (p[1] != h[1] || p[8] != h[8] || p[6] != h[6]) return false;
    const bool df = p[6] & 0x40;
    if (!df && Load16(p + 4) != static_cast<uint16_t>(Load16(last + 4) + 1)) return false;
  } else {
    // For IPv6, version, traffic class, flow label and hop limit must match the lead's.
    if (std::memcmp(p, h, 4) != 0 || p[7] != h[7]) return false;
  }
  const uint8_t* pt = p + in.ipHdrLen;
  const uint8_t* ht = h + hi.ipHdrLen;
  // Window and options must match byte for byte; only the lead's are kept.
  return std::memcmp(pt + 14, ht + 14, 2) == 0 && std::memcmp(pt + 20, ht + 20, in.tcpHdrLen - 20u) == 0;
}

// Turns each head's chain into a Group in head order and, when there is room in front, writes the
// virtio-net header: all zero for a single packet, TCP segmentation with needs-csum for a group.
void TCPCoalescer::Finish() {
  const size_t off = static_cast<size_t>(offset_);
  for (uint32_t h : heads_) {
    Group g;
    g.first = static_cast<uint32_t>(members_.size());
    g.count = counts_[h];
    const PacketInfo& hi = info_[h];
    g.hdrLen = static_cast<uint16_t>(hi.ipHdrLen + hi.tcpHdrLen);
    uint32_t total = 0;
    uint32_t lastMember = h;
    for (int32_t m = static_cast<int32_t>(h); m >= 0; m = next_[m]) {
      members_.push_back(static_cast<uint32_t>(m));
      // A group's total is the lead's whole packet plus every other member's payload: each
      // member's header is subtracted here and one is added back below; e.g. three 1452-byte
      // packets with hdrLen 52 give 3 * 1400 + 52 = 4252.
      total += static_cast<uint32_t>(bufs_[m].size() - off) - (g.count > 1 ? g.hdrLen : 0);
      lastMember = static_cast<uint32_t>(m);
    }
    if (offset_ >= kVirtioNetHdrLen) {
      VirtioNetHdr vh;
      if (g.count > 1) {
        total += g.hdrLen;
        uint8_t* p = bufs_[h].data() + off;
        const bool v4 = hi.ipVersion == 4;
        uint8_t* th = p + hi.ipHdrLen;
        if (v4) {
          Store16(p + 2, static_cast<uint16_t>(total));
          // The IPv4 header checksum is redone over 20 bytes, since candidates carry no options.
          Store16(p + 10, IPv4HeaderChecksum(p, 20));
        } else {
          Store16(p + 4, static_cast<uint16_t>(total - 40));
        }
        // The lead takes the last member's PSH; a PSH closes the flow, so no earlier member of a
        // group has one.
        th[13] |= bufs_[lastMember][off + hi.ipHdrLen + 13] & kTCPPsh;
        // The kernel adds the segment to this pseudo-header sum.
        Store16(th + 16, ChecksumFold(PseudoHeaderSum(kProtoTCP, SrcOf(p, v4), DstOf(p, v4), total - hi.ipHdrLen)));
        vh.flags = VirtioNetHdr::kFlagNeedsCsum;
        vh.gsoType = v4 ? VirtioNetHdr::kGSOTCPv4 : VirtioNetHdr::kGSOTCPv6;
        vh.hdrLen = g.hdrLen;
        // gsoSize is the lead's payload; every member but the last carries exactly that much.
        vh.gsoSize = static_cast<uint16_t>(hi.payloadLen);
        vh.csumStart = hi.ipHdrLen;
        vh.csumOffset = 16;
      }
      // Writes the header into the offset space just in front of the lead's packet.
      vh.Encode(bufs_[h].data() + off - kVirtioNetHdrLen);
    }
    groups_.push_back(g);
  }
}

// Lists group gi's byte ranges in member order: the lead whole, later members without their
// headers. The span points into pieces_, so it holds only until the next call.
std::span<const TCPCoalescer::Piece> TCPCoalescer::Pieces(size_t gi) {
  pieces_.clear();
  const Group& g = groups_[gi];
  const size_t off = static_cast<size_t>(offset_);
  for (uint32_t k = 0; k < g.count; ++k) {
    const uint32_t m = members_[g.first + k];
    const std::span<uint8_t>& b = bufs_[m];
    if (k == 0) {
      // The lead's range starts at its virtio-net header when there is room for one.
      const size_t front = off >= kVirtioNetHdrLen ? kVirtioNetHdrLen : 0;
      pieces_.push_back({b.data() + off - front, b.size() - off + front});
    } else {
      pieces_.push_back({b.data() + off + g.hdrLen, b.size() - off - g.hdrLen});
    }
  }
  return pieces_;
}

}  // namespace nexmesh2::device

namespace nexmesh2::device {

// data's first 10 bytes are a virtio-net header and the rest the packet; it is split into 8
// buffers of 1500 bytes after a 16-byte offset, the segments are planned for coalescing, and every
// piece is read.
void FuzzOffload(std::span<const uint8_t> data) {
  if (data.size() < static_cast<size_t>(kVirtioNetHdrLen)) return;
  constexpr int kOffset = 16;
  constexpr size_t kBufs = 8;
  VirtioNetHdr hdr = VirtioNetHdr::Decode(data.data());
  std::vector<uint8_t> pkt(data.begin() + kVirtioNetHdrLen, data.end());
  // Exact-size buffers let the sanitizer catch any write past a segment.
  std::vector<std::vector<uint8_t>> storage(kBufs, std::vector<uint8_t>(kOffset + 1500));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  int sizes[kBufs] = {};
  SplitResult r = GSOSplit(hdr, pkt, bufs, sizes, kOffset);
  // A rejected packet ends the run.
  if (r.err) return;
  std::vector<std::span<uint8_t>> out;
  // Each span is cut to offset plus segment size, so Plan sees only that segment's bytes.
  for (int i = 0; i < r.count; ++i) out.push_back(bufs[i].first(static_cast<size_t>(kOffset + sizes[i])));
  TCPCoalescer c;
  c.Plan(out, kOffset);
  size_t total = 0;
  for (size_t g = 0; g < c.Groups().size(); ++g) {
    for (const auto& piece : c.Pieces(g)) {
      // Reading every byte of every piece lets a sanitizer flag any range that runs past a buffer.
      for (size_t k = 0; k < piece.len; ++k) total += piece.data[k];
    }
  }
  (void)total;
}

}  // namespace nexmesh2::device
