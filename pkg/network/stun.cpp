/*
 * Implements classic STUN NAT-type discovery over UDP. It encodes and decodes binding messages
 * with an optional CRC-32 fingerprint and handles plain and XOR-ed address attributes. Discover
 * resolves the server and opens one bound UDP socket plus an eventfd. It runs up to four tests
 * through Tester, which retransmits each request with a doubling wait and returns the first
 * matching answer. The eventfd is written when the context finishes, so a blocked poll wakes at
 * once. In Host, family 1 means IPv4 and 2 means IPv6.
 */
#include "pkg/network/stun.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace pkg::network::stun {

namespace {

// XOR-ed with the CRC-32 of the message to form the fingerprint value.
constexpr uint32_t kFingerprintXor = 0x5354554e;
// The fixed header before the attributes: type, body length, magic cookie and transaction id.
constexpr size_t kHeaderSize = 20;
// Receive buffer size. recvfrom truncates a larger datagram, which then fails Decode's length
// check.
constexpr size_t kMaxDatagram = 2048;

// Put and Get helpers use big-endian (network) byte order.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, uint16_t(v >> 16));
  Put16(b, uint16_t(v));
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }

std::string ErrnoText(int e) { return std::strerror(e); }

// The address bytes of h (4 or 16); empty when h.ip does not parse.
std::vector<uint8_t> AddrBytes(const Host& h) {
  // 16 bytes for family 2 and 4 for any other family.
  std::vector<uint8_t> out(h.family == 2 ? 16 : 4);
  if (inet_pton(h.family == 2 ? AF_INET6 : AF_INET, h.ip.c_str(), out.data()) != 1) return {};
  return out;
}

std::string AddrText(int family, const uint8_t* p) {
  char buf[INET6_ADDRSTRLEN] = {};
  // buf starts zeroed, so a failed inet_ntop yields the empty text.
  inet_ntop(family == 2 ? AF_INET6 : AF_INET, p, buf, sizeof buf);
  return buf;
}

std::optional<Host> ParseAddress(const Attribute& a) {
  const auto& v = a.value;
  // Value layout: a reserved byte, a family byte, a 2-byte port, then the address. The size must
  // be exactly 8 for family 1 or 20 for family 2; any other family is rejected.
  if (v.size() < 4) return std::nullopt;
  int family = v[1];
  size_t n = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (n == 0 || v.size() != 4 + n) return std::nullopt;
  return Host{family, AddrText(family, v.data() + 4), Get16(v.data() + 2)};
}

}  // namespace

// Any code outside the listed constants gives "Unknown".
std::string_view NATTypeName(int t) {
  switch (t) {
    case NATError:
      return "Test failed";
    case NATUnknown:
      return "Unexpected response from the STUN server";
    case NATNone:
      return "Not behind a NAT";
    case NATBlocked:
      return "UDP is blocked";
    case NATFull:
      return "Full cone NAT";
    case NATSymmetric:
      return "Symmetric NAT";
    case NATRestricted:
      return "Restricted NAT";
    case NATPortRestricted:
      return "Port restricted NAT";
    case NATSymmetricUDPFirewall:
      return "Symmetric UDP firewall";
  }
  return "Unknown";
}

std::optional<Host> HostFromSockaddr(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(sa);
    return Host{1, AddrText(1, reinterpret_cast<const uint8_t*>(&s.sin_addr)), ntohs(s.sin_port)};
  }
  if (sa.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&s.sin6_addr))
      return Host{1, AddrText(1, reinterpret_cast<const uint8_t*>(&s.sin6_addr) + 12),
                  ntohs(s.sin6_port)};
    return Host{2, AddrText(2, reinterpret_cast<const uint8_t*>(&s.sin6_addr)), ntohs(s.sin6_port)};
  }
  return std::nullopt;
}

