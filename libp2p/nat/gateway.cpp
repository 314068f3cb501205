// The two router protocols behind nat::Gateway.
#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "libp2p/nat/log.h"
#include "libp2p/nat/nat.h"

namespace libp2p::nat {

const base::Error ErrNoGateway = base::New("no NAT gateway found");

std::string_view ToString(Protocol p) { return p == Protocol::kTCP ? "TCP" : "UDP"; }

namespace {

class UpnpGateway final : public Gateway {
 public:
  UpnpGateway(UPNPUrls urls, IGDdatas data, std::string lan)
      : urls_(urls), data_(data), lan_(std::move(lan)) {}
  ~UpnpGateway() override { FreeUPNPUrls(&urls_); }

  std::string Type() const override { return "UPnP"; }
  std::string InternalIP() const override { return lan_; }

  base::Result<std::string> ExternalIP() override {
    char ip[64] = {0};
    int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
    if (r != UPNPCOMMAND_SUCCESS) return fail("GetExternalIPAddress", r);
    in_addr a{};
    // A router without a connection upstream answers 0.0.0.0 or nothing.
    if (inet_pton(AF_INET, ip, &a) != 1 || a.s_addr == 0)
      return base::New("UPnP router gave no usable external address");
    return std::string(ip);
  }

  base::Result<int> AddPortMapping(Protocol p, int internalPort, int externalPort,
                                   const std::string& description,
                                   std::chrono::seconds lifetime) override {
    std::string ext = std::to_string(externalPort), in = std::to_string(internalPort);
    std::string proto(ToString(p));
    auto add = [&](std::chrono::seconds lease) {
      std::string l = std::to_string(lease.count());
      return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                                 lan_.c_str(), description.c_str(), proto.c_str(), nullptr,
                                 l.c_str());
    };
    int r = add(lifetime);
    // Some routers refuse any lease time (725 OnlyPermanentLeasesSupported,
    // or an argument error from older ones) but take a permanent mapping,
    // which the manager removes on close.
    if (r != UPNPCOMMAND_SUCCESS && lifetime.count() > 0) {
      Log().Debugw("router refused a lease time, retrying without", "code", r);
      r = add(std::chrono::seconds(0));
    }
    if (r != UPNPCOMMAND_SUCCESS) return fail("AddPortMapping", r);
    return externalPort;
  }

  base::Error DeletePortMapping(Protocol p, int, int externalPort) override {
    std::string ext = std::to_string(externalPort);
    std::string proto(ToString(p));
    int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(),
                                   proto.c_str(), nullptr);
    if (r != UPNPCOMMAND_SUCCESS) return fail("DeletePortMapping", r);
    return {};
  }

 private:
  static base::Error fail(const char* what, int code) {
    const char* s = strupnperror(code);
    return base::New(std::string("UPnP ") + what + " failed: " + std::to_string(code) +
                     (s ? std::string(" ") + s : std::string()));
  }

  UPNPUrls urls_;
  IGDdatas data_;
  std::string lan_;
};

// The IPv4 default gateway of the calling thread's network namespace.
// libnatpmp reads /proc/net/route, which is the main thread's namespace, not
// necessarily the caller's.
std::optional<in_addr_t> DefaultGateway() {
  std::ifstream f("/proc/thread-self/net/route");
  if (!f) f = std::ifstream("/proc/net/route");
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw;
    if (!(in >> iface >> dest >> gw)) continue;
    if (dest != "00000000") continue;
    // The kernel prints the address in host byte order of the raw value.
    in_addr_t v = static_cast<in_addr_t>(std::stoul(gw, nullptr, 16));
    if (v != 0) return v;
  }
  return std::nullopt;
}

// Each request is resent by libnatpmp on its own schedule (250 ms, doubling);
// we stop waiting at our own deadline.
constexpr std::chrono::milliseconds kNatpmpRequestLimit{3000};

