/*
 * Builds rtnetlink requests with libmnl and runs each through Conn::Transact, which sends one
 * message on the Conn's socket and reads replies until the kernel's ack or the end of a dump,
 * passing data messages to a callback. LinkByName and RouteExists fill a reply struct through
 * OnLink or OnRoute; LinkSetUp, AddrAdd and the route requests only wait for the ack. Conn's mutex
 * covers the socket, the sequence counter and the receive buffer, so one request at a time runs
 * per Conn. A send or receive failure drops the socket and the next request opens another. The
 * free functions use a throwaway Conn per call.
 */
#include "nexmesh2/device/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "nexmesh2/device/errors.h"

namespace nexmesh2::device::rtnl {

namespace {

using Callback = int (*)(const nlmsghdr*, void*);

// Any address that is not IPv4 is sent as IPv6.
int Family(const protocol::Addr& a) { return a.Is4() ? AF_INET : AF_INET6; }

// The prefix as the kernel gets it: parsed back from its text form, so what
// is sent is exactly what the text says (host bits kept).
base::Result<protocol::Prefix> ParseCIDR(const protocol::Prefix& p) {
  std::string text = p.String();
  auto parsed = protocol::Prefix::Parse(text);
  // A prefix whose text does not parse back fails as "invalid CIDR address: <text>" before
  // anything is sent.
  if (!parsed.ok()) return base::Errorf("invalid CIDR address: {}", text);
  return *parsed;
}

// found tells a reply carrying a link apart from one holding only the ack.
struct LinkReply {
  Link link;
  bool found = false;
};

int OnLink(const nlmsghdr* nh, void* data) {
  auto* r = static_cast<LinkReply*>(data);
  // Only RTM_NEWLINK carries a link; any other message passes by without touching the reply.
  if (nh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nh));
  r->found = true;
  r->link.index = ifi->ifi_index;
  r->link.flags = ifi->ifi_flags;
  // Only the name and MTU attributes are read; one that fails validation leaves its field at the
  // default.
  mnl_attr_parse(
      nh, sizeof(*ifi),
      [](const nlattr* a, void* d) {
        auto* l = static_cast<Link*>(d);
        switch (mnl_attr_get_type(a)) {
          case IFLA_IFNAME:
            if (mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0) l->name = mnl_attr_get_str(a);
            break;
          case IFLA_MTU:
            if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) l->mtu = mnl_attr_get_u32(a);
            break;
        }
        return MNL_CB_OK;
      },
      &r->link);
  return MNL_CB_OK;
}

}  // namespace

// The open's error is dropped here: s_ stays null and the first Transact opens again.
Conn::Conn() {
  std::lock_guard lk(mu_);
  (void)open();
}

Conn::~Conn() {
  if (s_) mnl_socket_close(s_);
}

base::Error Conn::open() {
  // An open socket is kept, so its port id stays the same between requests.
  if (s_) return base::Error();
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!s) return ErrnoError(errno);
  // MNL_SOCKET_AUTOPID lets the kernel choose the port id, which Transact reads back to match
  // replies.
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    const int e = errno;
    mnl_socket_close(s);
    return ErrnoError(e);
  }
  s_ = s;
  // The counter is seeded once and keeps counting across reopens, so a new socket does not restart
  // the numbers; e.g. a seed of 5000 gives the first request 5001.
  if (seq_ == 0) seq_ = static_cast<unsigned>(time(nullptr));
  return base::Error();
}

void Conn::reset() {
  if (s_) mnl_socket_close(s_);
  s_ = nullptr;
}

base::Error Conn::Transact(nlmsghdr* nh, Callback cb, void* data) {
  // mu_ is held for the whole exchange, so requests on one Conn never interleave their messages or
  // replies.
  std::lock_guard lk(mu_);
  if (auto err = open()) return err;
  // Extended acks would only add text; keep replies small.
  const unsigned portid = mnl_socket_get_portid(s_);
  // Each request gets a fresh sequence number; mnl_cb_run accepts only replies that carry it and
  // this socket's port id.
  const unsigned seq = ++seq_;
  nh->nlmsg_seq = seq;
  if (mnl_socket_sendto(s_, nh, nh->nlmsg_len) < 0) {
    const int e = errno;
    reset();
    return ErrnoError(e);
  }
  // buf_ is kept between calls, so repeated requests reuse its memory.
  buf_.resize(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(s_, buf_.data(), buf_.size());
    if (n < 0) {
      // An interrupted read is retried on the same socket.
      if (errno == EINTR) continue;
      // Replies may still come: the next request starts on a new socket.
      const int e = errno;
      reset();
      return ErrnoError(e);
    }
    // mnl_cb_run gives MNL_CB_STOP at the ack or the end of a dump, MNL_CB_OK when more messages
    // are due, and -1 with errno set for a kernel error reply or a rejected message; a refusal
    // such as EEXIST becomes the returned Errno.
    int rc = mnl_cb_run(buf_.data(), static_cast<size_t>(n), seq, portid, cb, data);
    if (rc < 0) {
      const int e = errno;
      // A reply to another request: this socket's stream is out of step.
      if (e == EPROTO) reset();
      return ErrnoError(e);
    }
    if (rc == MNL_CB_STOP) return base::Error();
  }
}