// Family 1 builds IPv4 and anything else builds IPv6. sa and len are filled even when the ip text
// fails to parse in that family and false is returned.
bool HostToSockaddr(const Host& h, sockaddr_storage& sa, socklen_t& len) {
  std::memset(&sa, 0, sizeof sa);
  if (h.family == 1) {
    auto& s = reinterpret_cast<sockaddr_in&>(sa);
    s.sin_family = AF_INET;
    s.sin_port = htons(h.port);
    len = sizeof s;
    return inet_pton(AF_INET, h.ip.c_str(), &s.sin_addr) == 1;
  }
  auto& s = reinterpret_cast<sockaddr_in6&>(sa);
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(h.port);
  len = sizeof s;
  return inet_pton(AF_INET6, h.ip.c_str(), &s.sin6_addr) == 1;
}

// Returns the first attribute of the type; later duplicates are never seen.
const Attribute* Message::Find(uint16_t t) const {
  for (const auto& a : attrs)
    if (a.type == t) return &a;
  return nullptr;
}

void Message::AddAddress(uint16_t t, const Host& h) {
  auto addr = AddrBytes(h);
  // Builds the same layout ParseAddress reads: reserved zero, family, port, address bytes.
  std::vector<uint8_t> v{0, uint8_t(h.family)};
  Put16(v, h.port);
  v.insert(v.end(), addr.begin(), addr.end());
  attrs.push_back({t, std::move(v)});
}

void Message::AddXorAddress(uint16_t t, const Host& h) {
  auto addr = AddrBytes(h);
  std::vector<uint8_t> v{0, uint8_t(h.family)};
  // The port is XOR-ed with the high 16 bits of the magic cookie.
  Put16(v, h.port ^ uint16_t(kMagicCookie >> 16));
  // The key is the cookie followed by the transaction id. An IPv4 address uses only its first four
  // bytes, the cookie; an IPv6 address also uses the id.
  std::vector<uint8_t> key;
  Put32(key, kMagicCookie);
  key.insert(key.end(), txid.begin(), txid.end());
  for (size_t i = 0; i < addr.size(); ++i) v.push_back(addr[i] ^ key[i]);
  attrs.push_back({t, std::move(v)});
}

void Message::AddString(uint16_t t, std::string_view s) {
  attrs.push_back({t, std::vector<uint8_t>(s.begin(), s.end())});
}

void Message::AddUint32(uint16_t t, uint32_t v) {
  std::vector<uint8_t> b;
  Put32(b, v);
  attrs.push_back({t, std::move(b)});
}

std::optional<Host> Message::Address(uint16_t t) const {
  const Attribute* a = Find(t);
  return a ? ParseAddress(*a) : std::nullopt;
}

std::optional<Host> Message::XorAddress(uint16_t t) const {
  const Attribute* a = Find(t);
  if (!a) return std::nullopt;
  // Decoding works on a copy, so the message keeps the XOR-ed bytes and the method stays const.
  Attribute plain = *a;
  if (plain.value.size() < 4) return std::nullopt;
  std::vector<uint8_t> key;
  Put32(key, kMagicCookie);
  key.insert(key.end(), txid.begin(), txid.end());
  // These undo the port XOR byte by byte, with the cookie's highest and second-highest bytes.
  plain.value[2] ^= uint8_t(kMagicCookie >> 24);
  plain.value[3] ^= uint8_t(kMagicCookie >> 16);
  // Stops at the shorter of the value and the key; ParseAddress then rejects a wrong size.
  for (size_t i = 4; i < plain.value.size() && i - 4 < key.size(); ++i)
    plain.value[i] ^= key[i - 4];
  return ParseAddress(plain);
}

