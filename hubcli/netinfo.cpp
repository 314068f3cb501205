/*
 * Lists the host's interfaces with getifaddrs and merges each interface's entries into one record,
 * kept in index order. From that list it derives the next free "tunN" name. It also derives the
 * MAC of the interface whose IPv4 address is the local end of a TCP connection. getMacForConn
 * resolves and connects to host:port, reads the local address with getsockname, lists the
 * interfaces and matches that address.
 */
#include "hubcli/netinfo.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace hubcli {
namespace {

// strconv.ParseInt(s, 10, 16): an optional sign, then decimal digits only.
std::optional<int> ParseInt16(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The early stop keeps long digit strings from overflowing; 32768 still passes so "-32768" is
    // accepted, while a plain "32768" fails the range check below.
    if (v > 32768) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > 32767 || v < -32768) return std::nullopt;
  return static_cast<int>(v);
}

// glibc's <net/if_arp.h> lacks it; the kernel's value.
constexpr unsigned short kArphrdIP6GRE = 823;

// Tunnels report their IPv4 or IPv6 endpoint as the link address; it is
// not a hardware address (Go's net package drops it likewise).
bool IsTunnelLinkAddr(unsigned short hatype, size_t len) {
  // The length is checked first; a hardware type alone does not decide.
  if (len == 4) return hatype == ARPHRD_TUNNEL || hatype == ARPHRD_IPGRE || hatype == ARPHRD_SIT;
  if (len == 16) return hatype == ARPHRD_TUNNEL6 || hatype == kArphrdIP6GRE;
  return false;
}

}  // namespace

std::string NextTUNName(const std::vector<std::string>& interfaceNames) {
  // Starting at -1 makes the result "tun0" when no name qualifies; "tun-2" parses as -2 and never
  // raises it.
  int highest = -1;
  for (const auto& name : interfaceNames) {
    if (name.rfind("tun", 0) != 0) continue;
    // A bare "tun" leaves an empty string, which does not parse.
    auto n = ParseInt16(std::string_view(name).substr(3));
    if (n && *n > highest) highest = *n;
  }
  return "tun" + std::to_string(highest + 1);
}

std::optional<std::vector<InterfaceInfo>> ListInterfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::map<unsigned, InterfaceInfo> byIndex;
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // if_nametoindex returns 0 for a name it cannot resolve, so all such names share one record.
    unsigned idx = if_nametoindex(ifa->ifa_name);
    // operator[] creates the record before the address check, so interfaces without an address are
    // still listed.
    InterfaceInfo& info = byIndex[idx];
    info.name = ifa->ifa_name;
    if (ifa->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN];
    switch (ifa->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        // Clamped to the 8-byte sll_addr array.
        size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
        // An all-zero address, as on loopback, counts as none.
        bool nonzero = std::any_of(ll->sll_addr, ll->sll_addr + len, [](uint8_t b) { return b; });
        if (nonzero && !IsTunnelLinkAddr(ll->sll_hatype, len))
          info.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) info.addrs.emplace_back(buf);
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) info.addrs.emplace_back(buf);
        break;
      }
      default:
        break;
    }
  }
  // Names and addresses are already copied into strings, so freeing the list here is done with it.
  freeifaddrs(list);
  std::vector<InterfaceInfo> out;
  for (auto& [idx, info] : byIndex) out.push_back(std::move(info));
  return out;
}

std::string TUNName() {
  auto ifaces = ListInterfaces();
  if (!ifaces) return "tun";
  std::vector<std::string> names;
  for (const auto& i : *ifaces) names.push_back(i.name);
  return NextTUNName(names);
}

std::string MacForLocalAddr(std::string_view localIP, const std::vector<InterfaceInfo>& ifaces) {
  in_addr probe{};
  // Only IPv4 text parses; an empty string or IPv6 text returns "".
  if (inet_pton(AF_INET, std::string(localIP).c_str(), &probe) != 1) return "";
  for (const auto& i : ifaces) {
    for (const auto& a : i.addrs) {
      in_addr got{};
      // Comparing binary forms also matches differently written texts of the same address.
      if (inet_pton(AF_INET, a.c_str(), &got) != 1 || got.s_addr != probe.s_addr) continue;
      std::string mac;
      for (size_t k = 0; k < i.hardwareAddr.size(); ++k) {
        if (k) mac += ':';
        // {0x02, 0xAB, 0x00, 0x10, 0x20, 0x3c} becomes "02:ab:00:10:20:3c".
        mac += fmt::format("{:02x}", i.hardwareAddr[k]);
      }
      // The first matching interface decides, even when it has no hardware address.
      return mac;
    }
  }
  return "";
}

std::string getMacForConn(const std::string& address) {
  // The last colon splits "[::1]:443" into "[::1]" and "443"; the brackets are then stripped.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return "";
  std::string local;
  // Each resolved address is tried until one connects and yields a local address.
  for (auto* ai = res; ai != nullptr && local.empty(); ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        char buf[INET6_ADDRSTRLEN] = {0};
        // Only an IPv4 local address can be matched: the address part of an
        // IPv6 "addr:port" text does not parse.
        if (ss.ss_family == AF_INET) {
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
          local = buf;
        } else {
          // "-" stops the loop yet yields an empty result below.
          local = "-";
        }
      }
    }
    // Closed whether or not connect succeeded.
    close(fd);
  }
  freeaddrinfo(res);
  if (local.empty() || local == "-") return "";
  auto ifaces = ListInterfaces();
  if (!ifaces) return "";
  return MacForLocalAddr(local, *ifaces);
}

}  // namespace hubcli
