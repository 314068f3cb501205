/*
 * Runs multicast DNS discovery for one service name. A Service opens an IPv4 and an IPv6 socket on
 * one strand; a timer loop keeps group memberships in step with the host's interfaces and sends
 * PTR queries, and a receive loop per socket answers queries for the service and turns responses
 * into found peers. BuildQuery and BuildResponse write the messages, AsksFor and PeersIn read
 * them, and PeerTracker decides which sightings are news for the notifee. mu_ guards what callers
 * off the strand share (closed_, started_, subnets_, joined_, the tracker), while each Family is
 * used only on the strand.
 */
#include "libp2p/mdns/mdns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/logging/subsystem.h"

namespace libp2p::mdns {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

const libp2p::logging::Logger& Log() {
  static const auto log = libp2p::logging::Subsystem("mdns");
  return log;
}

constexpr char kDnsaddrPrefix[] = "dnsaddr=";
// The largest datagram read; RFC 6762 caps mDNS messages at 9000 bytes.
constexpr size_t kMaxDatagram = 9000;

// Maps each of 32 random octets onto one of 36 letters and digits; the result becomes this host's
// instance label, "<name>.<domain>".
std::string RandomPeerName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t raw[32];
  RAND_bytes(raw, sizeof raw);
  std::string out;
  for (uint8_t b : raw) out.push_back(kAlphabet[b % 36]);
  return out;
}

struct IfInfo {
  bool v4 = false, v6 = false;
};

// Interfaces that are up and can do multicast, by index.
std::map<int, IfInfo> MulticastInterfaces() {
  std::map<int, IfInfo> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists an interface once per address, so one index gathers its v4 and v6 flags
    // from separate entries.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    int idx = int(if_nametoindex(i->ifa_name));
    if (idx == 0) continue;
    if (i->ifa_addr->sa_family == AF_INET) out[idx].v4 = true;
    if (i->ifa_addr->sa_family == AF_INET6) out[idx].v6 = true;
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// Lists every address of an up interface with its prefix length; OnLink checks query sources
// against this list.
std::vector<Subnet> LocalSubnets() {
  std::vector<Subnet> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP)) continue;
    int len = 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      len = __builtin_popcount(m->sin_addr.s_addr);
      out.push_back({asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), len});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      for (uint8_t b : m->sin6_addr.s6_addr) len += __builtin_popcount(b);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(a->sin6_addr.s6_addr), std::end(a->sin6_addr.s6_addr), bytes.begin());
      out.push_back({asio::ip::address_v6(bytes), len});
    }
  }
  freeifaddrs(list);
  return out;
}