std::vector<uint8_t> Encode(const Message& m, bool fingerprint) {
  std::vector<uint8_t> b;
  b.reserve(kHeaderSize + 64);
  Put16(b, m.type);
  Put16(b, 0);  // length, set below
  Put32(b, kMagicCookie);
  b.insert(b.end(), m.txid.begin(), m.txid.end());
  // Each attribute is a 2-byte type, a 2-byte unpadded length, the value, then zeros up to a
  // multiple of 4. A 5-byte software text takes 4 + 8 bytes.
  for (const auto& a : m.attrs) {
    Put16(b, a.type);
    Put16(b, uint16_t(a.value.size()));
    b.insert(b.end(), a.value.begin(), a.value.end());
    while (b.size() % 4) b.push_back(0);
  }
  auto setLen = [&b](size_t bodyLen) {
    b[2] = uint8_t(bodyLen >> 8);
    b[3] = uint8_t(bodyLen);
  };
  if (fingerprint) {
    // The length covers the fingerprint attribute itself.
    setLen(b.size() - kHeaderSize + 8);
    uint32_t crc = uint32_t(crc32(0L, b.data(), uInt(b.size()))) ^ kFingerprintXor;
    Put16(b, kFingerprint);
    Put16(b, 4);
    Put32(b, crc);
  } else {
    setLen(b.size() - kHeaderSize);
  }
  return b;
}

base::Result<Message> Decode(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize) return base::New("stun: message too short");
  // The two top bits of the type must be zero.
  if ((b[0] & 0xC0) != 0) return base::New("stun: not a STUN message");
  size_t len = Get16(b.data() + 2);
  // The length must be a multiple of 4 and match the datagram exactly, so trailing bytes are
  // rejected.
  if (len % 4 != 0 || kHeaderSize + len != b.size()) return base::New("stun: bad message length");
  if (Get32(b.data() + 4) != kMagicCookie) return base::New("stun: no magic cookie");
  Message m;
  m.type = Get16(b.data());
  std::memcpy(m.txid.data(), b.data() + 8, m.txid.size());
  size_t off = kHeaderSize;
  while (off < b.size()) {
    if (b.size() - off < 4) return base::New("stun: truncated attribute");
    uint16_t type = Get16(b.data() + off);
    size_t alen = Get16(b.data() + off + 2);
    // Rounds up to a multiple of 4, e.g. alen 5 gives 8. The padding bytes are skipped without
    // being checked.
    size_t padded = (alen + 3) & ~size_t(3);
    // The check above guarantees at least 4 bytes remain, so this subtraction cannot underflow.
    if (b.size() - off - 4 < padded) return base::New("stun: truncated attribute");
    if (type == kFingerprint) {
      // The fingerprint must be the last attribute and exactly 4 bytes; it is verified but not
      // stored in attrs.
      if (alen != 4 || off + 8 != b.size()) return base::New("stun: misplaced fingerprint");
      uint32_t want = uint32_t(crc32(0L, b.data(), uInt(off))) ^ kFingerprintXor;
      if (Get32(b.data() + off + 4) != want) return base::New("stun: fingerprint mismatch");
    } else if (m.attrs.size() < 64) {
      m.attrs.push_back(
          {type, std::vector<uint8_t>(b.begin() + off + 4, b.begin() + off + 4 + alen)});
    }
    off += 4 + padded;
  }
  return m;
}

namespace {

// What one test learned from a matching answer.
struct Answer {
  Host from;                    // where the answer came from
  std::optional<Host> mapped;   // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS
  std::optional<Host> changed;  // CHANGED-ADDRESS, else OTHER-ADDRESS
};

// Owns both descriptors and closes them on destruction, including on Discover's early error
// returns.
class Socket {
 public:
  ~Socket() {
    if (fd >= 0) close(fd);
    if (wake >= 0) close(wake);
  }
  int fd = -1;
  int wake = -1;
};

// Compares family and address text with each local interface address. A getifaddrs failure counts
// as not local.
bool IsLocalAddress(const Host& h) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
      continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, i->ifa_addr,
                i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    auto a = HostFromSockaddr(ss);
    found = a && a->family == h.family && a->ip == h.ip;
  }
  freeifaddrs(list);
  return found;
}

