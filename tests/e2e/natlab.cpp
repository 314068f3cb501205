#include "tests/e2e/natlab.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tests::e2e {

namespace {

// The hub's address in the range of ip: every public host routes through it.
std::string HubFor(const std::string& ip) {
  return ip.starts_with("203.0.113.") ? "203.0.113.254" : "198.51.100.254";
}

bool InLabRanges(const std::string& ip) {
  return (ip.starts_with("198.51.100.") || ip.starts_with("203.0.113.")) && !ip.ends_with(".254");
}

// nft -f needs a file; the ruleset is small and the file goes at once.
base::Error LoadRuleset(Netns& ns, const std::string& rules) {
  char path[] = "/tmp/natlab-nft-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return base::New("mkstemp failed");
  bool ok = write(fd, rules.data(), rules.size()) == static_cast<ssize_t>(rules.size());
  close(fd);
  base::Error err = ok ? ns.Must({"nft", "-f", path}) : base::New("writing the ruleset failed");
  unlink(path);
  return err;
}

}  // namespace

std::string NatLab::WhyNot() {
  if (auto w = tools::netlab::WhyNot(); !w.empty()) return w;
  int rc = 0;
  Netns probe;
  probe.Sh({"nft", "--version"}, &rc);
  if (rc != 0) return "no nft";
  return "";
}

base::Result<std::unique_ptr<NatLab>> NatLab::New() {
  auto lab = std::unique_ptr<NatLab>(new NatLab());
  lab->internet_ = std::make_unique<Netns>();
  Netns& in = *lab->internet_;
  if (!in.Ok()) return base::New("cannot make a network namespace");
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "br0", "address", tools::netlab::kBridgeMac, "type", "bridge"},
           {"ip", "addr", "add", "198.51.100.254/24", "dev", "br0"},
           {"ip", "addr", "add", "203.0.113.254/24", "dev", "br0"},
           {"ip", "link", "set", "br0", "up"},
           {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
           // Both ranges share the bridge: forwarding between them is a
           // hop back out of br0, which is no reason for a redirect.
           {"sysctl", "-q", "-w", "net.ipv4.conf.all.send_redirects=0"},
           {"sysctl", "-q", "-w", "net.ipv4.conf.br0.send_redirects=0"},
       })
    if (auto err = in.Must(cmd)) return err;
  return lab;
}

NatLab::~NatLab() { Stop(); }

void NatLab::Stop() {
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) (*it)->Stop();
  procs_.clear();
  ns_.clear();
  internet_.reset();
}

base::Result<Netns*> NatLab::newNs() {
  auto ns = std::make_unique<Netns>();
  if (!ns->Ok()) return base::New("cannot make a network namespace");
  if (auto err = ns->Must({"ip", "link", "set", "lo", "up"})) return err;
  ns_.push_back(std::move(ns));
  return ns_.back().get();
}

// A veth pair from the internet's bridge to dev in ns.
base::Error NatLab::plug(Netns& ns, const std::string& dev) {
  std::string hubSide = "pub" + std::to_string(++ports_);
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", hubSide, "type", "veth", "peer", "name", dev, "netns",
            std::to_string(ns.Tid())},
           {"ip", "link", "set", hubSide, "master", "br0"},
           {"ip", "link", "set", hubSide, "up"},
       })
    if (auto err = internet_->Must(cmd)) return err;
  return ns.Must({"ip", "link", "set", dev, "up"});
}

base::Result<Netns*> NatLab::AddPublicHost(const std::vector<std::string>& ips) {
  if (ips.empty()) return base::New("a public host needs an address");
  for (const auto& ip : ips)
    if (!InLabRanges(ip)) return base::New("not a lab address: " + ip);
  auto ns = newNs();
  if (!ns.ok()) return ns.error();
  if (auto err = plug(**ns, "eth0")) return err;
  for (const auto& ip : ips)
    if (auto err = (*ns)->Must({"ip", "addr", "add", ip + "/24", "dev", "eth0"})) return err;
  if (auto err = (*ns)->Must({"ip", "route", "add", "default", "via", HubFor(ips[0])})) return err;
  return *ns;
}