// Each free function builds a Conn on the spot, so a socket is opened and closed per call in the
// calling thread's namespace.
base::Result<Link> LinkByName(const std::string& name) { return Conn().LinkByName(name); }
base::Error LinkSetUp(const Link& link, bool up) { return Conn().LinkSetUp(link, up); }
base::Error AddrAdd(const Link& link, const Address& addr) { return Conn().AddrAdd(link, addr); }
base::Error RouteAdd(const Route& route) { return Conn().RouteAdd(route); }
base::Error RouteDel(const Route& route) { return Conn().RouteDel(route); }

base::Result<Link> Conn::LinkByName(const std::string& name) {
  // A name that is empty or too long for the kernel (16 bytes or more) fails as "no such device"
  // without a request.
  if (name.empty() || name.size() >= IFNAMSIZ) return ErrnoError(ENODEV);
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nh = mnl_nlmsg_put_header(buf.data());
  nh->nlmsg_type = RTM_GETLINK;
  nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(nh, IFLA_IFNAME, name.c_str());
  // Statistics are left out of the reply, which keeps it small.
  mnl_attr_put_u32(nh, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  LinkReply r;
  if (auto err = Transact(nh, OnLink, &r)) return err;
  // An ack with no link in front means the kernel found none.
  if (!r.found) return ErrnoError(ENODEV);
  return r.link;
}

base::Error Conn::LinkSetUp(const Link& link, bool up) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nh = mnl_nlmsg_put_header(buf.data());
  nh->nlmsg_type = RTM_NEWLINK;
  nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = link.index;
  // ifi_change limits the request to IFF_UP; every other link flag stays as it is.
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  return Transact(nh, nullptr, nullptr);
}

base::Error Conn::AddrAdd(const Link& link, const Address& addr) {
  auto ipnet = ParseCIDR(addr.ipnet);
  if (!ipnet.ok()) return ipnet.error();
  const protocol::Addr& a = ipnet->Address();
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nh = mnl_nlmsg_put_header(buf.data());
  nh->nlmsg_type = RTM_NEWADDR;
  // NLM_F_EXCL makes an address already on the link fail with the kernel's "file exists".
  nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(Family(a));
  ifa->ifa_prefixlen = static_cast<uint8_t>(ipnet->Bits());
  ifa->ifa_scope = addr.scope;
  ifa->ifa_index = static_cast<unsigned>(link.index);
  const auto bytes = a.Bytes();
  mnl_attr_put(nh, IFA_LOCAL, bytes.size(), bytes.data());
  // The local and the peer address both get the same bytes.
  mnl_attr_put(nh, IFA_ADDRESS, bytes.size(), bytes.data());
  // A broadcast is sent only for an IPv4 address with a valid IPv4 broadcast; otherwise the
  // attribute is left out.
  if (a.Is4() && addr.broadcast.Is4()) {
    mnl_attr_put(nh, IFA_BROADCAST, 4, addr.broadcast.Bytes().data());
  }
  if (!addr.label.empty()) mnl_attr_put_strz(nh, IFA_LABEL, addr.label.c_str());
  return Transact(nh, nullptr, nullptr);
}

namespace {

// Shared by add and delete: an rtmsg for the destination's family, then the destination, the
// output link and the priority when it is not 0.
base::Error RouteRequest(Conn& c, const Route& route, uint16_t type, uint16_t flags) {
  auto dst = ParseCIDR(route.dst);
  if (!dst.ok()) return dst.error();
  const protocol::Addr& a = dst->Address();
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nh = mnl_nlmsg_put_header(buf.data());
  nh->nlmsg_type = type;
  nh->nlmsg_flags = flags;
  // mnl_nlmsg_put_extra_header zeroes the rtmsg, so a delete sends protocol and type as 0.
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(Family(a));
  rtm->rtm_dst_len = static_cast<uint8_t>(dst->Bits());
  rtm->rtm_table = route.table;
  if (type == RTM_NEWROUTE) {
    rtm->rtm_protocol = route.protocol;
    rtm->rtm_scope = route.scope;
    rtm->rtm_type = route.type;
  } else {
    // A delete names only what must match.
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
  }
  const auto bytes = a.Bytes();
  mnl_attr_put(nh, RTA_DST, bytes.size(), bytes.data());
  mnl_attr_put_u32(nh, RTA_OIF, static_cast<uint32_t>(route.linkIndex));
  // Priority 0 leaves the attribute out and the kernel picks the metric.
  if (route.priority != 0) mnl_attr_put_u32(nh, RTA_PRIORITY, route.priority);
  return c.Transact(nh, nullptr, nullptr);
}

}  // namespace