// Compares the first prefixLen bits of the source with each subnet of its family. A v4-mapped IPv6
// source is compared as IPv4, and any IPv6 link-local source counts as on-link without a lookup.
bool OnLink(const asio::ip::address& in, const std::vector<Subnet>& nets) {
  asio::ip::address a = in;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6() && a.to_v6().is_link_local()) return true;
  auto bytesOf = [](const asio::ip::address& x) {
    std::vector<uint8_t> b;
    if (x.is_v4()) {
      auto v = x.to_v4().to_bytes();
      b.assign(v.begin(), v.end());
    } else {
      auto v = x.to_v6().to_bytes();
      b.assign(v.begin(), v.end());
    }
    return b;
  };
  const auto ab = bytesOf(a);
  for (const auto& n : nets) {
    if (n.addr.is_v4() != a.is_v4()) continue;
    const auto nb = bytesOf(n.addr);
    // The prefix is clamped to the address width. For a /20 IPv4 subnet, the loop compares octets
    // 0 and 1 whole and octet 2 under mask 0xf0, then stops because left has reached -4.
    int left = std::clamp(n.prefixLen, 0, int(nb.size()) * 8);
    bool match = true;
    for (size_t i = 0; i < nb.size() && left > 0 && match; ++i, left -= 8) {
      uint8_t mask = left >= 8 ? 0xff : uint8_t(0xff << (8 - left));
      match = (ab[i] & mask) == (nb[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

// ------------------------------------------------------------ pure parts

std::string ServiceDomain(std::string_view serviceName) {
  return std::string(serviceName) + ".local";
}

std::vector<uint8_t> BuildQuery(std::string_view domain) {
  DnsMessage m;
  m.questions.push_back(Question{std::string(domain), kTypePtr, kClassIn});
  // New has already checked that this same question for domain_ encodes, which is what value()
  // relies on.
  return EncodeDns(m).value();
}

std::vector<uint8_t> BuildResponse(std::string_view domain, std::string_view peerName,
                                   const core::PeerId& self,
                                   const std::vector<core::Multiaddr>& addrs, uint32_t ttlSeconds,
                                   uint16_t id, const std::vector<Question>& echo) {
  // Builds a PTR record from the service domain to the instance name, and a TXT record on that
  // instance with one dnsaddr= string per p2p address. id and echo are set only for direct answers
  // to one-shot queriers.
  std::string instance = std::string(peerName) + "." + std::string(domain);
  DnsMessage m;
  m.id = id;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions = echo;
  Record ptr;
  ptr.name = std::string(domain);
  ptr.type = kTypePtr;
  ptr.ttl = ttlSeconds;
  ptr.target = instance;
  m.answers.push_back(std::move(ptr));
  Record txt;
  txt.name = instance;
  txt.type = kTypeTxt;
  txt.ttl = ttlSeconds;
  core::AddrInfo info{self, addrs};
  for (const auto& a : info.P2pAddrs()) {
    std::string s = kDnsaddrPrefix + a.ToString();
    // A TXT character string holds at most 255 octets, so a longer address is left out rather than
    // making the whole encoding fail.
    if (s.size() <= 255) txt.txt.push_back(std::move(s));
  }
  m.additionals.push_back(std::move(txt));
  auto out = EncodeDns(m);
  return out ? std::move(*out) : std::vector<uint8_t>{};
}

bool AsksFor(const DnsMessage& m, std::string_view domain) {
  // Only a query asking for PTR or ANY on the service domain, compared without regard to case,
  // counts; a response never does.
  if (m.IsResponse()) return false;
  for (const auto& q : m.questions)
    if ((q.type == kTypePtr || q.type == kTypeAny) && NameEqual(q.name, domain)) return true;
  return false;
}

std::vector<FoundPeer> PeersIn(const DnsMessage& m, std::string_view domain) {
  // Pairs each PTR on the service domain with every TXT record named by its target, searching
  // answers and additionals together so either record may sit in either section.
  if (!m.IsResponse()) return {};
  std::vector<const Record*> all;
  for (const auto* list : {&m.answers, &m.additionals})
    for (const auto& r : *list) all.push_back(&r);
  std::vector<FoundPeer> out;
  for (const Record* ptr : all) {
    if (ptr->type != kTypePtr || !NameEqual(ptr->name, domain)) continue;
    std::map<core::PeerId, FoundPeer> byId;
    for (const Record* txt : all) {
      if (txt->type != kTypeTxt || !NameEqual(txt->name, ptr->target)) continue;
      for (const auto& s : txt->txt) {
        if (!s.starts_with(kDnsaddrPrefix)) continue;
        // sizeof kDnsaddrPrefix - 1 is 8, the length of "dnsaddr=" without its terminator, so the
        // multiaddr text starts right after the prefix.
        auto a = core::Multiaddr::FromString(std::string_view(s).substr(sizeof kDnsaddrPrefix - 1));
        if (!a) continue;
        auto split = core::AddrInfoFromP2pAddr(*a);
        if (!split || split->Addrs.empty()) continue;
        // Strings from any TXT record of this target that name the same peer merge into one entry.
        // Its TTL starts at the smaller of the TXT and PTR TTLs and only goes down: a PTR of 120
        // with TXT records of 100 and 60 gives 60.
        auto& f = byId[split->ID];
        if (f.info.ID.Empty()) {
          f.info.ID = split->ID;
          f.ttlSeconds = std::min(txt->ttl, ptr->ttl);
        }
        f.ttlSeconds = std::min(f.ttlSeconds, txt->ttl);
        // Each split keeps only its first address, duplicates are dropped, and at most
        // kMaxAddrsPerPeer are collected per peer.
        if (f.info.Addrs.size() < kMaxAddrsPerPeer &&
            std::find(f.info.Addrs.begin(), f.info.Addrs.end(), split->Addrs[0]) ==
                f.info.Addrs.end())
          f.info.Addrs.push_back(split->Addrs[0]);
      }
    }
    // byId is rebuilt for each PTR, so a peer named by two PTR records appears twice in the
    // result.
    for (auto& [id, f] : byId) out.push_back(std::move(f));
  }
  return out;
}

// Returns true only for news: a peer not held, or one whose entry expired, or a live peer whose
// address set changed at least kMinReportInterval after its last report. Seeing the same set again
// only extends the expiry.
bool PeerTracker::Seen(const FoundPeer& f, Clock::time_point now) {
  const auto& id = f.info.ID;
  if (f.ttlSeconds == 0) {
    // A goodbye: forget the peer, so that its return is news.
    peers_.erase(id);
    return false;
  }
  // The list becomes a sorted, duplicate-free set of at most kMaxAddrsPerPeer, so the same
  // addresses in another order compare equal below.
  std::set<core::Multiaddr> addrs;
  for (const auto& a : f.info.Addrs) {
    if (addrs.size() == kMaxAddrsPerPeer) break;
    addrs.insert(a);
  }
  auto expiry = now + std::chrono::seconds(f.ttlSeconds);
  auto it = peers_.find(id);
  if (it != peers_.end() && it->second.expiry > now) {
    if (it->second.addrs == addrs) {
      it->second.expiry = expiry;
      return false;
    }
    // Changed: news, but not more often than this; the set kept is the one
    // reported, so a change held back now is reported with a later answer.
    if (now - it->second.reported < kMinReportInterval) return false;
  }
  // When a new peer arrives and the table is full, expired entries are purged first; if none have
  // expired, the sighting is dropped, so the table stays at max_. An expired entry for the same id
  // is simply overwritten.
  if (it == peers_.end() && peers_.size() >= max_) {
    std::erase_if(peers_, [&](const auto& kv) { return kv.second.expiry <= now; });
    if (peers_.size() >= max_) return false;
  }
  // Setting reported to now starts this peer's next kMinReportInterval window.
  peers_[id] = Entry{std::move(addrs), expiry, now};
  return true;
}

// ------------------------------------------------------------ service

struct Service::Family {
  Family(asio::any_io_executor ex, bool v6) : v6(v6), socket(ex) {}
  const bool v6;
  udp::socket socket;
  std::set<int> joined;  // touched on the strand only
  // lastAnswer paces multicast answers; unicastWindow and unicastAnswers count direct answers
  // within the current one-second window.
  Clock::time_point lastAnswer{};
  Clock::time_point unicastWindow{};
  int unicastAnswers = 0;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxDatagram);

  bool Membership(int ifindex, bool join) {
    int fd = socket.native_handle();
    if (!v6) {
      ip_mreqn m{};
      inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
      m.imr_ifindex = ifindex;
      return setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m,
                        sizeof m) == 0;
    }
    ipv6_mreq m{};
    inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
    m.ipv6mr_interface = unsigned(ifindex);
    return setsockopt(fd, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &m, sizeof m) ==
           0;
  }

  // Chooses the outgoing multicast interface, then sends to the group. If the interface cannot be
  // chosen, nothing is sent; send errors are only logged.
  void SendOn(int ifindex, std::span<const uint8_t> data, uint16_t port) {
    int fd = socket.native_handle();
    boost::system::error_code ec;
    if (!v6) {
      ip_mreqn m{};
      m.imr_ifindex = ifindex;
      if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) return;
      socket.send_to(asio::buffer(data.data(), data.size()),
                     udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), port), 0, ec);
    } else {
      int idx = ifindex;
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) != 0) return;
      auto group = asio::ip::make_address_v6("ff02::fb");
      group.scope_id(unsigned(ifindex));
      socket.send_to(asio::buffer(data.data(), data.size()), udp::endpoint(group, port), 0, ec);
    }
    if (ec) Log().Debugf("send on interface {}: {}", ifindex, ec.message());
  }
};

