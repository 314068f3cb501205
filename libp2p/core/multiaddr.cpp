/*
 * Parses, checks and prints multiaddresses, sorts their first IP component into address ranges,
 * and converts peer address records to and from JSON and to and from /p2p-terminated addresses.
 * FromString turns text into binary through AppendValue, and FromBytes checks binary input through
 * Walk. Components, First, Last, ToString and the Decapsulate variants all re-run Walk on the
 * stored bytes, so each Component's value is a span into the Multiaddr's own vector and must not
 * outlive it. Each protocol comes from one static table that gives it a fixed bit width, no value,
 * or a length-prefixed value. The address-class predicates first turn IPv4-mapped IPv6 into IPv4,
 * and IsPublic reads a process-wide flag that can make a few otherwise unroutable IPv4 ranges
 * public.
 */
#include "libp2p/core/multiaddr.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>

#include "libp2p/core/base58.h"
#include "libp2p/core/public_ranges_testing.h"
#include "libp2p/core/varint.h"

namespace libp2p::core {

// Root error that Bad wraps, so most parse and validation failures here can be matched against
// this one value; p2p failures wrap the peer id's own error instead.
const base::Error ErrBadMultiaddr = base::New("invalid multiaddr");

namespace {

// Searched linearly by ProtocolByCode and ProtocolByName. size is the value width in bits, so 32
// for ip4 means 4 bytes and 8 for ipcidr means one byte. 0 means the protocol takes no value, and
// -1 means a uvarint byte length comes before the value.
constexpr Protocol kProtocols[] = {
    {kIp4, "ip4", 32},
    {kTcp, "tcp", 16},
    {kUdp, "udp", 16},
    {kIp6, "ip6", 128},
    {kIp6zone, "ip6zone", -1},
    {kIpcidr, "ipcidr", 8},
    {kDns, "dns", -1},
    {kDns4, "dns4", -1},
    {kDns6, "dns6", -1},
    {kDnsaddr, "dnsaddr", -1},
    {kP2p, "p2p", -1},
    {kTls, "tls", 0},
    {kSni, "sni", -1},
    {kNoise, "noise", 0},
    {kQuic, "quic", 0},
    {kQuicV1, "quic-v1", 0},
    {kWebtransport, "webtransport", 0},
    {kCerthash, "certhash", -1},
    {kHttp, "http", 0},
    {kWs, "ws", 0},
    {kWss, "wss", 0},
    {kWebrtcDirect, "webrtc-direct", 0},
    {kWebrtc, "webrtc", 0},
    {kP2pCircuit, "p2p-circuit", 0},
};

// Alphabets indexed by symbol value: 64 symbols for 6-bit base64url digits and 32 symbols for
// 5-bit lowercase base32 digits, both used without padding.
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32 = "abcdefghijklmnopqrstuvwxyz234567";

// Turns each 3 input bytes into 4 symbols. A tail of 1 byte yields 2 symbols and a tail of 2 bytes
// yields 3, with no '=' padding. Example: bytes 0x12 0x20 form v = 0x122000, whose 6-bit groups
// are 4, 34 and 0, giving "EiA".
std::string Base64UrlEncode(std::span<const uint8_t> d) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < d.size(); i += 3) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64Url[(v >> s) & 63]);
  }
  // The missing low bytes of v stay zero, so the last symbol emitted only carries the real bits of
  // the tail.
  if (size_t rest = d.size() - i) {
    uint32_t v = d[i] << 16;
    if (rest == 2) v |= d[i + 1] << 8;
    out.push_back(kB64Url[(v >> 18) & 63]);
    out.push_back(kB64Url[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kB64Url[(v >> 6) & 63]);
  }
  return out;
}