class NatpmpGateway final : public Gateway {
 public:
  ~NatpmpGateway() override {
    if (open_) closenatpmp(&n_);
  }

  // Gives up early once *stop is set.
  static base::Result<std::unique_ptr<NatpmpGateway>> Open(std::chrono::milliseconds limit,
                                                           const std::atomic<bool>* stop) {
    auto g = std::unique_ptr<NatpmpGateway>(new NatpmpGateway());
    auto gw = DefaultGateway();
    if (!gw) return base::New("NAT-PMP: no default gateway");
    if (int r = initnatpmp(&g->n_, 1, *gw); r < 0)
      return base::New("NAT-PMP: no default gateway (" + std::to_string(r) + ")");
    g->open_ = true;
    if (int r = sendpublicaddressrequest(&g->n_); r < 0)
      return base::New("NAT-PMP: send failed (" + std::to_string(r) + ")");
    auto resp = g->await(limit, stop);
    if (!resp.ok()) return resp.error();
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &resp->pnu.publicaddress.addr, buf, sizeof buf);
    g->external_ = buf;
    g->internal_ = g->localAddress();
    return g;
  }

  std::string Type() const override { return "NAT-PMP"; }
  std::string InternalIP() const override { return internal_; }

  base::Result<std::string> ExternalIP() override {
    if (int r = sendpublicaddressrequest(&n_); r < 0)
      return base::New("NAT-PMP: send failed (" + std::to_string(r) + ")");
    auto resp = await(kNatpmpRequestLimit);
    if (!resp.ok()) return resp.error();
    if (resp->pnu.publicaddress.addr.s_addr == 0)
      return base::New("NAT-PMP gateway gave no usable external address");
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &resp->pnu.publicaddress.addr, buf, sizeof buf);
    external_ = buf;
    return external_;
  }

  base::Result<int> AddPortMapping(Protocol p, int internalPort, int externalPort,
                                   const std::string&, std::chrono::seconds lifetime) override {
    // A zero lifetime deletes in NAT-PMP; there is no permanent mapping.
    uint32_t life = static_cast<uint32_t>(std::max<int64_t>(1, lifetime.count()));
    auto resp = mapRequest(p, internalPort, externalPort, life);
    if (!resp.ok()) return resp.error();
    if (resp->pnu.newportmapping.mappedpublicport == 0)
      return base::New("NAT-PMP gateway granted no port");
    return static_cast<int>(resp->pnu.newportmapping.mappedpublicport);
  }

  base::Error DeletePortMapping(Protocol p, int internalPort, int) override {
    auto resp = mapRequest(p, internalPort, 0, 0);
    return resp.ok() ? base::Error() : resp.error();
  }

 private:
  NatpmpGateway() = default;

  base::Result<natpmpresp_t> mapRequest(Protocol p, int internalPort, int externalPort,
                                        uint32_t life) {
    int proto = p == Protocol::kTCP ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
    if (int r = sendnewportmappingrequest(&n_, proto, static_cast<uint16_t>(internalPort),
                                          static_cast<uint16_t>(externalPort), life);
        r < 0)
      return base::New("NAT-PMP: send failed (" + std::to_string(r) + ")");
    return await(kNatpmpRequestLimit);
  }

  base::Result<natpmpresp_t> await(std::chrono::milliseconds limit,
                                   const std::atomic<bool>* stop = nullptr) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (stop && stop->load()) {
        n_.has_pending_request = 0;
        return base::New("NAT-PMP: discovery stopped");
      }
      timeval tv{};
      getnatpmprequesttimeout(&n_, &tv);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // Leave no request pending for the next call to read the answer of.
        n_.has_pending_request = 0;
        return base::New("NAT-PMP: no answer from the gateway");
      }
      int64_t wait = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
      wait = std::clamp<int64_t>(wait, 1, std::min<int64_t>(left.count(), 100));
      pollfd pfd{n_.s, POLLIN, 0};
      (void)::poll(&pfd, 1, static_cast<int>(wait));
      natpmpresp_t resp{};
      int r = readnatpmpresponseorretry(&n_, &resp);
      if (r == NATPMP_TRYAGAIN) continue;
      if (r < 0) return base::New("NAT-PMP: request failed (" + std::to_string(r) + ")");
      return resp;
    }
  }

  // The address our socket to the gateway goes out from.
  std::string localAddress() const {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "";
    sockaddr_in gw{};
    gw.sin_family = AF_INET;
    gw.sin_port = htons(NATPMP_PORT);
    gw.sin_addr.s_addr = n_.gateway;
    std::string out;
    if (::connect(s, reinterpret_cast<sockaddr*>(&gw), sizeof gw) == 0) {
      sockaddr_in me{};
      socklen_t len = sizeof me;
      char buf[INET_ADDRSTRLEN] = {0};
      if (::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
          inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf))
        out = buf;
    }
    ::close(s);
    return out;
  }

  natpmp_t n_{};
  bool open_ = false;
  std::string external_, internal_;
};