Service::Service(host::Host& h, std::string serviceName, Notifee* n, Options o)
    : host_(h),
      domain_(ServiceDomain(serviceName)),
      notifee_(n),
      opts_(o),
      peerName_(RandomPeerName()),
      tracker_(o.maxPeers) {}

Service::~Service() = default;

base::Result<std::unique_ptr<Service>> Service::New(host::Host& h, std::string serviceName,
                                                    Notifee* n) {
  return New(h, std::move(serviceName), n, Options{});
}

base::Result<std::unique_ptr<Service>> Service::New(host::Host& h, std::string serviceName,
                                                    Notifee* n, Options o) {
  // Checks what the loops later rely on: a notifee to call, a domain short enough to be a name,
  // positive intervals, and labels EncodeDns accepts. A 64-octet label, for example, is refused
  // here instead of failing every query.
  if (!n) return base::New("mdns: no notifee");
  if (serviceName.empty() || ServiceDomain(serviceName).size() + 1 > kMaxNameLength)
    return base::New("mdns: bad service name");
  if (o.queryInterval <= std::chrono::nanoseconds::zero() ||
      o.interfaceInterval <= std::chrono::nanoseconds::zero())
    return base::New("mdns: intervals must be positive");
  // The name must also be writable as a DNS name.
  if (!EncodeDns(
          DnsMessage{0, 0, {Question{ServiceDomain(serviceName), kTypePtr, kClassIn}}, {}, {}, {}}))
    return base::New("mdns: bad service name");
  return std::unique_ptr<Service>(new Service(h, std::move(serviceName), n, o));
}

