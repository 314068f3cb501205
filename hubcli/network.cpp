// Joining and leaving networks, and the network look-ups of the agent.
#include <algorithm>
#include <cstdio>

#include "hubcli/client.h"
#include "hubcli/logger.h"
#include "hubcli/settings.h"

namespace hubcli {

namespace {

// Guards the process-wide relay list.
std::mutex& relaysMu() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& relaysLocked() {
  static std::vector<std::string> relays = BuiltinRelays();
  return relays;
}

// Adds the relays not yet known, in order; returns the whole list.
std::vector<std::string> AddRelays(const google::protobuf::RepeatedPtrField<std::string>& more) {
  std::lock_guard lk(relaysMu());
  auto& list = relaysLocked();
  for (const auto& r : more) {
    if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
  }
  return list;
}

const std::vector<std::string> kListenAddrs = {
    "/ip4/0.0.0.0/tcp/0",
    "/ip4/0.0.0.0/udp/0/quic-v1",
    "/ip6/::/tcp/0",
    "/ip6/::/udp/0/quic-v1",
};

}  // namespace

std::vector<std::string> KnownRelays() {
  std::lock_guard lk(relaysMu());
  return relaysLocked();
}

std::shared_ptr<nexmesh2::core::Daemon> Client::currentDaemon() {
  std::lock_guard lk(mu);
  return Cur ? Cur->Daemon : nullptr;
}

std::optional<NetworkInfo> Client::Current() {
  std::lock_guard lk(mu);
  if (!Cur) return std::nullopt;
  return NetworkInfo{Cur->Uid, Cur->id,   Cur->LocalPeers,  Cur->Routes,
                     Cur->Ip,  Cur->Name, Cur->OtherMembers};
}

base::Error Client::JointNetwork(const std::string& uuid) {
  base::Error err = joinNetwork(uuid);
  if (!err) return {};
  bool current;
  {
    std::lock_guard lk(mu);
    current = Cur.has_value();
  }
  if (!current || !GetStreamStatus()) reportOffline(uuid);
  return err;
}

void Client::reportOffline(const std::string& uuid) {
  pv::UpdateStatusRequest req;
  req.set_uuid(uuid);
  req.set_status(pv::PEER_STATUS_OFFLINE);
  auto r = peerCli->UpdateStatus(ctx, req, callOptions());
  if (!r.ok()) clientLogger().Error(r.error().Message());
}

base::Error Client::joinNetwork(const std::string& uuid) {
  // The network already current with its daemon running: the node is a
  // member already. A second daemon would ask for the TUN interface the
  // first one holds and fail ("device or resource busy"); nothing needs
  // doing. (After a close whose report failed the daemon is gone, and the
  // join builds a new one.)
  {
    std::lock_guard lk(mu);
    if (Cur && Cur->Uid == uuid && Cur->Daemon) {
      clientLogger().Info("network already joined: " + uuid);
      return {};
    }
  }
  // 1. Leave another network: its daemon goes, without an offline report.
  {
    std::lock_guard life(streamLifeMu);
    std::optional<CurrentNetwork> old;
    {
      std::lock_guard lk(mu);
      if (Cur && Cur->Uid != uuid) {
        old = std::move(Cur);
        Cur.reset();
        // The next daemon starts without route entries.
        OldRoute.clear();
      }
    }
    if (old) {
      if (old->Daemon) (void)old->Daemon->Close();
      clientLogger().Info("network closed" + old->Uid);
      streamMgr->Stop();
    }
  }

  // 2. The public address never fails the join.
  std::string publicAddr = DiscoverPublicIP(publicIP);

  // 3.
  pv::JoinNetworkRequest req;
  req.set_uuid(uuid);
  req.set_public_ip(publicAddr);
  auto joined = peerCli->JoinNetwork(ctx, req, callOptions());
  if (!joined.ok()) return joined.error();
  const pv::JoinNetworkResponse& ans = *joined;
  if (ans.status() != "online") return {};

  // 4.1 - 4.2
  if (ans.log_record_id() == 0) return base::New("join network faild log record id is 0");
  setMd("log_record_id", std::to_string(ans.log_record_id()));

  // 4.3 - 4.5
  auto prefix = nexmesh2::protocol::Prefix::Parse(ans.ip());
  if (!prefix.ok()) return base::Errorf("invalid CIDR address: {}", ans.ip());
  CurrentNetwork rec;
  rec.Uid = uuid;
  rec.id = ans.network_id();
  rec.Ip = prefix->Address().String() + "/32";
  rec.Name = ans.name();

  // 4.6 - 4.7
  std::vector<std::string> relays = AddRelays(ans.relays());
  std::shared_ptr<nexmesh2::config::PrivateKey> key;
  {
    std::lock_guard lk(keyMu);
    key = privateKey;
  }
  if (!key) {
    // A key for this daemon only; the client keeps none.
    auto k = nexmesh2::config::NewPrivateKey();
    if (!k.ok()) return k.error();
    key = *k;
  }
  auto cfg = std::make_shared<nexmesh2::config::Config>();
  cfg->ProviderServers = Config.ProviderServers;
  cfg->TUNName = Config.TUNName;
  cfg->MTU = Config.MTU;
  cfg->LocalAddr = *prefix;
  cfg->Metric = Config.Metric;
  cfg->EnableBroadcastForward = Config.EnableBroadcastForward;
  cfg->PrivateKey = key;
  cfg->ListenAddrs = kListenAddrs;
  cfg->Bootstraps = bootstraps;
  cfg->Relays = std::move(relays);
  cfg->StreamNum = Config.StreamNum;
  cfg->EnableMdns = Config.EnableMdns;
  cfg->EnableNATMap = Config.EnableNATMap;
  cfg->PProf = Config.PProf;

  // 4.8
  if (!daemonFactory) return base::New("overlay daemon not available");
  auto made = daemonFactory(cfg);
  if (!made.ok()) return made.error();
  std::shared_ptr<nexmesh2::core::Daemon> daemon = std::move(*made);
  if (!daemon) return base::New("p2p daemon is not zav2e daemon");
  rec.Daemon = daemon;

  // 4.9: a daemon that never becomes current is closed, so a later join can
  // make its TUN interface again.
  pv::UpdateMemberP2PIDRequest p2p;
  p2p.set_network_id(rec.id);
  p2p.set_p2p_id(daemon->LocalID());
  auto reported = peerCli->UpdateMemberP2PID(ctx, p2p, callOptions());
  if (!reported.ok()) {
    (void)daemon->Close();
    return reported.error();
  }

  // 4.10 - 4.12. A join of the network current with its daemon closed (a
  // close whose report failed) replaces its record; should a daemon still
  // be held there, it is closed rather than left running unowned. The new
  // daemon holds no route entries, whatever came before it.
  std::shared_ptr<nexmesh2::core::Daemon> replaced;
  {
    std::lock_guard lk(mu);
    if (Cur) replaced = std::move(Cur->Daemon);
    OldRoute.clear();
    Cur = std::move(rec);
  }
  if (replaced) (void)replaced->Close();
  (void)daemon->Start();
  std::lock_guard life(streamLifeMu);
  {
    // Left again while the daemon started: the stream stays as the leave
    // put it.
    std::lock_guard lk(mu);
    if (!Cur || Cur->Daemon != daemon) return {};
  }
  streamMgr->SetNetworkID(ans.network_id());
  streamMgr->Start();
  return {};
}

base::Error Client::CloseNetwork(const std::string& uuid) {
  std::string curUid;
  {
    std::lock_guard lk(mu);
    if (!Cur) return {};
    curUid = Cur->Uid;
  }
  std::printf("%s %s\n", uuid.c_str(), curUid.c_str());
  std::fflush(stdout);
  if (uuid != curUid) return {};
  // The daemon leaves the record before it closes: a stream message from
  // here on finds no daemon to reconcile into and leaves OldRoute empty,
  // and no ping picks the daemon up any more.
  std::shared_ptr<nexmesh2::core::Daemon> daemon;
  {
    std::lock_guard lk(mu);
    if (!Cur || Cur->Uid != uuid) return {};
    daemon = std::move(Cur->Daemon);
    Cur->Daemon = nullptr;
    OldRoute.clear();
  }
  if (daemon) (void)daemon->Close();
  pv::UpdateStatusRequest req;
  req.set_uuid(uuid);
  req.set_status(pv::PEER_STATUS_OFFLINE);
  auto r = peerCli->UpdateStatus(ctx, req, callOptions());
  // The network stays current, its daemon closed, the stream running.
  if (!r.ok()) return r.error();
  clientLogger().Info("network closed" + uuid);
  {
    std::lock_guard life(streamLifeMu);
    {
      std::lock_guard lk(mu);
      if (Cur && Cur->Uid == uuid && !Cur->Daemon) Cur.reset();
    }
    streamMgr->Stop();
  }
  return {};
}

base::Result<std::pair<std::string, std::string>> Client::GetNetworkByIdentifier(
    const std::string& identifier) {
  pv::GetNetworkByIdentifierRequest req;
  req.set_identifier(identifier);
  auto r = peerCli->GetNetworkByIdentifier(ctx, req, callOptions());
  if (!r.ok()) return base::Wrap(r.error(), "get network by identifier failed");
  return std::pair{r->uuid(), r->name()};
}

base::Result<std::string> Client::GetNetworkNameByUUID(const std::string& uuid) {
  pv::GetNetworkByUUIDRequest req;
  req.set_uuid(uuid);
  auto r = peerCli->GetNetworkByUUID(ctx, req, callOptions());
  if (!r.ok()) return r.error();
  if (!r->has_network()) return std::string();
  return r->network().name();
}

base::Error Client::UpdateEndpoint(const std::string& endpoint) {
  int64_t id;
  {
    std::lock_guard lk(mu);
    if (!Cur) return ErrNotConnected;
    id = Cur->id;
  }
  pv::UpdateMemberEndpointRequest req;
  req.set_network_id(id);
  req.set_endpoint(endpoint);
  auto r = peerCli->UpdateMemberEndpoint(ctx, req, callOptions());
  return r.ok() ? base::Error() : r.error();
}

base::Result<std::vector<pv::Network>> Client::GetNetworks() {
  auto r = peerCli->GetNetworks(ctx, pv::GetNetworksRequest(), callOptions());
  if (!r.ok()) return r.error();
  return std::vector<pv::Network>(r->networks().begin(), r->networks().end());
}

}  // namespace hubcli