// miniupnpc reports its socket errors with perror() on standard error. On a
// host with no route for the SSDP multicast group (no default route: a
// machine or namespace kept off the outside) every search would write
// "sendto: Network is unreachable" there. The kernel is asked first, the
// same way a send would route, and the reason goes to our log instead.
base::Error SsdpRoutable() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::New(std::string("UPnP: socket: ") + std::strerror(errno));
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  base::Error err;
  if (::connect(s, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0)
    err = base::New(std::string("UPnP: no route to the SSDP group: ") + std::strerror(errno));
  ::close(s);
  return err;
}

base::Result<std::unique_ptr<Gateway>> DiscoverUpnp(std::chrono::milliseconds timeout) {
  if (auto err = SsdpRoutable()) return err;
  // SSDP answers are awaited for at most half the time; the descriptions of
  // the devices found are then fetched (miniupnpc bounds each HTTP exchange).
  // One search type only: miniupnpc waits the whole delay for each type
  // that finds nothing, and IGDv2 devices answer searches for version 1.
  int delay = static_cast<int>(std::max<int64_t>(200, timeout.count() / 2));
  int err = 0;
  static const char* const kTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                       nullptr};
  UPNPDev* devs =
      upnpDiscoverDevices(kTypes, delay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err, 0);
  if (!devs) return base::New("UPnP: no device answered (" + std::to_string(err) + ")");
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {0};
  // 1: a connected IGD; 2: an IGD that says it is not connected, or whose
  // external address is not public (a router behind another NAT). The
  // latter still maps; for the former the external address query fails.
  int r = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
  freeUPNPDevlist(devs);
  if (r != 1 && r != 2) {
    if (r != 0) FreeUPNPUrls(&urls);
    return base::New("UPnP: no connected IGD (" + std::to_string(r) + ")");
  }
  return std::unique_ptr<Gateway>(new UpnpGateway(urls, data, lan));
}

}  // namespace

base::Result<std::unique_ptr<Gateway>> DiscoverGateway(std::chrono::milliseconds timeout) {
  base::Result<std::unique_ptr<Gateway>> upnp = ErrNoGateway, pmp = ErrNoGateway;
  std::atomic<bool> upnpFound{false};
  std::thread t([&] {
    auto g = NatpmpGateway::Open(timeout, &upnpFound);
    if (g.ok())
      pmp = std::unique_ptr<Gateway>(std::move(*g));
    else
      pmp = g.error();
  });
  upnp = DiscoverUpnp(timeout);
  // UPnP is preferred: no reason to wait for a NAT-PMP answer then.
  upnpFound = upnp.ok();
  t.join();
  if (upnp.ok()) return upnp;
  if (pmp.ok()) return pmp;
  Log().Debugw("no NAT gateway", "upnp", upnp.error().Message(), "natpmp", pmp.error().Message());
  return ErrNoGateway;
}

}  // namespace libp2p::nat