namespace {

// Looks for a route in a dump equal to `want` in table, destination,
// priority and output link.
struct RouteMatch {
  // want is borrowed from the caller; dst, bits and priority are worked out once before the dump
  // instead of per reply.
  const Route* want = nullptr;
  std::vector<uint8_t> dst;
  unsigned bits = 0;
  uint32_t priority = 0;
  bool found = false;
};

int OnRoute(const nlmsghdr* nh, void* data) {
  auto* m = static_cast<RouteMatch*>(data);
  if (nh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nh));
  // The prefix length is compared first, so routes of another length skip attribute parsing.
  if (rtm->rtm_dst_len != m->bits) return MNL_CB_OK;
  struct Attrs {
    uint32_t table = 0, oif = 0, priority = 0;
    std::vector<uint8_t> dst;
  } at;
  // The table starts from the header's 8-bit field; an RTA_TABLE attribute, when present,
  // overrides it.
  at.table = rtm->rtm_table;
  mnl_attr_parse(
      nh, sizeof(*rtm),
      [](const nlattr* a, void* d) {
        auto* x = static_cast<Attrs*>(d);
        switch (mnl_attr_get_type(a)) {
          case RTA_TABLE:
            if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) x->table = mnl_attr_get_u32(a);
            break;
          case RTA_OIF:
            if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) x->oif = mnl_attr_get_u32(a);
            break;
          case RTA_PRIORITY:
            if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) x->priority = mnl_attr_get_u32(a);
            break;
          case RTA_DST: {
            const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
            x->dst.assign(p, p + mnl_attr_get_payload_len(a));
            break;
          }
        }
        return MNL_CB_OK;
      },
      &at);
  // A missing RTA_OIF or RTA_PRIORITY counts as 0, so a wanted priority of 0 matches a route
  // without that attribute.
  if (at.table == m->want->table && at.oif == static_cast<uint32_t>(m->want->linkIndex) &&
      at.priority == m->priority && at.dst == m->dst) {
    m->found = true;
  }
  return MNL_CB_OK;
}

}  // namespace

// Parses the destination as RouteRequest does, so the bytes and prefix length compared are the
// ones an add would send.
base::Result<bool> Conn::RouteExists(const Route& route) {
  auto dst = ParseCIDR(route.dst);
  if (!dst.ok()) return dst.error();
  const protocol::Addr& a = dst->Address();
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nh = mnl_nlmsg_put_header(buf.data());
  nh->nlmsg_type = RTM_GETROUTE;
  // A dump of every route of the family with no filter; OnRoute looks at each, and the end of the
  // dump stops Transact.
  nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(Family(a));
  RouteMatch m;
  m.want = &route;
  const auto bytes = a.Bytes();
  m.dst.assign(bytes.begin(), bytes.end());
  m.bits = static_cast<unsigned>(dst->Bits());
  // IPv6 gives a route added without a priority the metric 1024.
  m.priority = route.priority != 0 || Family(a) != AF_INET6 ? route.priority : 1024;
  if (auto err = Transact(nh, OnRoute, &m)) return err;
  return m.found;
}

// Exclusive, so a route another link already holds for the same destination
// and priority (a LAN's own subnet that a member also routes) is never taken
// over; installing one of our own again finds it there and is not an error.
base::Error Conn::RouteAdd(const Route& route) {
  base::Error err = RouteRequest(*this, route, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  // Success and every error other than EEXIST go back as they are.
  if (!IsErrno(err, EEXIST)) return err;
  auto ours = RouteExists(route);
  // If the lookup fails or finds no route of ours, the kernel's "file exists" is returned.
  if (ours.ok() && *ours) return base::Error();
  return err;
}

base::Error Conn::RouteDel(const Route& route) {
  // Acknowledged, without NLM_F_CREATE; a route that is not there comes back as the kernel's
  // refusal.
  return RouteRequest(*this, route, RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK);
}

}  // namespace nexmesh2::device::rtnl