base::Result<Host> Resolve(const std::string& server) {
  // 3478 is used when the text gives no port.
  std::string host = server, port = "3478";
  // "[::1]:3479" gives host ::1 and port 3479; "[::1]" keeps the default port.
  if (!server.empty() && server.front() == '[') {
    auto close = server.find(']');
    if (close == std::string::npos)
      return base::Errorf("address {}: missing ']' in address", server);
    host = server.substr(1, close - 1);
    if (close + 1 < server.size() && server[close + 1] == ':') port = server.substr(close + 2);
  } else if (auto c = server.rfind(':'); c != std::string::npos && server.find(':') == c) {
    host = server.substr(0, c);
    port = server.substr(c + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("lookup {}: {}", host, gai_strerror(rc));
  std::optional<Host> out;
  // Takes the first result HostFromSockaddr can convert, in getaddrinfo's order.
  for (addrinfo* r = res; r && !out; r = r->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, r->ai_addr, r->ai_addrlen);
    out = HostFromSockaddr(ss);
  }
  freeaddrinfo(res);
  if (!out) return base::Errorf("lookup {}: no address", host);
  return *out;
}

// Holds the options and socket by reference, so it must not outlive them; in Discover all three
// are locals of the same call.
class Tester {
 public:
  Tester(base::Context ctx, const Options& o, Socket& s) : ctx_(std::move(ctx)), o_(o), s_(s) {}

  // One test: the request re-sent on the schedule until a matching answer
  // arrives. nullopt when none came.
  base::Result<std::optional<Answer>> Run(const Host& to, uint32_t change) {
    Message req;
    req.type = kBindingRequest;
    // A fresh random transaction id for each test, used to tell its answers from stray datagrams.
    if (RAND_bytes(req.txid.data(), int(req.txid.size())) != 1)
      return base::New("stun: no random bytes");
    if (change) req.AddUint32(kChangeRequest, change);
    if (!o_.software.empty()) req.AddString(kSoftware, o_.software);
    auto wire = Encode(req, true);
    sockaddr_storage sa;
    socklen_t salen;
    if (!HostToSockaddr(to, sa, salen)) return base::Errorf("stun: bad server address {}", to.ip);
    // The wait per send doubles up to maxWait. With firstWait 100 ms, maxWait 400 ms and four
    // sends, the waits are 100, 200, 400 and 400 ms.
    auto wait = o_.firstWait;
    for (int i = 0; i < o_.sends; ++i) {
      if (ctx_.Done()) return ctx_.Err();
      if (sendto(s_.fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&sa), salen) < 0)
        return base::Errorf("write udp: {}", ErrnoText(errno));
      auto deadline = std::chrono::steady_clock::now() + wait;
      for (;;) {
        // Rounded down to whole milliseconds; less than 1 ms left ends this window.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{s_.fd, POLLIN, 0}, {s_.wake, POLLIN, 0}};
        // Waits on the socket and the eventfd together. The eventfd's count is never read, so
        // after cancellation poll keeps returning at once and the Done check below ends the test.
        int n = poll(fds, 2, int(left.count()));
        // An EINTR falls through to the checks below and then waits again.
        if (n < 0 && errno != EINTR) return base::Errorf("read udp: {}", ErrnoText(errno));
        if (ctx_.Done()) return ctx_.Err();
        // A timeout, or a wake with nothing on the socket, goes back to the deadline check.
        if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
        uint8_t buf[kMaxDatagram];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t got =
            recvfrom(s_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) continue;  // e.g. an ICMP error queued on the socket
        auto m = Decode(std::span<const uint8_t>(buf, size_t(got)));
        // Undecodable datagrams, other ids and other message types are dropped, and the test keeps
        // waiting in the same window.
        if (!m || m->txid != req.txid || m->type != kBindingResponse) continue;  // not ours
        auto src = HostFromSockaddr(from);
        if (!src) continue;
        // XOR-MAPPED-ADDRESS is preferred over MAPPED-ADDRESS, and CHANGED-ADDRESS over
        // OTHER-ADDRESS.
        Answer a{*src, m->XorAddress(kXorMappedAddress), m->Address(kChangedAddress)};
        if (!a.mapped) a.mapped = m->Address(kMappedAddress);
        if (!a.changed) a.changed = m->Address(kOtherAddress);
        return std::optional<Answer>(std::move(a));
      }
      wait = std::min(wait * 2, o_.maxWait);
    }
    // A present but empty optional means no answer after all sends, which is distinct from an
    // error.
    return std::optional<Answer>();
  }

 private:
  base::Context ctx_;
  const Options& o_;
  Socket& s_;
};

}  // namespace