std::pair<std::set<int>, std::set<int>> Service::Joined() {
  std::lock_guard lk(mu_);
  return joined_;
}

// Returns success again if already started, and an error after Close. It opens each family on its
// own and succeeds if either socket binds; an error listing both failures is returned only when
// neither binds.
base::Error Service::Start() {
  std::lock_guard lk(mu_);
  if (closed_) return base::New("mdns: closed");
  if (started_) return base::Error();
  subnets_ = LocalSubnets();
  // One strand carries both sockets, the timer and every spawned coroutine, so Family fields and
  // the loops never run at the same time.
  auto strand = asio::make_strand(host_.GetExecutor());
  std::vector<std::string> errs;
  auto open = [&](bool v6) -> std::unique_ptr<Family> {
    auto f = std::make_unique<Family>(strand, v6);
    boost::system::error_code ec;
    auto& s = f->socket;
    s.open(v6 ? udp::v6() : udp::v4(), ec);
    if (!ec) s.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) {
      int one = 1;
      setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      // With v6_only set, the IPv6 socket leaves the IPv4 side of the port free, so both families
      // can bind the same port.
      if (v6) s.set_option(asio::ip::v6_only(true), ec);
    }
    // mDNS sends with hop limit 255, and loopback keeps our own queries and answers visible to
    // other processes on this host.
    if (!ec) s.set_option(asio::ip::multicast::hops(255), ec);
    if (!ec) s.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec)
      s.bind(udp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any())
                              : asio::ip::address(asio::ip::address_v4::any()),
                           opts_.port),
             ec);
    if (ec) {
      errs.push_back(std::string(v6 ? "ipv6: " : "ipv4: ") + ec.message());
      return nullptr;
    }
    return f;
  };
  v4_ = open(false);
  v6_ = open(true);
  if (!v4_ && !v6_) return base::New("mdns: " + errs[0] + "; " + (errs.size() > 1 ? errs[1] : ""));
  timer_ = std::make_unique<asio::steady_timer>(strand);
  started_ = true;
  if (v4_) Spawn(ReceiveLoop(v4_.get()));
  if (v6_) Spawn(ReceiveLoop(v6_.get()));
  Spawn(TimerLoop());
  return base::Error();
}

