/*
 * Checks GSOSplit and TCPCoalescer against slow reference checksums and byte-exact round trips.
 * MakePacket builds IPv4 or IPv6 TCP/UDP packets whose checksums are valid and whose payload bytes
 * follow the sequence number, and Batch places them after kOff bytes of headroom. GSOSplit tests
 * feed it super-packets shaped the way the kernel hands them over, then check each segment's
 * lengths, IDs, sequence numbers, flags and checksums. The coalescer tests gather each group's
 * pieces into the bytes one writev would carry. They split those bytes again with GSOSplit
 * (Resegment) and require exactly the original packets back.
 */
#include "nexmesh2/device/offload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "base/testing.h"

namespace nexmesh2::device {
namespace {

using base::testing::ErrorIs;

// Headroom before each packet. It must be at least kVirtioNetHdrLen (10) because Plan writes a
// group's virtio-net header in the bytes just before its lead packet.
constexpr int kOff = 16;

// Reference checksum, one big-endian word at a time (RFC 1071).
uint16_t NaiveSum(const std::vector<uint8_t>& b, size_t from, size_t to, uint32_t init = 0) {
  // Adds one 16-bit big-endian word at a time and returns the folded sum, not its complement. A
  // packet whose checksum is right therefore sums to 0xffff.
  uint32_t s = init;
  for (size_t i = from; i < to; i += 2) {
    // With an odd length the last byte becomes the high half of a word whose low half is zero.
    s += static_cast<uint32_t>(b[i] << 8) | (i + 1 < to ? b[i + 1] : 0);
    // Folding after every word keeps s at most 0xffff (0xffff + 0xffff = 0x1fffe folds to 0xffff),
    // so the cast on return drops nothing.
    s = (s & 0xffff) + (s >> 16);
  }
  return static_cast<uint16_t>(s);
}

uint16_t Get16(const std::vector<uint8_t>& b, size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }
uint32_t Get32(const std::vector<uint8_t>& b, size_t i) {
  return static_cast<uint32_t>(Get16(b, i)) << 16 | Get16(b, i + 2);
}
void Put16(std::vector<uint8_t>& b, size_t i, uint16_t v) {
  b[i] = static_cast<uint8_t>(v >> 8);
  b[i + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& b, size_t i, uint32_t v) {
  Put16(b, i, static_cast<uint16_t>(v >> 16));
  Put16(b, i + 2, static_cast<uint16_t>(v));
}

// True when the IP header checksum (IPv4) and the L4 checksum of pkt are
// right, computed the slow way.
bool ChecksumsValid(const std::vector<uint8_t>& p) {
  // IPv4 header length comes from the IHL nibble; IPv6 is taken as a bare 40-byte header, so the
  // next-header byte is read as the L4 protocol.
  const bool v4 = (p[0] >> 4) == 4;
  const size_t iph = v4 ? (p[0] & 0x0f) * 4u : 40u;
  if (v4 && NaiveSum(p, 0, iph) != 0xffff) return false;
  const uint8_t proto = v4 ? p[9] : p[6];
  // The L4 length comes from the vector size, not from the IP length field, so bytes past the IP
  // length are counted as payload.
  const size_t l4 = p.size() - iph;
  // Pseudo-header: the protocol plus the L4 length split into two 16-bit halves. The addresses are
  // added next: 8 bytes at offset 12 for IPv4, 32 bytes at offset 8 for IPv6.
  uint32_t pseudo = proto + static_cast<uint32_t>(l4 >> 16) + static_cast<uint32_t>(l4 & 0xffff);
  const size_t a = v4 ? 12 : 8, alen = v4 ? 8 : 32;
  pseudo = NaiveSum(p, a, a + alen, pseudo);
  return NaiveSum(p, iph, p.size(), pseudo) == 0xffff;
}

void FixChecksums(std::vector<uint8_t>& p) {
  // Recomputes both checksums from scratch. Each field is zeroed before summing so its old value
  // does not count.
  const bool v4 = (p[0] >> 4) == 4;
  const size_t iph = v4 ? (p[0] & 0x0f) * 4u : 40u;
  if (v4) {
    Put16(p, 10, 0);
    Put16(p, 10, static_cast<uint16_t>(~NaiveSum(p, 0, iph)));
  }
  const uint8_t proto = v4 ? p[9] : p[6];
  // The L4 checksum sits at byte 16 of a TCP header (protocol 6) and at byte 6 of a UDP header.
  const size_t field = iph + (proto == 6 ? 16 : 6);
  Put16(p, field, 0);
  const size_t l4 = p.size() - iph;
  uint32_t pseudo = proto + static_cast<uint32_t>(l4 >> 16) + static_cast<uint32_t>(l4 & 0xffff);
  const size_t a = v4 ? 12 : 8, alen = v4 ? 8 : 32;
  pseudo = NaiveSum(p, a, a + alen, pseudo);
  uint16_t c = static_cast<uint16_t>(~NaiveSum(p, iph, p.size(), pseudo));
  // A zero UDP checksum means "none", so a computed zero is sent as 0xffff.
  if (proto == 17 && c == 0) c = 0xffff;
  Put16(p, field, c);
}

// Defaults give an IPv4 TCP ACK segment of 100 payload bytes with 12 bytes of options, 32 header
// bytes in all.
struct PacketSpec {
  bool v4 = true;
  bool udp = false;
  size_t payload = 100;
  uint32_t seq = 1000;
  uint32_t ack = 77;
  uint16_t id = 500;
  uint8_t flags = 0x10;  // ACK
  size_t tcpOptions = 12;  // bytes of options (NOP NOP timestamp)
  uint8_t fill = 0;       // payload byte i = fill + seq-relative index
};

// Builds the packet, fills in lengths, ports, TCP or UDP fields and payload, then computes both
// checksums last, since they cover all of it.
std::vector<uint8_t> MakePacket(const PacketSpec& s) {
  const size_t iph = s.v4 ? 20 : 40;
  const size_t l4h = s.udp ? 8 : 20 + s.tcpOptions;
  std::vector<uint8_t> p(iph + l4h + s.payload, 0);
  if (s.v4) {
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    Put16(p, 4, s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = s.udp ? 17 : 6;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
  } else {
    p[0] = 0x60;
    Put16(p, 4, static_cast<uint16_t>(p.size() - 40));
    p[6] = s.udp ? 17 : 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  }
  Put16(p, iph, 40000);
  Put16(p, iph + 2, 443);
  if (s.udp) {
    Put16(p, iph + 4, static_cast<uint16_t>(p.size() - iph));
  } else {
    Put32(p, iph + 4, s.seq);
    Put32(p, iph + 8, s.ack);
    // The TCP data offset counts 32-bit words in the high nibble: 12 bytes of options give (20 +
    // 12) / 4 = 8, byte 0x80.
    p[iph + 12] = static_cast<uint8_t>(((20 + s.tcpOptions) / 4) << 4);
    p[iph + 13] = s.flags;
    Put16(p, iph + 14, 512);
    // Each 4-byte block of options becomes 1, 1, i, 0, so a change to any option byte shows up as
    // a different header.
    for (size_t i = 0; i + 1 < s.tcpOptions; i += 4) {
      p[iph + 20 + i] = 1;  // NOP padding, distinct per position
      p[iph + 20 + i + 1] = 1;
      p[iph + 20 + i + 2] = static_cast<uint8_t>(i);
    }
  }
  // Byte j of the payload is fill + seq + j. Consecutive segments of a Flow therefore continue one
  // running pattern, and misplaced or reordered payload is caught.
  for (size_t i = 0; i < s.payload; ++i) p[iph + l4h + i] = static_cast<uint8_t>(s.fill + s.seq + i);
  FixChecksums(p);
  return p;
}

// A batch of buffers, each with kOff bytes of headroom.
struct Batch {
  // Owns the bytes. bufs holds one span per storage vector over its whole length, headroom
  // included, since the API takes the offset separately.
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  // n empty buffers of cap bytes each after the headroom.
  explicit Batch(size_t n, size_t cap = 2000) : storage(n, std::vector<uint8_t>(kOff + cap)) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  // Copies each packet after the headroom, which is filled with 0xee. The spans are made only
  // after storage stops growing, so reallocation cannot move them.
  Batch(const std::vector<std::vector<uint8_t>>& pkts) {
    for (const auto& p : pkts) {
      std::vector<uint8_t> b(kOff + p.size(), 0xee);
      std::copy(p.begin(), p.end(), b.begin() + kOff);
      storage.push_back(std::move(b));
    }
    for (auto& s : storage) bufs.emplace_back(s);
  }
  // Copies packet i out, skipping the headroom; size is the length GSOSplit reported.
  std::vector<uint8_t> Packet(size_t i, int size) const {
    return {storage[i].begin() + kOff, storage[i].begin() + kOff + size};
  }
};

TEST(Checksum, MatchesReferenceOnEveryLengthAndAlignment) {
  // RFC 1071's worked example.
  const std::vector<uint8_t> ex = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // RFC 1071's example folds to 0xddf2. The value is compared uncomplemented, like NaiveSum.
  EXPECT_EQ(ChecksumFold(ChecksumAdd(ex)), 0xddf2);
  std::mt19937 rng(7);
  std::vector<uint8_t> b(200);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  // Starts 0 to 7 cover every alignment. The length step of 1 + len / 8 tries every short length
  // and then strides, up to the end of the 200 bytes.
  for (size_t start = 0; start < 8; ++start) {
    for (size_t len = 0; start + len <= b.size(); len += 1 + len / 8) {
      std::vector<uint8_t> piece(b.begin() + start, b.begin() + start + len);
      // A nonzero starting sum checks that ChecksumAdd adds its seed in.
      ASSERT_EQ(ChecksumFold(ChecksumAdd({b.data() + start, len}, 0x1234)), NaiveSum(piece, 0, len, 0x1234))
          << "start " << start << " len " << len;
    }
  }
}

struct SplitCase {
  const char* name;
  bool v4, udp;
  size_t payload, gso;
  uint8_t flags;
  bool inPlace;
};

class GSOSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(GSOSplitTest, SegmentsCarryTheirOwnHeadersAndValidChecksums) {
  const SplitCase& c = GetParam();
  PacketSpec s{.v4 = c.v4, .udp = c.udp, .payload = c.payload, .flags = c.flags};
  std::vector<uint8_t> super = MakePacket(s);
  // l4h of 32 for TCP is the 20-byte header plus the 12 bytes of options MakePacket adds by
  // default.
  const size_t iph = c.v4 ? 20 : 40, l4h = c.udp ? 8 : 32, hdrLen = iph + l4h;
  // What the kernel hands over: the L4 checksum field holds only the
  // pseudo-header sum, lengths describe the whole super-packet.
  VirtioNetHdr hdr{VirtioNetHdr::kFlagNeedsCsum,
                   c.udp ? VirtioNetHdr::kGSOUDPL4 : c.v4 ? VirtioNetHdr::kGSOTCPv4 : VirtioNetHdr::kGSOTCPv6,
                   static_cast<uint16_t>(hdrLen), static_cast<uint16_t>(c.gso), static_cast<uint16_t>(iph),
                   static_cast<uint16_t>(c.udp ? 6 : 16)};
  // The L4 checksum field holds an arbitrary value. The segments can only come out valid if their
  // checksums are computed without reading it.
  Put16(super, iph + (c.udp ? 6 : 16), 0xbeef);

  // Ceiling division: tcp4_uneven has 3000 bytes at 1400, giving 3 segments of 1400, 1400 and 200.
  const size_t want = (c.payload + c.gso - 1) / c.gso;
  // One spare buffer, so an extra segment would show up as a wrong count rather than as an error.
  // 70000 bytes holds even the whole 63000-byte IPv6 super-packet.
  Batch out(want + 1, 70000);
  std::span<uint8_t> pkt;
  // Split from a copy so that super stays untouched as the reference for headers and payload.
  std::vector<uint8_t> scratch = super;
  if (c.inPlace) {
    // In place, the super-packet lies where segment 0 is written, so the split must not overwrite
    // bytes it has yet to read.
    std::memcpy(out.bufs[0].data() + kOff, super.data(), super.size());
    pkt = out.bufs[0].subspan(kOff, super.size());
  } else {
    pkt = scratch;
  }
  std::vector<int> sizes(out.bufs.size());
  SplitResult r = GSOSplit(hdr, pkt, out.bufs, sizes, kOff);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(static_cast<size_t>(r.count), want);

  std::vector<uint8_t> joined;
  for (size_t i = 0; i < want; ++i) {
    std::vector<uint8_t> seg = out.Packet(i, sizes[i]);
    const size_t segPay = std::min(c.gso, c.payload - i * c.gso);
    ASSERT_EQ(seg.size(), hdrLen + segPay) << i;
    EXPECT_TRUE(ChecksumsValid(seg)) << "segment " << i;
    if (c.v4) {
      EXPECT_EQ(Get16(seg, 2), seg.size());
      // IPv4 IDs count up from the super-packet's 500, one per segment.
      EXPECT_EQ(Get16(seg, 4), 500 + i);
    } else {
      EXPECT_EQ(Get16(seg, 4), seg.size() - 40);
    }
    if (c.udp) {
      EXPECT_EQ(Get16(seg, iph + 4), seg.size() - iph);
    } else {
      // Each segment's sequence number advances by gso from the super-packet's 1000.
      EXPECT_EQ(Get32(seg, iph + 4), 1000 + i * c.gso);
      uint8_t f = seg[iph + 13];
      // 0x08 is PSH and 0x01 FIN, kept only on the last segment; 0x80 is CWR, kept only on the
      // first. tcp4_exact_inplace sets all three together with ACK (0x19 | 0x80).
      EXPECT_EQ(bool(f & 0x08), (c.flags & 0x08) && i == want - 1) << "PSH only on the last, segment " << i;
      EXPECT_EQ(bool(f & 0x01), (c.flags & 0x01) && i == want - 1) << "FIN only on the last, segment " << i;
      EXPECT_EQ(bool(f & 0x80), (c.flags & 0x80) && i == 0) << "CWR only on the first, segment " << i;
      // Everything but seq, flags and checksum is the super-packet's header.
      EXPECT_TRUE(std::equal(seg.begin() + iph + 20, seg.begin() + hdrLen, super.begin() + iph + 20));
    }
    // The payloads, joined in order, must equal the super-packet's payload byte for byte.
    joined.insert(joined.end(), seg.begin() + hdrLen, seg.end());
  }
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), super.begin() + hdrLen, super.end()));
  EXPECT_EQ(joined.size(), c.payload);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GSOSplitTest,
    ::testing::Values(SplitCase{"tcp4_uneven", true, false, 3000, 1400, 0x18, false},
                      SplitCase{"tcp4_exact_inplace", true, false, 4200, 1400, 0x19 | 0x80, true},
                      SplitCase{"tcp6_inplace", false, false, 63000, 1380, 0x18, true},
                      SplitCase{"tcp6_one_segment", false, false, 500, 1380, 0x10, false},
                      SplitCase{"udp4", true, true, 2500, 1000, 0, false},
                      SplitCase{"udp6_inplace", false, true, 3001, 1000, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GSOSplit, CompletesPartialChecksumOfSinglePacket) {
  for (bool udp : {false, true}) {
    std::vector<uint8_t> p = MakePacket({.udp = udp, .payload = 333});
    std::vector<uint8_t> good = p;
    const size_t field = 20 + (udp ? 6 : 16);
    // The kernel leaves the pseudo-header sum in the field.
    Put16(p, field, 0);
    // The L4 length is below 65536 here, so the pseudo-header needs no high half. The addresses
    // are IPv4 bytes 12 to 20.
    uint32_t pseudo = (udp ? 17 : 6) + static_cast<uint32_t>(p.size() - 20);
    Put16(p, field, NaiveSum(p, 12, 20, pseudo));
    Batch out(1);
    int size = 0;
    // NEEDS_CSUM without GSO: only the checksum has to be completed, starting at the L4 header
    // (byte 20).
    VirtioNetHdr hdr{VirtioNetHdr::kFlagNeedsCsum, 0, 0, 0, 20, static_cast<uint16_t>(udp ? 6 : 16)};
    SplitResult r = GSOSplit(hdr, p, out.bufs, {&size, 1}, kOff);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.count, 1);
    // The completed packet must equal the one MakePacket made with a full checksum.
    EXPECT_EQ(out.Packet(0, size), good) << (udp ? "udp" : "tcp");
  }
}

TEST(GSOSplit, UncheckedTCPWithAWrongChecksumIsDropped) {
  struct Case {
    const char* name;
    bool v4, udp;
    uint8_t flags;
    bool spoil;
    int want;
  } cases[] = {
      {"good TCP, unchecked", true, false, 0, false, 1},
      {"bad TCP, unchecked", true, false, 0, true, 0},
      {"bad TCP over IPv6, unchecked", false, false, 0, true, 0},
      {"bad TCP the kernel checked", true, false, VirtioNetHdr::kFlagDataValid, true, 1},
      {"bad UDP: the receiver's kernel judges it", true, true, 0, true, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> p = MakePacket({.v4 = c.v4, .udp = c.udp, .payload = 300});
    // Flipping the last payload byte leaves every header intact and makes only the L4 checksum
    // wrong.
    if (c.spoil) p.back() ^= 1;
    Batch out(1);
    int size = 0;
    // A default header has no flags and no GSO, so the kernel neither checked nor left the
    // checksum: this is the forwarded case.
    VirtioNetHdr hdr;
    hdr.flags = c.flags;
    SplitResult r = GSOSplit(hdr, p, out.bufs, {&size, 1}, kOff);
    EXPECT_FALSE(r.err) << c.name;
    ASSERT_EQ(r.count, c.want) << c.name;
    if (c.want) {
      // A kept packet passes through byte for byte, with its checksum as received.
      EXPECT_EQ(out.Packet(0, size), p) << c.name;
    }
  }
}

TEST(GSOSplit, RefusesWhatItCannotPlace) {
  // 5000 payload bytes at a segment size of 1000 make 5 segments. hdrLen 52 is 20 IP plus 32 TCP
  // bytes.
  std::vector<uint8_t> super = MakePacket({.payload = 5000});
  const VirtioNetHdr ok{1, VirtioNetHdr::kGSOTCPv4, 52, 1000, 20, 16};
  struct Case {
    const char* name;
    VirtioNetHdr hdr;
    size_t bufs, cap;
    base::Error want;
  } cases[] = {
      {"more segments than buffers", ok, 4, 2000, ErrTooManySegments},
      {"buffer too small for a segment", ok, 5, 1000, ErrShortBuffer},
      {"zero segment size", {1, VirtioNetHdr::kGSOTCPv4, 52, 0, 20, 16}, 8, 2000, ErrInvalidOffloadPacket},
      {"IPv6 type on IPv4 packet", {1, VirtioNetHdr::kGSOTCPv6, 52, 1000, 40, 16}, 8, 2000,
       ErrInvalidOffloadPacket},
      {"checksum start off the header", {1, VirtioNetHdr::kGSOTCPv4, 52, 1000, 24, 16}, 8, 2000,
       ErrInvalidOffloadPacket},
      {"unknown type", {1, 9, 52, 1000, 20, 16}, 8, 2000, ErrInvalidOffloadPacket},
      {"UFO", {1, VirtioNetHdr::kGSOUDP, 52, 1000, 20, 6}, 8, 2000, ErrInvalidOffloadPacket},
  };
  for (const Case& c : cases) {
    Batch out(c.bufs, c.cap);
    std::vector<int> sizes(c.bufs);
    std::vector<uint8_t> p = super;
    SplitResult r = GSOSplit(c.hdr, p, out.bufs, sizes, kOff);
    EXPECT_THAT(r.err, ErrorIs(c.want)) << c.name;
    // Every refusal places no packet at all.
    EXPECT_EQ(r.count, 0) << c.name;
  }
  EXPECT_EQ(ErrTooManySegments.Message(), "too many segments");
}

// n back-to-back segments of one flow: sequence numbers follow on, IPv4 IDs count up, and every
// segment is the same size with ACK only.
std::vector<std::vector<uint8_t>> Flow(bool v4, int n, size_t mss, uint32_t seq = 1000, uint16_t id = 500) {
  std::vector<std::vector<uint8_t>> pkts;
  for (int i = 0; i < n; ++i) {
    PacketSpec s{.v4 = v4, .payload = mss, .seq = seq + static_cast<uint32_t>(i * mss),
                 .id = static_cast<uint16_t>(id + i)};
    pkts.push_back(MakePacket(s));
  }
  return pkts;
}

// The bytes one writev of group g would hand the kernel.
std::vector<uint8_t> Gather(TCPCoalescer& c, size_t g) {
  std::vector<uint8_t> out;
  // Pieces returns the virtio-net header and lead packet first, then the other members' payloads,
  // so the bytes come out in write order.
  for (const auto& piece : c.Pieces(g)) out.insert(out.end(), piece.data, piece.data + piece.len);
  return out;
}

// Splits what the coalescer wrote the way the kernel will.
std::vector<std::vector<uint8_t>> Resegment(const std::vector<uint8_t>& written) {
  // A group of one carries a zeroed header. That reaches GSOSplit as an unchecked packet, and its
  // TCP checksum gets verified.
  VirtioNetHdr hdr = VirtioNetHdr::Decode(written.data());
  std::vector<uint8_t> pkt(written.begin() + kVirtioNetHdrLen, written.end());
  // 64 buffers of 2000 bytes, so any group this tests resegments must have at most 64 members.
  Batch out(64);
  std::vector<int> sizes(64);
  SplitResult r = GSOSplit(hdr, pkt, out.bufs, sizes, kOff);
  EXPECT_FALSE(r.err) << r.err.Message();
  std::vector<std::vector<uint8_t>> segs;
  for (int i = 0; i < r.count; ++i) segs.push_back(out.Packet(i, sizes[i]));
  return segs;
}

TEST(TCPCoalescer, OneFlowBecomesOneSuperPacketThatSplitsBackExactly) {
  for (bool v4 : {true, false}) {
    auto pkts = Flow(v4, 5, 1200);
    // the last one is short and pushes
    PacketSpec last{.v4 = v4, .payload = 300, .seq = 1000 + 5 * 1200, .id = 505, .flags = 0x18};
    pkts.push_back(MakePacket(last));
    Batch b(pkts);
    TCPCoalescer c;
    c.Plan(b.bufs, kOff);
    ASSERT_EQ(c.Groups().size(), 1u) << (v4 ? "v4" : "v6");
    EXPECT_EQ(c.Groups()[0].count, 6u);
    std::vector<uint8_t> w = Gather(c, 0);
    VirtioNetHdr hdr = VirtioNetHdr::Decode(w.data());
    EXPECT_EQ(hdr.gsoType, v4 ? VirtioNetHdr::kGSOTCPv4 : VirtioNetHdr::kGSOTCPv6);
    // The segment size is the lead packet's payload, 1200.
    EXPECT_EQ(hdr.gsoSize, 1200);
    EXPECT_EQ(hdr.flags, VirtioNetHdr::kFlagNeedsCsum);
    // One write: 10 header bytes, one IP and TCP header, then 5 × 1200 + 300 = 6300 payload bytes.
    EXPECT_EQ(w.size(), 10 + (v4 ? 20 : 40) + 32 + 6300u);
    // Resegmenting must rebuild every original packet exactly, including IDs, the PSH on the last
    // and the checksums.
    EXPECT_EQ(Resegment(w), pkts);
  }
}

TEST(TCPCoalescer, KeepsApartWhatMustNotMerge) {
  const size_t th = 20;  // IPv4 header length: TCP header offset
  using Pkts = std::vector<std::vector<uint8_t>>;
  struct Case {
    const char* name;
    // Unless noted, spoiling the third packet leaves a group of the first two plus the third
    // alone, hence 2.
    std::function<void(Pkts&)> spoil;  // most spoil the third of three
    size_t groups;
  } cases[] = {
      {"nothing spoiled", [](Pkts&) {}, 1},
      {"bad TCP checksum", [](Pkts& p) { p[2].back() ^= 1; }, 2},
      {"bad IPv4 header checksum", [](Pkts& p) { p[2][10] ^= 1; }, 2},
      {"sequence gap", [&](Pkts& p) { Put32(p[2], th + 4, Get32(p[2], th + 4) + 1); FixChecksums(p[2]); }, 2},
      {"other ack number", [&](Pkts& p) { Put32(p[2], th + 8, 78); FixChecksums(p[2]); }, 2},
      {"other window", [&](Pkts& p) { Put16(p[2], th + 14, 9); FixChecksums(p[2]); }, 2},
      {"other options", [&](Pkts& p) { p[2][th + 22] ^= 0x55; FixChecksums(p[2]); }, 2},
      {"other TTL", [](Pkts& p) { p[2][8] = 3; FixChecksums(p[2]); }, 2},
      {"SYN", [&](Pkts& p) { p[2][th + 13] |= 0x02; FixChecksums(p[2]); }, 2},
      {"FIN", [&](Pkts& p) { p[2][th + 13] |= 0x01; FixChecksums(p[2]); }, 2},
      {"ECE", [&](Pkts& p) { p[2][th + 13] |= 0x40; FixChecksums(p[2]); }, 2},
      {"no ACK", [&](Pkts& p) { p[2][th + 13] = 0; FixChecksums(p[2]); }, 2},
      {"fragment", [](Pkts& p) { p[2][6] = 0x20; FixChecksums(p[2]); }, 2},
      {"UDP", [](Pkts& p) { p[2][9] = 17; FixChecksums(p[2]); }, 2},
      {"trailing bytes beyond total length", [](Pkts& p) { p[2].push_back(0); }, 2},
      {"longer than the first", [](Pkts& p) { p[2] = MakePacket({.payload = 1001, .seq = 3000, .id = 502}); }, 2},
      {"PSH ends the group after it", [&](Pkts& p) { p[1][th + 13] |= 0x08; FixChecksums(p[1]); }, 2},
      {"short segment ends the group",
       [](Pkts& p) {
         p[1] = MakePacket({.payload = 999, .seq = 2000, .id = 501});
         p[2] = MakePacket({.payload = 1000, .seq = 2999, .id = 502});
       },
       2},
      {"ids in sequence without DF",
       [](Pkts& p) {
         // The comma operator clears DF and then recomputes the checksums in each packet.
         for (auto& x : p) x[6] = 0, FixChecksums(x);
       },
       1},
      {"ids out of sequence without DF",
       [](Pkts& p) {
         for (auto& x : p) x[6] = 0;
         Put16(p[2], 4, 9);
         for (auto& x : p) FixChecksums(x);
       },
       2},
  };
  for (const Case& c : cases) {
    auto pkts = Flow(true, 3, 1000);
    c.spoil(pkts);
    Batch b(pkts);
    TCPCoalescer co;
    co.Plan(b.bufs, kOff);
    EXPECT_EQ(co.Groups().size(), c.groups) << c.name;
    // Whatever the grouping, the kernel gets back exactly the packets.
    std::vector<std::vector<uint8_t>> got;
    for (size_t g = 0; g < co.Groups().size(); ++g) {
      std::vector<uint8_t> w = Gather(co, g);
      // A group of one goes out as the plain packet behind an all-zero virtio-net header.
      if (co.Groups()[g].count == 1) {
        EXPECT_EQ(VirtioNetHdr::Decode(w.data()), VirtioNetHdr{}) << c.name;
        got.emplace_back(w.begin() + kVirtioNetHdrLen, w.end());
      } else {
        for (auto& s : Resegment(w)) got.push_back(std::move(s));
      }
    }
    EXPECT_EQ(got, pkts) << c.name;
  }
}

TEST(TCPCoalescer, ATrustingOneLeavesTCPChecksumsUnread) {
  auto pkts = Flow(true, 3, 1000);
  // Flipping the last payload byte spoils only the TCP checksum.
  pkts[2].back() ^= 1;  // a wrong TCP checksum
  Batch checked(pkts);
  TCPCoalescer verifying;
  verifying.Plan(checked.bufs, kOff);
  EXPECT_EQ(verifying.Groups().size(), 2u);
  Batch trusted(pkts);
  // verifyL4 off: the TCP checksum is not read, so the damaged segment joins the group.
  TCPCoalescer trusting(false);
  trusting.Plan(trusted.bufs, kOff);
  ASSERT_EQ(trusting.Groups().size(), 1u);
  EXPECT_EQ(trusting.Groups()[0].count, 3u);
  // The IPv4 header checksum is still checked.
  pkts[2].back() ^= 1;
  pkts[2][10] ^= 1;
  Batch badHeader(pkts);
  trusting.Plan(badHeader.bufs, kOff);
  EXPECT_EQ(trusting.Groups().size(), 2u);
}

TEST(TCPCoalescer, InterleavedFlowsAndTheSizeLimit) {
  // Two flows interleaved: each still forms one group, led by its first packet.
  auto a = Flow(true, 4, 1000, 1000);
  // Flow b's sequence numbers start far away, and the destination port at bytes 22-23 differs, so
  // it is a second flow.
  auto b = Flow(true, 4, 1000, 90000);
  for (auto& p : b) {
    Put16(p, 22, 444);  // other destination port
    FixChecksums(p);
  }
  std::vector<std::vector<uint8_t>> mixed;
  for (int i = 0; i < 4; ++i) {
    mixed.push_back(a[i]);
    mixed.push_back(b[i]);
  }
  Batch batch(mixed);
  TCPCoalescer c;
  c.Plan(batch.bufs, kOff);
  ASSERT_EQ(c.Groups().size(), 2u);
  std::vector<uint32_t> members(c.Members().begin(), c.Members().end());
  // Groups come in the order of their lead packets (0, then 1), each listing its members in batch
  // order.
  EXPECT_EQ(members, (std::vector<uint32_t>{0, 2, 4, 6, 1, 3, 5, 7}));
  EXPECT_EQ(Resegment(Gather(c, 0)), a);
  EXPECT_EQ(Resegment(Gather(c, 1)), b);

  // 60 segments of 1400 bytes cannot fit one IPv4 packet: split at 65535.
  auto big = Flow(true, 60, 1400);
  Batch bb(big);
  c.Plan(bb.bufs, kOff);
  ASSERT_EQ(c.Groups().size(), 2u);
  EXPECT_EQ(c.Groups()[0].count, (65535u - 52) / 1400);
  for (size_t g = 0; g < 2; ++g) EXPECT_LE(Gather(c, g).size() - kVirtioNetHdrLen, 65535u);
}

TEST(Offload, SurvivesArbitraryInput) {
  // Valid super-packets with random bytes flipped, then pure noise: nothing
  // may read or write out of bounds (the sanitizer build checks).
  std::mt19937 rng(42);
  // Input layout: a 10-byte virtio-net header describing a 6000-byte TCP super-packet with
  // segments of 1000, then the packet itself.
  std::vector<uint8_t> base(10);
  VirtioNetHdr{1, VirtioNetHdr::kGSOTCPv4, 52, 1000, 20, 16}.Encode(base.data());
  auto super = MakePacket({.payload = 6000});
  base.insert(base.end(), super.begin(), super.end());
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<uint8_t> in = base;
    // Every third round is pure noise of 0 to 299 bytes.
    if (iter % 3 == 2) {
      in.resize(rng() % 300);
      for (auto& x : in) x = static_cast<uint8_t>(rng());
    } else {
      // Overwrites 1 to 6 bytes among the first 80, which cover the virtio-net, IP and TCP
      // headers. The input is then cut to a random length of 10 bytes or more that is always
      // shorter than before.
      for (int k = rng() % 6; k >= 0; --k) in[rng() % 80] = static_cast<uint8_t>(rng());
      in.resize(10 + rng() % (in.size() - 10));
    }
    FuzzOffload(in);
  }
}

}  // namespace
}  // namespace nexmesh2::device
