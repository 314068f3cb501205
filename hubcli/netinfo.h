// What the client learns from the host's network interfaces: the TUN name
// every daemon of the process gets, and the MAC address it reports to the
// control plane (the interface that carries its connection there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hubcli {

// "tun" and one more than the highest N >= 0 among interfaces named "tun"
// followed by a decimal integer in the signed 16-bit range (an optional sign
// and digits, as strconv.ParseInt reads them), or "tun0" when there is none.
std::string NextTUNName(const std::vector<std::string>& interfaceNames);
// NextTUNName of the host's interfaces; "tun" when they cannot be listed.
std::string TUNName();

struct InterfaceInfo {
  std::string name;
  std::vector<uint8_t> hardwareAddr;  // empty when the interface has none
  std::vector<std::string> addrs;     // its IP addresses, text form
};

// The host's interfaces in index order; nullopt when they cannot be listed.
std::optional<std::vector<InterfaceInfo>> ListInterfaces();

// The hardware address, as lower-case hex pairs joined by colons, of the
// first interface that holds localIP; empty when none does or it has no
// hardware address, and for a local address that is not IPv4.
std::string MacForLocalAddr(std::string_view localIP, const std::vector<InterfaceInfo>& ifaces);

// The MAC text of the interface that a plain TCP connection to address
// (host:port) leaves from; empty text on any failure.
std::string getMacForConn(const std::string& address);

}  // namespace hubcli