// Decodes with an alphabet of 2^bits symbols, no padding.
std::optional<std::vector<uint8_t>> BaseNDecode(std::string_view s, std::string_view alphabet, int bits) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int n = 0;
  for (char c : s) {
    // '=' ends decoding, so padding and anything after it are ignored.
    if (c == '=') break;
    size_t v = alphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << bits) | uint32_t(v);
    n += bits;
    // Once 8 or more bits are buffered, the top 8 become one byte and acc is masked down to the n
    // bits still pending. Fewer than 8 bits left at the end are dropped. Example: two base32
    // symbols give 10 bits, so one byte is emitted and 2 bits carry over.
    if (n >= 8) {
      n -= 8;
      out.push_back(uint8_t(acc >> n));
      acc &= (1u << n) - 1;
    }
  }
  return out;
}

// The first character picks the encoding and the rest is decoded: 'u' is base64url, 'b' is base32,
// 'z' is base58 and 'f' is hex. Inputs shorter than two characters and unknown prefixes yield
// nullopt.
std::optional<std::vector<uint8_t>> MultibaseDecode(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  std::string_view body = s.substr(1);
  switch (s[0]) {
    case 'u':
      return BaseNDecode(body, kB64Url, 6);
    case 'b':
      return BaseNDecode(body, kB32, 5);
    case 'z': {
      auto r = Base58Decode(body);
      if (!r) return std::nullopt;
      return *r;
    }
    case 'f': {
      // Hex needs an even digit count. Each pair is parsed on its own and must use both
      // characters, so a pair such as "a!" fails because p stops after one digit.
      if (body.size() % 2) return std::nullopt;
      std::vector<uint8_t> out;
      for (size_t i = 0; i < body.size(); i += 2) {
        uint8_t v = 0;
        auto [p, ec] = std::from_chars(body.data() + i, body.data() + i + 2, v, 16);
        if (ec != std::errc() || p != body.data() + i + 2) return std::nullopt;
        out.push_back(v);
      }
      return out;
    }
  }
  return std::nullopt;
}

// Wraps ErrBadMultiaddr with a message naming the specific problem.
base::Error Bad(std::string_view what) { return base::Wrapf(ErrBadMultiaddr, "{}", what); }

// Checks a binary value of a length-prefixed protocol.
base::Error CheckVarValue(const Protocol& p, std::span<const uint8_t> v) {
  // Only length-prefixed values reach here, because Walk calls this only when size < 0. A p2p
  // value must parse as a peer id. A certhash value may hold any bytes but must not be empty.
  // Every other value must be non-empty and free of '/', since ToString writes it raw between
  // slashes and FromString would split it there.
  switch (p.code) {
    case kP2p:
      if (auto id = PeerId::FromBytes(v); !id) return base::Wrap(id.error(), "invalid multiaddr: p2p");
      return {};
    case kCerthash:
      if (v.empty()) return Bad("empty certhash");
      return {};
    default: {
      if (v.empty()) return Bad(fmt::format("empty {} value", p.name));
      for (uint8_t c : v)
        if (c == '/') return Bad(fmt::format("{} value contains '/'", p.name));
      return {};
    }
  }
}