base::Result<Site> NatLab::AddSite(NatType type, const std::string& wanIP) {
  if (!InLabRanges(wanIP)) return base::New("not a lab address: " + wanIP);
  int n = ++sites_;
  Site s;
  s.wanIP = wanIP;
  s.gateway = "10.0." + std::to_string(n) + ".1";
  s.hostIP = "10.0." + std::to_string(n) + ".2";
  auto router = newNs();
  if (!router.ok()) return router.error();
  auto host = newNs();
  if (!host.ok()) return host.error();
  s.router = *router;
  s.host = *host;
  if (auto err = plug(*s.router, "wan0")) return err;
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "addr", "add", wanIP + "/24", "dev", "wan0"},
           {"ip", "route", "add", "default", "via", HubFor(wanIP)},
           {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns",
            std::to_string(s.host->Tid())},
           {"ip", "addr", "add", s.gateway + "/24", "dev", "lan0"},
           {"ip", "link", "set", "lan0", "up"},
           {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
       })
    if (auto err = s.router->Must(cmd)) return err;
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "addr", "add", s.hostIP + "/24", "dev", "eth0"},
           {"ip", "link", "set", "eth0", "up"},
           {"ip", "route", "add", "default", "via", s.gateway},
       })
    if (auto err = s.host->Must(cmd)) return err;
  // Linux's NAT keeps a socket's source port when it is free, which maps
  // it to one external port for every destination; "random" draws a new
  // port per connection, as a symmetric NAT does.
  std::string masq = type == NatType::kSymmetric ? "masquerade random" : "masquerade";
  std::string rules =
      "table inet filter {\n"
      "  chain miniupnpd {\n  }\n"
      "  chain forward {\n"
      "    type filter hook forward priority 0; policy accept;\n"
      "    jump miniupnpd\n"
      "  }\n"
      // Unsolicited TCP from outside is dropped, not answered with a
      // reset, as home routers do: a hole punch's SYN that reaches the
      // other router before that router's own SYN left is then lost, not
      // refused, and the other SYN still meets a connecting socket. UDP
      // is left alone: miniupnpd's STUN check takes an unanswered probe
      // from the alternate address for a filtering NAT and will not map.
      // What connection tracking finds invalid (a segment out of the window
      // of a tuple it knows) is dropped too: it skips NAT, so it would
      // reach the router itself and be refused with a reset its own stack
      // makes up.
      "  chain input {\n"
      "    type filter hook input priority 0; policy accept;\n"
      "    iifname \"wan0\" ct state new meta l4proto tcp drop\n"
      "    iifname \"wan0\" ct state invalid drop\n"
      "  }\n"
      "}\n"
      "table inet nat {\n"
      "  chain prerouting_miniupnpd {\n  }\n"
      "  chain postrouting_miniupnpd {\n  }\n"
      "  chain prerouting {\n"
      "    type nat hook prerouting priority -100; policy accept;\n"
      "    jump prerouting_miniupnpd\n"
      "  }\n"
      "  chain postrouting {\n"
      "    type nat hook postrouting priority 100; policy accept;\n"
      "    jump postrouting_miniupnpd\n"
      "    oifname \"wan0\" " +
      masq +
      "\n"
      "  }\n"
      "}\n";
  if (auto err = LoadRuleset(*s.router, rules)) return err;
  return s;
}

base::Result<Process*> NatLab::Spawn(Netns& ns, std::vector<std::string> argv,
                                     std::vector<std::string> env, Process::LineFunc onLine) {
  auto p = tools::netlab::Start(ns, std::move(argv), std::move(env), std::move(onLine));
  if (!p.ok()) return p.error();
  procs_.push_back(std::move(*p));
  return procs_.back().get();
}

base::Result<std::unique_ptr<interop::JsNode>> NatLab::StartRelay(Netns& ns,
                                                                  const std::string& ip) {
  // The first start installs the npm packages; that needs the caller's
  // network, not the lab's.
  // A key request is answered once the node runs, so after the install.
  auto warm = interop::JsNode::Spawn();
  if (!warm.ok()) return warm.error();
  auto key = (*warm)->Call("genkey", {{"type", "Ed25519"}}, std::chrono::minutes(5));
  (*warm)->Stop();
  if (!key.value("ok", false)) return base::New("js node did not start: " + key.dump());
  interop::JsNodeOptions o;
  o.prefix = InNs(ns, {});
  return interop::JsNode::Start({{"listen", {"/ip4/" + ip + "/tcp/4001"}},
                                 {"relay", {{"unlimited", true}, {"maxReservations", 1024}}},
                                 {"allowDial", {"198.51.100.0/24", "203.0.113.0/24"}},
                                 {"quiet", true}},
                                o);
}

std::vector<std::string> NatLab::InNs(Netns& ns, std::vector<std::string> argv) {
  std::vector<std::string> out{"nsenter", "--net=/proc/" + std::to_string(ns.Tid()) + "/ns/net"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace tests::e2e
