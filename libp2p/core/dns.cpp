/*
 * Resolves multiaddrs for dialing. A c-ares-backed DnsLookup answers address and TXT queries, and
 * ResolveInto expands dns, dns4 and dns6 names into IP addresses and dnsaddr names into the
 * addresses their TXT records list. Each lookup creates its own channel and starts one query whose
 * callback fills a Query. Drive then polls the channel's sockets on the calling thread until that
 * callback marks the query done. ResolveInto recurses through dnsaddr records, appends what
 * followed the DNS component to every result, and stops adding once kMaxResolvedAddrs are
 * collected.
 */
#include "libp2p/core/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <chrono>
#include <mutex>

namespace libp2p::core {

namespace {

// Library initialisation runs once per process, although every lookup makes a new channel.
std::once_flag gAresInit;

// Written only by the c-ares callback, which sets done, and read by Drive to know when to stop.
struct Query {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> out;
};

// Drives the channel until the query is done, the context ends or a bounded
// time-out passes.
base::Error Drive(const base::Context& ctx, ares_channel ch, Query& q) {
  // A hard 15-second cap that applies even when ctx never ends.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!q.done) {
    if (ctx.Done()) {
      ares_cancel(ch);
      return ctx.Err();
    }
    if (std::chrono::steady_clock::now() > limit) {
      ares_cancel(ch);
      return base::New("dns lookup timed out");
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // The mask says, per slot, whether c-ares wants that socket watched for reading or writing.
    int mask = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    timeval tv{0, 50000}, maxTv{0, 50000};
    // Lowers tv to c-ares' next internal timeout if that comes sooner than 50 ms, so retries fire
    // on time.
    ares_timeout(ch, &maxTv, &tv);
    int ms = int(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    // Capping the wait at 50 ms means ctx and the time limit are checked at least that often.
    if (ms > 50) ms = 50;
    int n = poll(fds.data(), fds.size(), ms);
    if (n <= 0) {
      // With no socket ready, passing no sockets still lets c-ares handle expired timeouts and
      // resend queries.
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const auto& f : fds) {
      // Errors and hang-ups count as readable, so c-ares reads the socket and notices that it
      // failed.
      ares_process_fd(ch, (f.revents & (POLLIN | POLLERR | POLLHUP)) ? f.fd : ARES_SOCKET_BAD,
                      (f.revents & POLLOUT) ? f.fd : ARES_SOCKET_BAD);
    }
  }
  return {};
}

class Channel {
 public:
  base::Error Init() {
    std::call_once(gAresInit, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_options opts{};
    // Each server try waits 3000 ms, and each query is tried twice.
    opts.timeout = 3000;
    opts.tries = 2;
    int rc = ares_init_options(&ch_, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc != ARES_SUCCESS) return base::Errorf("dns: init: {}", ares_strerror(rc));
    return {};
  }
  ~Channel() {
    // ch_ stays null when Init fails, so only a created channel is destroyed.
    if (ch_) ares_destroy(ch_);
  }
  ares_channel get() { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

class CaresLookup final : public DnsLookup {
 public:
  base::Result<std::vector<std::string>> LookupIP(const base::Context& ctx, const std::string& host,
                                                  IpFamily family) override {
    Channel ch;
    if (auto err = ch.Init()) return err;
    Query q;
    ares_addrinfo_hints hints{};
    // V4 maps to AF_INET, V6 to AF_INET6, and Any to AF_UNSPEC, which asks for both families.
    hints.ai_family = family == IpFamily::V4 ? AF_INET : family == IpFamily::V6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(
        ch.get(), host.c_str(), nullptr, &hints,
        [](void* arg, int status, int, ares_addrinfo* res) {
          auto* q = static_cast<Query*>(arg);
          q->done = true;
          q->status = status;
          if (status != ARES_SUCCESS || !res) return;
          for (auto* n = res->nodes; n; n = n->ai_next) {
            char buf[INET6_ADDRSTRLEN] = {};
            if (n->ai_family == AF_INET)
              inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
            else if (n->ai_family == AF_INET6)
              inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
            else
              continue;
            std::string s(buf);
            // Drops repeated addresses and keeps the order in which each was first seen.
            if (std::find(q->out.begin(), q->out.end(), s) == q->out.end()) q->out.push_back(s);
          }
          ares_freeaddrinfo(res);
        },
        &q);
    if (auto err = Drive(ctx, ch.get(), q)) return base::Wrapf(err, "lookup {}", host);
    if (q.status != ARES_SUCCESS) return base::Errorf("lookup {}: {}", host, ares_strerror(q.status));
    return q.out;
  }

  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx, const std::string& name) override {
    Channel ch;
    if (auto err = ch.Init()) return err;
    Query q;
    ares_search(
        ch.get(), name.c_str(), 1 /* IN */, 16 /* TXT */,
        [](void* arg, int status, int, unsigned char* abuf, int alen) {
          auto* q = static_cast<Query*>(arg);
          q->done = true;
          q->status = status;
          if (status != ARES_SUCCESS) return;
          ares_txt_ext* txt = nullptr;
          q->status = ares_parse_txt_reply_ext(abuf, alen, &txt);
          if (q->status != ARES_SUCCESS) return;
          // A record may be split in several strings; record_start marks each record.
          for (auto* t = txt; t; t = t->next) {
            std::string part(reinterpret_cast<const char*>(t->txt), t->length);
            // A part that starts a record opens a new entry, and any other part extends the last
            // entry.
            if (t->record_start || q->out.empty())
              q->out.push_back(part);
            else
              q->out.back() += part;
          }
          ares_free_data(txt);
        },
        &q);
    if (auto err = Drive(ctx, ch.get(), q)) return base::Wrapf(err, "lookup {}", name);
    // A name with no TXT records, or no such name, gives an empty list rather than an error.
    if (q.status == ARES_ENODATA || q.status == ARES_ENOTFOUND) return std::vector<std::string>{};
    if (q.status != ARES_SUCCESS) return base::Errorf("lookup {}: {}", name, ares_strerror(q.status));
    return q.out;
  }
};

// Appends to out and never lets it exceed kMaxResolvedAddrs. depth counts the dnsaddr levels
// already followed.
base::Error ResolveInto(const base::Context& ctx, DnsLookup& dns, const Multiaddr& addr, int depth,
                        std::vector<Multiaddr>& out) {
  auto comps = addr.Components();
  if (comps.empty() || !IsDnsAddr(addr)) {
    if (out.size() < kMaxResolvedAddrs) out.push_back(addr);
    return {};
  }
  const Component& first = comps.front();
  std::string host = first.ValueString();
  // The rest of the address after the DNS component.
  size_t restOff = size_t(first.value.data() + first.value.size() - addr.Bytes().data());
  std::span<const uint8_t> restBytes(addr.Bytes().data() + restOff, addr.Bytes().size() - restOff);
  Multiaddr rest;
  if (!restBytes.empty()) {
    auto r = Multiaddr::FromBytes(restBytes);
    if (!r) return r.error();
    rest = *r;
  }

  if (first.Code() != kDnsaddr) {
    IpFamily fam = first.Code() == kDns4 ? IpFamily::V4 : first.Code() == kDns6 ? IpFamily::V6 : IpFamily::Any;
    auto ips = dns.LookupIP(ctx, host, fam);
    if (!ips) return ips.error();
    for (const auto& ip : *ips) {
      bool v6 = ip.find(':') != std::string::npos;
      // Drops answers of the wrong family, telling IPv6 apart by its colon. With Any, both
      // families are kept.
      if ((fam == IpFamily::V4 && v6) || (fam == IpFamily::V6 && !v6)) continue;
      auto m = Multiaddr::FromString((v6 ? "/ip6/" : "/ip4/") + ip);
      if (!m) continue;
      if (out.size() < kMaxResolvedAddrs) out.push_back(m->Encapsulate(rest));
    }
    return {};
  }

  // Top-level depth is 0, so dnsaddr lookups happen at depths 0 to 3. At depth 4 the record fails,
  // and the caller below skips it.
  if (depth >= kMaxDnsaddrDepth) return base::Errorf("dnsaddr {}: too many levels of recursion", host);
  auto txts = dns.LookupTXT(ctx, "_dnsaddr." + host);
  if (!txts) return txts.error();
  std::optional<PeerId> want = addr.GetPeerId();
  Multiaddr tail = rest;
  if (want) {
    // Finds the end of the first /p2p component in rest. If rest has none, off ends up at its end
    // and tail is empty.
    size_t off = 0;
    for (const auto& c : rest.Components()) {
      off = size_t(c.value.data() + c.value.size() - rest.Bytes().data());
      if (c.Code() == kP2p) break;
    }
    std::span<const uint8_t> after(rest.Bytes().data() + off, rest.Bytes().size() - off);
    tail = after.empty() ? Multiaddr() : Multiaddr::FromBytes(after).value();
  }
  for (const auto& t : *txts) {
    if (!t.starts_with("dnsaddr=")) continue;
    // 8 is the length of the "dnsaddr=" prefix.
    auto m = Multiaddr::FromString(std::string_view(t).substr(8));
    if (!m) continue;
    if (want) {
      auto id = m->GetPeerId();
      // When a peer is wanted, records without a peer id or for another peer are skipped.
      if (!id || *id != *want) continue;
    }
    // Records are complete addresses (normally ending in /p2p/<id>);
    // whatever the original address had after its peer id is appended.
    Multiaddr expanded = m->Encapsulate(tail);
    if (auto err = ResolveInto(ctx, dns, expanded, depth + 1, out)) {
      // Only an ended context aborts the whole resolution. Any other failed record is dropped.
      if (ctx.Done()) return err;
      continue;  // one broken record does not spoil the others
    }
    // Stops reading records once out is full, since later results would be discarded anyway.
    if (out.size() >= kMaxResolvedAddrs) break;
  }
  return {};
}

}  // namespace

std::unique_ptr<DnsLookup> NewCaresLookup() { return std::make_unique<CaresLookup>(); }

base::Result<std::vector<Multiaddr>> ResolveMultiaddr(const base::Context& ctx, DnsLookup& dns, const Multiaddr& addr) {
  std::vector<Multiaddr> out;
  // The failure message is prefixed with the original address text.
  if (auto err = ResolveInto(ctx, dns, addr, 0, out)) return base::Wrapf(err, "resolve {}", addr.ToString());
  return out;
}

}  // namespace libp2p::core