// Appends the binary value for one text token, after FromString has written the protocol code.
// Fixed-size protocols get their raw bytes with no length. Length-prefixed ones get a uvarint
// length followed by the bytes.
base::Error AppendValue(const Protocol& p, std::string_view text, std::vector<uint8_t>& out) {
  switch (p.code) {
    case kIp4:
    case kIp6: {
      std::array<uint8_t, 16> buf{};
      // inet_pton needs a NUL-terminated string, which a string_view does not guarantee, hence the
      // copy.
      std::string s(text);
      if (inet_pton(p.code == kIp4 ? AF_INET : AF_INET6, s.c_str(), buf.data()) != 1)
        return Bad(fmt::format("invalid {} address \"{}\"", p.name, text));
      // buf is zeroed and sized for IPv6, and only its first 4 bytes are kept for ip4.
      out.insert(out.end(), buf.begin(), buf.begin() + (p.code == kIp4 ? 4 : 16));
      return {};
    }
    case kTcp:
    case kUdp:
    case kIpcidr: {
      unsigned v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      unsigned max = p.code == kIpcidr ? 255 : 65535;
      // The whole token must be in-range digits. "-1" and "x" fail in from_chars, "80x" leaves ptr
      // short of the end, and an empty token is caught explicitly. Ports are written big-endian in
      // two bytes, so 443 becomes 0x01 0xbb; ipcidr takes one byte.
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v > max)
        return Bad(fmt::format("invalid {} value \"{}\"", p.name, text));
      if (p.code != kIpcidr) out.push_back(uint8_t(v >> 8));
      out.push_back(uint8_t(v));
      return {};
    }
    case kP2p: {
      // The peer id is stored as its binary bytes with a length prefix, and ValueString re-encodes
      // it in base58.
      auto id = PeerId::Decode(text);
      if (!id) return base::Wrap(id.error(), "invalid multiaddr: p2p");
      AppendUvarint(out, id->Bytes().size());
      out.insert(out.end(), id->Bytes().begin(), id->Bytes().end());
      return {};
    }
    case kCerthash: {
      // The decoded bytes are stored rather than the text, so ValueString always prints the value
      // as 'u' base64url, whatever prefix came in.
      auto d = MultibaseDecode(text);
      if (!d || d->empty()) return Bad(fmt::format("invalid certhash \"{}\"", text));
      AppendUvarint(out, d->size());
      out.insert(out.end(), d->begin(), d->end());
      return {};
    }
    default: {
      // Covers the remaining length-prefixed protocols (dns names, ip6zone, sni), whose text is
      // stored verbatim. The token cannot contain '/' because FromString splits on it.
      if (text.empty()) return Bad(fmt::format("empty {} value", p.name));
      AppendUvarint(out, text.size());
      out.insert(out.end(), text.begin(), text.end());
      return {};
    }
  }
}

// Walks binary components; returns false (with err) on malformed bytes.
template <typename F>
base::Error Walk(std::span<const uint8_t> b, F&& f) {
  // Each step reads a uvarint code and looks up its protocol. It then reads a fixed byte count, or
  // a uvarint length followed by that many bytes, or nothing. f sees the components in order, and
  // the first malformed one stops the walk after f has already seen the earlier ones.
  while (!b.empty()) {
    auto code = DecodeUvarint(b);
    if (!code) return base::Wrap(code.error(), "invalid multiaddr: protocol code");
    b = b.subspan(code->size);
    const Protocol* p = ProtocolByCode(uint32_t(code->value));
    // The lookup uses the code truncated to 32 bits, so the range test also rejects a larger
    // varint whose low 32 bits happen to match a known code.
    if (!p || code->value > UINT32_MAX) return Bad(fmt::format("unknown protocol code {}", code->value));
    size_t len = 0;
    if (p->size > 0) {
      len = size_t(p->size / 8);
    } else if (p->size < 0) {
      auto l = DecodeUvarint(b);
      if (!l) return base::Wrap(l.error(), "invalid multiaddr: value length");
      b = b.subspan(l->size);
      // Checked before the narrowing to size_t, so a huge declared length is rejected rather than
      // wrapped.
      if (l->value > b.size()) return Bad(fmt::format("{} value truncated", p->name));
      len = size_t(l->value);
    }
    // Catches truncated fixed-size values: for example, bytes 04 01 02 03 give ip4 only 3 of its 4
    // bytes.
    if (len > b.size()) return Bad(fmt::format("{} value truncated", p->name));
    Component c{p, b.first(len)};
    b = b.subspan(len);
    // Fixed-size values are accepted as any bytes of the right length; only length-prefixed ones
    // get content checks.
    if (p->size < 0) {
      if (auto err = CheckVarValue(*p, c.value)) return err;
    }
    f(c);
  }
  return {};
}