base::Result<Discovery> Discover(base::Context ctx, const Options& opts) {
  auto server = Resolve(opts.server);
  if (!server) return server.error();
  Socket s;
  // The socket's family follows the resolved server's family.
  s.fd = socket(server->family == 2 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return base::Errorf("listen udp: {}", ErrnoText(errno));
  s.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) return base::Errorf("eventfd: {}", ErrnoText(errno));
  sockaddr_storage any{};
  socklen_t anyLen = 0;
  // Binds the wildcard address with port 0, so the kernel picks the local port. All tests share
  // this socket, so their mapped addresses describe the same local endpoint.
  HostToSockaddr(Host{server->family, server->family == 2 ? "::" : "0.0.0.0", 0}, any, anyLen);
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&any), anyLen) != 0)
    return base::Errorf("listen udp: {}", ErrnoText(errno));
  int wake = s.wake;
  // Captures the descriptor number. Writing 1 makes the eventfd readable and wakes the poll in
  // Run.
  base::Subscription sub = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });
  Tester t(ctx, opts, s);

  auto r1 = t.Run(*server, 0);
  if (!r1) return r1.error();
  // No answer to the first test means UDP is blocked and there is no mapped address.
  if (!*r1) return Discovery{NATBlocked, std::nullopt};
  Answer first = **r1;
  // The first mapped address is carried into every later result.
  Discovery d{NATError, first.mapped};
  // The answer must come from exactly the resolved address and port.
  if (first.from != *server) return base::New("Server error: response IP/port");
  if (!first.changed) return base::New("Server error: no changed address.");
  // The mapped address is one of ours: no address translation on the way.
  bool identical = first.mapped && IsLocalAddress(*first.mapped);

  // Test 2 asks the server to answer from its other IP and other port.
  auto r2 = t.Run(*server, kChangeIP | kChangePort);
  if (!r2) return r2.error();
  // An answer sharing the server's IP or port shows the change request was not honoured.
  if (*r2 && ((*r2)->from.ip == server->ip || (*r2)->from.port == server->port))
    return base::New("Server error: response IP/port");
  if (identical) {
    // Without translation, an answer here means no NAT and no answer means a symmetric UDP
    // firewall.
    d.nat = *r2 ? NATNone : NATSymmetricUDPFirewall;
    return d;
  }
  if (*r2) {
    // Translated, yet reached from an unrelated address and port: full cone.
    d.nat = NATFull;
    return d;
  }

  Host changed = *first.changed;
  // Test 3 sends to the changed address with no change flags.
  auto r3 = t.Run(changed, 0);
  if (!r3) return r3.error();
  if (!*r3) {
    // No answer from the changed address leaves the type unknown.
    d.nat = NATUnknown;
    return d;
  }
  if ((*r3)->from != changed) return base::New("Server error: response IP/port");
  // A different mapping for a different destination means a symmetric NAT.
  if ((*r3)->mapped != first.mapped) {
    d.nat = NATSymmetric;
    return d;
  }
  // Test 4 asks for an answer from the same IP but another port.
  auto r4 = t.Run(*server, kChangePort);
  if (!r4) return r4.error();
  // A valid answer keeps the server's IP and changes the port.
  if (*r4 && ((*r4)->from.ip != server->ip || (*r4)->from.port == server->port))
    return base::New("Server error: response IP/port");
  // An answer from another port means restricted; no answer means port restricted.
  d.nat = *r4 ? NATRestricted : NATPortRestricted;
  return d;
}

}  // namespace pkg::network::stun