// tasks_ is raised before the coroutine starts and lowered by its completion handler, also when it
// ends by an exception; Close waits for it to reach zero.
void Service::Spawn(asio::awaitable<void> task) {
  tasks_.fetch_add(1);
  asio::co_spawn(timer_->get_executor(), std::move(task), [this](std::exception_ptr e) {
    if (e) Log().Errorf("mdns task ended by an exception");
    tasks_.fetch_sub(1);
  });
}

// Keeps host addresses that begin with an IPv4 or IPv6 component and are usable from elsewhere on
// the link, cut to kMaxAddrsPerPeer in the host's order.
std::vector<core::Multiaddr> Service::AdvertisedAddrs() const {
  std::vector<core::Multiaddr> out;
  for (const auto& a : host_.Addrs()) {
    auto first = a.First();
    if (!first || (first->Code() != core::kIp4 && first->Code() != core::kIp6)) continue;
    // Useless to anyone else on the link.
    if (core::IsLoopback(a) || core::IsUnspecified(a) || core::IsRelayAddr(a)) continue;
    out.push_back(a);
  }
  if (out.size() > kMaxAddrsPerPeer) out.resize(kMaxAddrsPerPeer);
  return out;
}

void Service::SendQuery(Family& f, const std::set<int>& ifaces) {
  auto q = BuildQuery(domain_);
  for (int i : ifaces) f.SendOn(i, q, opts_.port);
}

void Service::CheckInterfaces() {
  {
    // getifaddrs runs before mu_ is taken; Answer reads the result under mu_.
    auto nets = LocalSubnets();
    std::lock_guard lk(mu_);
    subnets_ = std::move(nets);
  }
  auto now = MulticastInterfaces();
  for (Family* f : {v4_.get(), v6_.get()}) {
    if (!f) continue;
    std::set<int> want;
    for (const auto& [idx, info] : now)
      if (f->v6 ? info.v6 : info.v4) want.insert(idx);
    // Memberships on interfaces that vanished or lost multicast are dropped first, and missing
    // ones are joined after.
    for (auto it = f->joined.begin(); it != f->joined.end();) {
      if (want.count(*it)) {
        ++it;
        continue;
      }
      // The interface may be gone already; then so is the membership.
      (void)f->Membership(*it, false);
      Log().Debugf("left interface {} ({})", *it, f->v6 ? "ipv6" : "ipv4");
      it = f->joined.erase(it);
    }
    std::set<int> fresh;
    for (int idx : want) {
      if (f->joined.count(idx)) continue;
      if (!f->Membership(idx, true)) continue;  // retried at the next check
      Log().Debugf("joined interface {} ({})", idx, f->v6 ? "ipv6" : "ipv4");
      f->joined.insert(idx);
      fresh.insert(idx);
    }
    // Someone new may be listening there: ask at once.
    if (!fresh.empty()) SendQuery(*f, fresh);
  }
  std::lock_guard lk(mu_);
  // joined_ is the copy Joined() returns to callers off the strand.
  joined_ = {v4_ ? v4_->joined : std::set<int>{}, v6_ ? v6_->joined : std::set<int>{}};
}

asio::awaitable<void> Service::TimerLoop() {
  // Because nextQuery starts at now, the first pass queries every joined interface at once. Later
  // passes wake at whichever comes first: the next query or the next interface check.
  auto nextQuery = Clock::now();
  for (;;) {
    CheckInterfaces();
    auto now = Clock::now();
    if (now >= nextQuery) {
      for (Family* f : {v4_.get(), v6_.get()})
        if (f) SendQuery(*f, f->joined);
      nextQuery = now + opts_.queryInterval;
    }
    auto wake = std::min(nextQuery, now + opts_.interfaceInterval);
    timer_->expires_at(wake);
    (void)co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    {
      // A cancelled wait returns here just like a timeout; this closed_ check is what ends the
      // loop after Close.
      std::lock_guard lk(mu_);
      if (closed_) co_return;
    }
  }
}