// Reads only the first component. An ip4 value goes into the first 4 bytes of a zeroed 16-byte
// array. An ip6 value is copied whole, and for an ::ffff:a.b.c.d address the last 4 bytes are
// moved to the front so the IPv4 ranges apply. Any other first component gives nullopt and leaves
// *isV4 untouched.
std::optional<std::array<uint8_t, 16>> Ip6Of(const Multiaddr& a, bool* isV4) {
  auto c = a.First();
  if (!c) return std::nullopt;
  std::array<uint8_t, 16> ip{};
  if (c->Code() == kIp4) {
    *isV4 = true;
    std::copy(c->value.begin(), c->value.end(), ip.begin());
    return ip;
  }
  if (c->Code() == kIp6) {
    std::copy(c->value.begin(), c->value.end(), ip.begin());
    // IPv4-mapped addresses are classified as IPv4.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, ip.begin())) {
      std::copy(ip.begin() + 12, ip.end(), ip.begin());
      *isV4 = true;
    } else {
      *isV4 = false;
    }
    return ip;
  }
  return std::nullopt;
}

struct Net {
  std::array<uint8_t, 16> prefix;
  int bits;
};

bool InNet(const std::array<uint8_t, 16>& ip, const Net& n) {
  for (int i = 0; i < n.bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip[byte] >> bit) & 1) != ((n.prefix[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Puts the IPv4 prefix in the first 4 bytes, the same layout Ip6Of uses for IPv4 addresses.
constexpr Net V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) { return {{a, b, c, d}, bits}; }

// Each range is a prefix and a bit count. IsPrivate checks the Private lists. IsPublic rules out
// private addresses first and then checks the Unroutable lists.
constexpr Net kV4Private[] = {V4(10, 0, 0, 0, 8), V4(172, 16, 0, 0, 12), V4(192, 168, 0, 0, 16), V4(100, 64, 0, 0, 10)};
constexpr Net kV4Unroutable[] = {V4(0, 0, 0, 0, 8),       V4(127, 0, 0, 0, 8),     V4(169, 254, 0, 0, 16),
                                 V4(192, 0, 0, 0, 24),    V4(192, 0, 2, 0, 24),    V4(198, 18, 0, 0, 15),
                                 V4(198, 51, 100, 0, 24), V4(203, 0, 113, 0, 24),  V4(224, 0, 0, 0, 4),
                                 V4(240, 0, 0, 0, 4)};
// A 7-bit prefix of 0xfc covers both the fc and fd first bytes, so fd00::1 counts as private.
constexpr Net kV6Private[] = {{{0xfc}, 7}};
constexpr Net kV6Unroutable[] = {
    {{}, 127},                          // :: and ::1
    {{0xfe, 0x80}, 10},                 // link-local
    {{0xff}, 8},                        // multicast
    {{0x20, 0x01, 0x0d, 0xb8}, 32},     // documentation
    {{0x01, 0x00}, 64},                 // discard
};

// Off in every program but the NAT lab's tests and drivers.
std::atomic<bool> labRangesPublic{false};
// These ranges also appear in kV4Unroutable, so IsPublic must check them before the unroutable
// loop for the flag to have any effect.
constexpr Net kV4LabPublic[] = {V4(198, 51, 100, 0, 24), V4(203, 0, 113, 0, 24)};

}  // namespace

namespace testing {
// Relaxed ordering: the flag guards no other data, so readers only need its own value.
void SetLabRangesPublic(bool on) { labRangesPublic.store(on, std::memory_order_relaxed); }
bool LabRangesPublic() { return labRangesPublic.load(std::memory_order_relaxed); }
}  // namespace testing

// Returns a pointer into the static table, so a Component may keep it for as long as it likes.
const Protocol* ProtocolByCode(uint32_t code) {
  for (const auto& p : kProtocols)
    if (p.code == code) return &p;
  return nullptr;
}

const Protocol* ProtocolByName(std::string_view name) {
  // "ipfs" is read as p2p. Only the code is stored, so ToString prints it back as p2p.
  if (name == "ipfs") return ProtocolByCode(kP2p);
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

// Expects a value already checked by Walk. Ports print as the big-endian 16-bit number, ipcidr as
// one decimal byte, p2p in base58 and certhash as 'u'-prefixed base64url. Protocols with no value
// give an empty string, and other variable values are emitted as their raw bytes.
std::string Component::ValueString() const {
  switch (protocol->code) {
    case kIp4:
    case kIp6: {
      char buf[INET6_ADDRSTRLEN];
      // INET6_ADDRSTRLEN is large enough for either address family.
      inet_ntop(protocol->code == kIp4 ? AF_INET : AF_INET6, value.data(), buf, sizeof buf);
      return buf;
    }
    case kTcp:
    case kUdp:
      return std::to_string((value[0] << 8) | value[1]);
    case kIpcidr:
      return std::to_string(value[0]);
    case kP2p:
      return Base58Encode(value);
    case kCerthash:
      return "u" + Base64UrlEncode(value);
    default:
      if (protocol->size == 0) return {};
      return std::string(reinterpret_cast<const char*>(value.data()), value.size());
  }
}

base::Result<Multiaddr> Multiaddr::FromString(std::string_view text) {
  if (text.empty() || text[0] != '/') return Bad(fmt::format("\"{}\" must begin with /", text));
  std::vector<uint8_t> out;
  size_t pos = 1;
  // pos is one past the last slash read. Once it passes the end no token remains, which is how
  // "/ip4" is found to lack its value.
  auto nextToken = [&](std::string_view& tok) {
    if (pos > text.size()) return false;
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    tok = text.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string_view name;
  while (nextToken(name)) {
    if (name.empty()) {
      if (pos > text.size()) break;  // a trailing slash
      return Bad(fmt::format("empty protocol name in \"{}\"", text));
    }
    const Protocol* p = ProtocolByName(name);
    if (!p) return Bad(fmt::format("unknown protocol \"{}\"", name));
    AppendUvarint(out, p->code);
    if (p->size == 0) continue;
    std::string_view value;
    if (!nextToken(value)) return Bad(fmt::format("protocol {} needs a value", p->name));
    if (auto err = AppendValue(*p, value, out)) return err;
  }
  // Reached by "/" alone, which yields only the empty trailing token.
  if (out.empty()) return Bad("empty multiaddr");
  return Multiaddr(std::move(out));
}

// Checks the bytes with a walk that does nothing per component, then copies them. Every stored
// Multiaddr therefore walks cleanly, which is why Components can ignore Walk's result.
base::Result<Multiaddr> Multiaddr::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Bad("empty multiaddr");
  if (auto err = Walk(bytes, [](const Component&) {})) return err;
  return Multiaddr(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Re-walks bytes_ on every call, so repeated accessors cost a full parse each time. The default
// empty address yields no components.
std::vector<Component> Multiaddr::Components() const {
  std::vector<Component> out;
  (void)Walk(bytes_, [&](const Component& c) { out.push_back(c); });
  return out;
}

std::optional<Component> Multiaddr::First() const {
  auto cs = Components();
  if (cs.empty()) return std::nullopt;
  return cs.front();
}

std::optional<Component> Multiaddr::Last() const {
  auto cs = Components();
  if (cs.empty()) return std::nullopt;
  return cs.back();
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& c : Components()) {
    out += '/';
    out += c.protocol->name;
    if (c.protocol->size != 0) {
      out += '/';
      out += c.ValueString();
    }
  }
  return out;
}

// Plain byte concatenation. Both inputs already walk cleanly, so the result does too.
Multiaddr Multiaddr::Encapsulate(const Multiaddr& other) const {
  std::vector<uint8_t> b = bytes_;
  b.insert(b.end(), other.bytes_.begin(), other.bytes_.end());
  return Multiaddr(std::move(b));
}

Multiaddr Multiaddr::Decapsulate(const Multiaddr& other) const {
  if (other.Empty()) return *this;
  // Offsets of component starts, so a match never starts mid-component.
  std::vector<size_t> starts;
  size_t off = 0;
  for (const auto& c : Components()) {
    starts.push_back(off);
    // A value's end is the next component's start, worked out from where the span lies inside
    // bytes_.
    off = size_t(c.value.data() + c.value.size() - bytes_.data());
  }
  for (size_t i = starts.size(); i-- > 0;) {
    size_t s = starts[i];
    if (bytes_.size() - s >= other.bytes_.size() &&
        std::equal(other.bytes_.begin(), other.bytes_.end(), bytes_.begin() + long(s))) {
      // The match must end at a component boundary.
      size_t end = s + other.bytes_.size();
      bool boundary = end == bytes_.size() || std::find(starts.begin(), starts.end(), end) != starts.end();
      if (boundary) return Multiaddr(std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + long(s)));
    }
  }
  return *this;
}

// cut is overwritten at each match, so it ends at the start of the last component with that code,
// dropping that component and everything after it. With no match it stays at bytes_.size() and the
// copy equals *this.
Multiaddr Multiaddr::DecapsulateCode(uint32_t code) const {
  size_t off = 0, cut = bytes_.size();
  for (const auto& c : Components()) {
    if (c.Code() == code) cut = off;
    off = size_t(c.value.data() + c.value.size() - bytes_.data());
  }
  return Multiaddr(std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + long(cut)));
}

bool Multiaddr::HasProtocol(uint32_t code) const {
  for (const auto& c : Components())
    if (c.Code() == code) return true;
  return false;
}

std::optional<std::string> Multiaddr::ValueForProtocol(uint32_t code) const {
  for (const auto& c : Components())
    if (c.Code() == code) return c.ValueString();
  return std::nullopt;
}

// id is reassigned at each p2p component that parses, so the last one wins; in a circuit address
// that is the peer after /p2p-circuit.
std::optional<PeerId> Multiaddr::GetPeerId() const {
  std::optional<PeerId> id;
  for (const auto& c : Components()) {
    if (c.Code() == kP2p) {
      auto p = PeerId::FromBytes(c.value);
      if (p) id = *p;
    }
  }
  return id;
}

bool IsLoopback(const Multiaddr& a) {
  bool v4 = false;
  auto ip = Ip6Of(a, &v4);
  if (!ip) return false;
  if (v4) return (*ip)[0] == 127;
  return InNet(*ip, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128});
}

