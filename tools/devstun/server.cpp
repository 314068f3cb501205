/*
 * Runs a UDP STUN responder on four sockets: the primary and alternate addresses, each bound on
 * the same two port numbers. Start binds them, retrying free-port picks, then runs Loop on one
 * thread, which polls the four plus an eventfd that Stop writes to. Each binding request gets the
 * client's mapped address back, sent from the socket its CHANGE-REQUEST flags select; the Config
 * switches bend these answers.
 */
#include "tools/devstun/server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools::devstun {

namespace stun = pkg::network::stun;

namespace {

// 2 marks an address text with a colon, taken as IPv6, and 1 anything else; Bind turns 2 into
// AF_INET6.
int Family(const std::string& ip) { return ip.find(':') != std::string::npos ? 2 : 1; }

base::Result<int> Bind(const std::string& ip, uint16_t port) {
  stun::Host h{Family(ip), ip, port};
  sockaddr_storage sa;
  socklen_t len;
  if (!stun::HostToSockaddr(h, sa, len)) return base::Errorf("devstun: bad address {}", ip);
  int fd = socket(h.family == 2 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("devstun: socket: {}", std::strerror(errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    int e = errno;
    close(fd);
    return base::Errorf("devstun: bind {}:{}: {}", ip, port, std::strerror(e));
  }
  return fd;
}

// Reads back the port the kernel bound, so a bind to port 0 learns its number; gives 0 if the
// address can't be read.
uint16_t PortOf(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto h = stun::HostFromSockaddr(sa);
  return h ? h->port : 0;
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Config cfg) {
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  auto& c = s->cfg_;
  // With free ports wanted, take one on the primary address and try the same
  // number on the alternate one; a clash just means another try.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Each attempt starts with every socket closed.
    for (auto& row : s->fds_)
      for (int& fd : row)
        if (fd >= 0) close(fd), fd = -1;
    bool ok = true;
    uint16_t ports[2] = {c.primaryPort, c.alternatePort};
    for (int p = 0; p < 2 && ok; ++p) {
      auto a = Bind(c.primaryIP, ports[p]);
      if (!a) {
        // Only a free pick is retried; a configured port that fails is a hard error, checked
        // against c because ports[p] has been overwritten.
        if (ports[p] != 0) return a.error();
        ok = false;
        break;
      }
      s->fds_[0][p] = *a;
      ports[p] = PortOf(*a);
      auto b = Bind(c.alternateIP, ports[p]);
      if (!b) {
        if ((p == 0 ? c.primaryPort : c.alternatePort) != 0) return b.error();
        ok = false;
        break;
      }
      s->fds_[1][p] = *b;
    }
    if (ok) {
      c.primaryPort = ports[0];
      c.alternatePort = ports[1];
      break;
    }
  }
  // After 50 failed attempts the last socket is still -1; returning destroys s, and its destructor
  // closes whatever was bound.
  if (s->fds_[1][1] < 0) return base::New("devstun: no free port pair");
  s->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_ < 0) return base::Errorf("devstun: eventfd: {}", std::strerror(errno));
  s->thread_ = std::thread([p = s.get()] { p->Loop(); });
  return s;
}

Server::~Server() {
  Stop();
  for (auto& row : fds_)
    for (int fd : row)
      if (fd >= 0) close(fd);
  if (wake_ >= 0) close(wake_);
}

// Writing to the eventfd wakes poll so Loop returns; a second Stop finds the thread already
// joined.
void Server::Stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  thread_.join();
}

std::string Server::Address() const {
  if (Family(cfg_.primaryIP) == 2)
    return "[" + cfg_.primaryIP + "]:" + std::to_string(cfg_.primaryPort);
  return cfg_.primaryIP + ":" + std::to_string(cfg_.primaryPort);
}

int Server::SocketFor(bool alternateIP, bool alternatePort) const {
  return fds_[alternateIP][alternatePort];
}

void Server::Loop() {
  pollfd fds[5];
  // Entry i polls fds_[i/2][i%2]: 0 primary IP and port, 1 primary IP with alternate port, 2
  // alternate IP with primary port, 3 both alternate.
  for (int i = 0; i < 4; ++i) fds[i] = {fds_[i / 2][i % 2], POLLIN, 0};
  fds[4] = {wake_, POLLIN, 0};
  for (;;) {
    if (poll(fds, 5, -1) < 0 && errno != EINTR) return;
    if (fds[4].revents & POLLIN) return;
    for (int i = 0; i < 4; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      bool onAltIP = i / 2, onAltPort = i % 2;
      uint8_t buf[2048];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n =
          recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      auto req = stun::Decode(std::span<const uint8_t>(buf, size_t(n)));
      if (!req || req->type != stun::kBindingRequest) continue;
      auto client = stun::HostFromSockaddr(from);
      if (!client) continue;
      uint32_t change = 0;
      if (const auto* a = req->Find(stun::kChangeRequest); a && a->value.size() == 4)
        change = uint32_t(a->value[3]) | uint32_t(a->value[2]) << 8;
      if (change && cfg_.ignoreChangeRequests) continue;
      // Each flag flips that side of the receiving socket: a change-IP request arriving on
      // fds_[0][1] is answered from fds_[1][1].
      bool outAltIP = onAltIP ^ bool(change & stun::kChangeIP);
      bool outAltPort = onAltPort ^ bool(change & stun::kChangePort);
      if (change && cfg_.answerChangesFromPrimary) outAltIP = outAltPort = false;
      int out = SocketFor(outAltIP, outAltPort);

      stun::Message resp;
      resp.type = stun::kBindingResponse;
      resp.txid = req->txid;
      resp.AddAddress(stun::kMappedAddress, *client);
      resp.AddXorAddress(stun::kXorMappedAddress, *client);
      resp.AddAddress(stun::kSourceAddress,
                      {Family(cfg_.primaryIP), outAltIP ? cfg_.alternateIP : cfg_.primaryIP,
                       outAltPort ? cfg_.alternatePort : cfg_.primaryPort});
      if (!cfg_.omitChangedAddress) {
        // Names the receiving socket's opposite IP and opposite port, so a request on the primary
        // pair names the alternate pair.
        stun::Host other{Family(cfg_.alternateIP), onAltIP ? cfg_.primaryIP : cfg_.alternateIP,
                         onAltPort ? cfg_.primaryPort : cfg_.alternatePort};
        resp.AddAddress(cfg_.useOtherAddress ? stun::kOtherAddress : stun::kChangedAddress, other);
      }
      resp.AddString(stun::kSoftware, "devstun");
      auto wire = stun::Encode(resp, true);
      if (sendto(out, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen) >=
          0)
        answered_.fetch_add(1);
    }
  }
}

}  // namespace tools::devstun