void Service::Answer(Family& f, const DnsMessage& m, const udp::endpoint& from) {
  {
    // An answer to a source off our links would reflect traffic at whoever
    // the source names.
    std::lock_guard lk(mu_);
    if (!OnLink(from.address(), subnets_)) return;
  }
  auto addrs = AdvertisedAddrs();
  if (addrs.empty()) return;
  if (from.port() != opts_.port) {
    // A one-shot querier (not on the mDNS port) gets a direct answer that
    // echoes its id and question, so many a second at most.
    auto now = Clock::now();
    // This is a fixed one-second window: the first direct answer after it ends starts a new window
    // and resets the count. With a limit of 3, the fourth such query within that second goes
    // unanswered.
    if (now - f.unicastWindow >= std::chrono::seconds(1)) {
      f.unicastWindow = now;
      f.unicastAnswers = 0;
    }
    if (f.unicastAnswers >= opts_.maxUnicastAnswersPerSecond) return;
    ++f.unicastAnswers;
    auto resp =
        BuildResponse(domain_, peerName_, host_.ID(), addrs, opts_.ttlSeconds, m.id, m.questions);
    boost::system::error_code ec;
    f.socket.send_to(asio::buffer(resp), from, 0, ec);
    return;
  }
  auto now = Clock::now();
  // Multicast answers are paced per family, and a query arriving within minResponseInterval of the
  // last answer is ignored; the last answer went out on every joined interface.
  if (now - f.lastAnswer < opts_.minResponseInterval) return;
  f.lastAnswer = now;
  auto resp = BuildResponse(domain_, peerName_, host_.ID(), addrs, opts_.ttlSeconds);
  for (int i : f.joined) f.SendOn(i, resp, opts_.port);
}

asio::awaitable<void> Service::ReceiveLoop(Family* f) {
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await f->socket.async_receive_from(asio::buffer(f->buf), from,
                                                         asio::as_tuple(asio::use_awaitable));
    // These errors arise once Close has closed the socket, so the loop ends; any other receive
    // error skips only that datagram.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return;
    }
    if (ec) continue;
    auto m = ParseDns(std::span<const uint8_t>(f->buf.data(), n));
    if (!m) continue;
    if (AsksFor(*m, domain_)) {
      Answer(*f, *m, from);
      continue;
    }
    std::vector<core::AddrInfo> report;
    {
      std::lock_guard lk(mu_);
      for (auto& p : PeersIn(*m, domain_)) {
        // Loopback delivers our own answers back to us, so our own ID is skipped.
        if (p.info.ID == host_.ID()) continue;
        if (tracker_.Seen(p, Clock::now())) report.push_back(std::move(p.info));
      }
    }
    // HandlePeerFound runs with mu_ released.
    for (const auto& info : report) {
      Log().Debugf("found {}", info.ToString());
      notifee_->HandlePeerFound(info);
    }
  }
}

asio::awaitable<void> Service::Close() {
  {
    std::lock_guard lk(mu_);
    // Only the first Close does anything, and a Service that never started has no strand work to
    // undo.
    if (closed_) co_return;
    closed_ = true;
    if (!started_) co_return;
  }
  // Sockets and timer belong to the strand: close them there.
  co_await asio::co_spawn(
      timer_->get_executor(),
      [this]() -> asio::awaitable<void> {
        timer_->cancel();
        for (Family* f : {v4_.get(), v6_.get()}) {
          if (!f) continue;
          // Groups are left on every joined interface before the socket closes; closing it ends
          // the pending receive, which stops that loop.
          for (int i : f->joined) (void)f->Membership(i, false);
          f->joined.clear();
          {
            std::lock_guard lk(mu_);
            joined_ = {};
          }
          boost::system::error_code ec;
          f->socket.close(ec);
        }
        co_return;
      },
      asio::use_awaitable);
  // Polling every 2 ms until tasks_ is zero means Close completes only after the receive loops and
  // the timer loop have all ended.
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (tasks_.load() > 0) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace libp2p::mdns