bool IsLinkLocal(const Multiaddr& a) {
  bool v4 = false;
  auto ip = Ip6Of(a, &v4);
  if (!ip) return false;
  if (v4) return InNet(*ip, V4(169, 254, 0, 0, 16));
  return InNet(*ip, {{0xfe, 0x80}, 10});
}

bool IsUnspecified(const Multiaddr& a) {
  bool v4 = false;
  auto ip = Ip6Of(a, &v4);
  if (!ip) return false;
  size_t n = v4 ? 4 : 16;
  return std::all_of(ip->begin(), ip->begin() + long(n), [](uint8_t b) { return b == 0; });
}

bool IsPrivate(const Multiaddr& a) {
  bool v4 = false;
  auto ip = Ip6Of(a, &v4);
  if (!ip) return false;
  if (v4) {
    for (const auto& n : kV4Private)
      if (InNet(*ip, n)) return true;
    return false;
  }
  for (const auto& n : kV6Private)
    if (InNet(*ip, n)) return true;
  return false;
}

// DNS addresses are judged by name alone: anything except localhost or a .localhost name is
// public. An IP address is not public if it is private. Otherwise the lab ranges, when turned on,
// are accepted before the unroutable lists are checked. Other addresses, such as /p2p-circuit, are
// never public.
bool IsPublic(const Multiaddr& a) {
  if (IsDnsAddr(a)) {
    // First() is non-empty here, because IsDnsAddr just read it.
    auto host = a.First()->ValueString();
    return host != "localhost" && !host.ends_with(".localhost");
  }
  bool v4 = false;
  auto ip = Ip6Of(a, &v4);
  if (!ip) return false;
  if (IsPrivate(a)) return false;
  if (v4) {
    if (labRangesPublic.load(std::memory_order_relaxed))
      for (const auto& n : kV4LabPublic)
        if (InNet(*ip, n)) return true;
    for (const auto& n : kV4Unroutable)
      if (InNet(*ip, n)) return false;
    return true;
  }
  for (const auto& n : kV6Unroutable)
    if (InNet(*ip, n)) return false;
  return true;
}

bool IsRelayAddr(const Multiaddr& a) { return a.HasProtocol(kP2pCircuit); }

bool IsDnsAddr(const Multiaddr& a) {
  auto c = a.First();
  if (!c) return false;
  uint32_t code = c->Code();
  return code == kDns || code == kDns4 || code == kDns6 || code == kDnsaddr;
}

// Builds /p2p/<id> by passing the id's text through FromString; if that fails, the result is an
// empty list rather than an error.
std::vector<Multiaddr> AddrInfo::P2pAddrs() const {
  auto p2p = Multiaddr::FromString("/p2p/" + ID.ToString());
  std::vector<Multiaddr> out;
  if (!p2p) return out;
  if (Addrs.empty()) out.push_back(*p2p);
  for (const auto& a : Addrs) out.push_back(a.Encapsulate(*p2p));
  return out;
}

std::string AddrInfo::ToString() const {
  std::string s = "{" + ID.ToString() + ": [";
  for (size_t i = 0; i < Addrs.size(); ++i) {
    if (i) s += ' ';
    s += Addrs[i].ToString();
  }
  return s + "]}";
}

// ordered_json keeps ID before Addrs in the output, and Addrs is always written as an array, even
// when it is empty.
std::string AddrInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["ID"] = ID.ToString();
  j["Addrs"] = nlohmann::ordered_json::array();
  for (const auto& a : Addrs) j["Addrs"].push_back(a.ToString());
  return j.dump();
}

base::Result<AddrInfo> AddrInfo::FromJson(std::string_view json) {
  // With exceptions turned off, bad input yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::New("peer address record: invalid JSON");
  auto idIt = j.find("ID");
  if (idIt == j.end() || !idIt->is_string()) return base::New("peer address record: missing ID");
  auto id = PeerId::Decode(idIt->get<std::string>());
  if (!id) return id.error();
  AddrInfo info{*id, {}};
  auto addrs = j.find("Addrs");
  // A missing or null Addrs gives no addresses. Any non-string or unparsable entry fails the whole
  // record.
  if (addrs != j.end() && !addrs->is_null()) {
    if (!addrs->is_array()) return base::New("peer address record: Addrs is not a list");
    for (const auto& e : *addrs) {
      if (!e.is_string()) return base::New("peer address record: address is not a string");
      auto ma = Multiaddr::FromString(e.get<std::string>());
      if (!ma) return ma.error();
      info.Addrs.push_back(*ma);
    }
  }
  return info;
}

// The last component must be p2p. Everything before it becomes the single address, so a circuit
// address keeps its relay part, including the relay's /p2p and /p2p-circuit. A bare /p2p/<id>
// gives no addresses.
base::Result<AddrInfo> AddrInfoFromP2pAddr(const Multiaddr& a) {
  auto last = a.Last();
  if (!last || last->Code() != kP2p) return base::Wrap(ErrBadMultiaddr, "address does not end in /p2p/<id>");
  auto id = PeerId::FromBytes(last->value);
  if (!id) return id.error();
  AddrInfo info{*id, {}};
  Multiaddr rest = a.DecapsulateCode(kP2p);
  if (!rest.Empty()) info.Addrs.push_back(rest);
  return info;
}

// Merges by peer id with a linear search, keeping the order of first appearance and appending
// addresses without removing duplicates. The first address without a trailing p2p component fails
// the whole call.
base::Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(std::span<const Multiaddr> addrs) {
  std::vector<AddrInfo> out;
  for (const auto& a : addrs) {
    auto info = AddrInfoFromP2pAddr(a);
    if (!info) return info.error();
    auto it = std::find_if(out.begin(), out.end(), [&](const AddrInfo& i) { return i.ID == info->ID; });
    if (it == out.end()) {
      out.push_back(std::move(*info));
    } else {
      it->Addrs.insert(it->Addrs.end(), info->Addrs.begin(), info->Addrs.end());
    }
  }
  return out;
}

}  // namespace libp2p::core
