/*
 * Implements the repository over the control-plane client: NewSaasHelper sets up logging, builds
 * the client from the configuration and returns a Helper that keeps a reference to that
 * configuration. Helper guards its link state and the saved network list with mu. opMu serializes
 * joins and closes, so each runs to its settled state without another in between. Joins mark the
 * state joining, call the client, and on failure rebuild the state from the client's current
 * network.
 */
#include "internal/repo/saas/helper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "hubcli/logger.h"
#include "nexmesh2/mlog/mlog.h"
#include "nexmesh2/mlog/rotating_writer.h"
#include "pkg/utils/utils.h"

namespace internal::repo::saas {

namespace {

// Wall-clock seconds since the Unix epoch, used for LastTime and StartTime.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string HostOf(const std::string& ip) { return ip.substr(0, ip.find('/')); }

// Sort key for an address: IPv6 bytes as they are, IPv4 in the mapped form ::ffff:a.b.c.d so both
// families share one order; text that parses as neither gives no key.
std::optional<std::array<uint8_t, 16>> IPKey(const std::string& text) {
  std::array<uint8_t, 16> key{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    key[10] = 0xff;
    key[11] = 0xff;
    std::memcpy(key.data() + 12, &v4, 4);
    return key;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(key.data(), &v6, 16);
    return key;
  }
  return std::nullopt;
}

}  // namespace

// An empty optional compares less than any key, so rows with unparseable addresses come first; the
// stable sort keeps equal addresses in their original order.
void SortByIP(std::vector<entity::ClientInfo>& rows) {
  std::vector<std::pair<std::optional<std::array<uint8_t, 16>>, entity::ClientInfo>> keyed;
  keyed.reserve(rows.size());
  for (auto& r : rows) keyed.emplace_back(IPKey(r.IP), std::move(r));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  rows.clear();
  for (auto& [k, r] : keyed) rows.push_back(std::move(r));
}

// Sends the overlay log to nexMesh.log and the client log to a rotating saasLog.log under LogPath;
// with logging off only errors are kept.
void initLog(const config::Config& cfg) {
  nexmesh2::mlog::CoreConfig sink;
  sink.OutputType = "file";
  sink.OutputPath = cfg.LogPath + "/nexMesh.log";
  sink.Level = cfg.LogEnable ? "debug" : "error";
  sink.EncodeColor = true;
  hubcli::SetLogLevel(cfg.LogEnable ? hubcli::LogLevel::DEBUG : hubcli::LogLevel::ERROR);
  nexmesh2::mlog::RotatingWriterOptions opts;  // 20 MB, 10 files, 10 days, local time
  hubcli::SetLogOutput(nexmesh2::mlog::RotatingWriter::Shared(cfg.LogPath + "/saasLog.log", opts));
  nexmesh2::mlog::SetOutputTypes(sink);
}

// Fails on a null configuration before touching logging. Options in extra follow those built from
// the configuration, and the version is also sent through UpdateVersion; each failure is logged
// and returned.
base::Result<std::unique_ptr<Helper>> NewSaasHelper(pkg::logger::Interface& l, config::Config* cfg,
                                                    std::vector<hubcli::ClientOption> extra) {
  if (cfg == nullptr) return base::New("config is nil");
  initLog(*cfg);
  hubcli::DaemonCfg dc = hubcli::DefaultDaemonCfg();
  dc.Metric = cfg->Metric;
  dc.PProf = cfg->PProf;
  std::vector<hubcli::ClientOption> opts{
      hubcli::WithAddress(cfg->SaasURL),       hubcli::WithNodeID(cfg->NodeID),
      hubcli::WithVersion(cfg->Version),       hubcli::WithName(cfg->ClientName),
      hubcli::WithPrivateKey(cfg->PrivateKey), hubcli::WithDaemonCfg(dc)};
  for (auto& o : extra) opts.push_back(std::move(o));
  auto cli = hubcli::NewClient(std::move(opts));
  if (!cli.ok()) {
    l.Error("hub cli new error: ", cli.error().Message());
    return cli.error();
  }
  if (auto err = (*cli)->UpdateVersion(cfg->Version)) {
    l.Error("hub cli update version error:", err.Message());
    return err;
  }
  return std::make_unique<Helper>(std::move(*cli), l, *cfg);
}

Helper::Helper(std::unique_ptr<hubcli::Client> cli, pkg::logger::Interface& l, config::Config& cfg)
    : cli(std::move(cli)), l(l), cfg(cfg) {}

Helper::~Helper() = default;

// Made once per Helper under call_once, so concurrent first callers all get the same 32-character
// key.
std::string Helper::GetAesKey() {
  std::call_once(aesOnce, [&] { aesKey = pkg::utils::GenerateRandomString(32); });
  return aesKey;
}

std::string Helper::GetClientName() {
  std::lock_guard lk(mu);
  return cfg.ClientName;
}

entity::ConnStatus Helper::GetConnStatus() {
  std::lock_guard lk(mu);
  return {status, StartTime};
}

std::string Helper::GetNetworkID() {
  std::lock_guard lk(mu);
  return networkID;
}

base::Result<std::vector<config::Network>> Helper::GetNetworks() {
  std::lock_guard lk(mu);
  return cfg.Networks;
}

void Helper::DelNetwork(const std::string& uuid) {
  std::lock_guard lk(mu);
  std::erase_if(cfg.Networks, [&](const config::Network& n) { return n.NetworkID == uuid; });
}

void Helper::SaveNetworks() {
  std::lock_guard lk(mu);
  config::SetNetworks(cfg.Networks);
}

bool Helper::GetGrpcStatus() { return cli && cli->GetGrpcStatus(); }
bool Helper::GetStreamStatus() { return cli && cli->GetStreamStatus(); }

base::Result<std::string> Helper::GetNetworkNameByUUID(const std::string& uuid) {
  if (!cli) return base::New("hub cli is nil");
  return cli->GetNetworkNameByUUID(uuid);
}

base::Error Helper::UpdateName(const std::string& name) {
  if (!cli) return base::New("hub cli is nil");
  return cli->UpdateName(name);
}

// The remote name changes first; the configured name is set only after that succeeds, so a failure
// leaves it unchanged.
base::Error Helper::SetClientName(const std::string& name) {
  if (name.empty()) return base::New("client name cannot be empty");
  if (!cli) return base::New("hub cli is nil");
  if (auto err = cli->UpdateName(name)) return base::Wrap(err, "hub cli set client name error");
  std::lock_guard lk(mu);
  cfg.ClientName = name;
  return {};
}

// Reports the first missing link among client, current network, daemon and device.
base::Result<std::string> Helper::GetDeviceName() {
  if (!cli) return base::New("hub cli is nil");
  if (!cli->Current()) return base::New("hub cli cur is nil");
  auto daemon = cli->CurrentDaemon();
  if (!daemon) return base::New("hub cli cur daemon is nil");
  auto* dev = daemon->Device();
  if (dev == nullptr) return base::New("hub cli cur daemon device is nil");
  return dev->Name();
}

// Callers hold mu. Rebuilds the state from the client's current network: joined with its id and
// address, else idle with both cleared.
void Helper::settleLocked() {
  auto cur = cli ? cli->Current() : std::nullopt;
  if (cur) {
    networkID = cur->Uid;
    IP = cur->Ip;
    status = entity::kJoined;
  } else {
    networkID.clear();
    IP.clear();
    status = entity::kIdle;
  }
}

// Callers hold opMu, and mu is taken only around state changes, so blocking client calls run
// without it. On success a saved entry for uuid gets the client's name and a fresh LastTime, and
// only then is the list returned.
base::Result<std::vector<config::Network>> Helper::joinNetworkLocked(const std::string& uuid) {
  {
    std::lock_guard lk(mu);
    status = entity::kJoining;
  }
  if (!cli) return base::New("hub cli is nil");
  if (auto err = cli->JointNetwork(uuid)) {
    l.Error("hub cli join network error:", err.Message());
    std::lock_guard lk(mu);
    settleLocked();
    return err;
  }
  auto cur = cli->Current();
  if (!cur) {
    std::lock_guard lk(mu);
    settleLocked();
    return base::New("hub cli cur is nil");
  }
  std::string name = cli->GetName();
  std::vector<config::Network> list;
  std::string port;
  {
    std::lock_guard lk(mu);
    auto it = std::find_if(cfg.Networks.begin(), cfg.Networks.end(),
                           [&](const config::Network& n) { return n.NetworkID == uuid; });
    if (it != cfg.Networks.end()) {
      it->ClientName = name;
      it->LastTime = NowUnix();
      list = cfg.Networks;
    }
    networkID = uuid;
    IP = cur->Ip;
    status = entity::kJoined;
    StartTime = NowUnix();
    port = cfg.Port;
  }
  if (auto err = cli->UpdateEndpoint(HostOf(cur->Ip) + ":" + port)) return err;
  return list;
}

base::Result<std::vector<config::Network>> Helper::JoinNetwork(const std::string& uuid) {
  std::lock_guard op(opMu);
  return joinNetworkLocked(uuid);
}

// Holds opMu across resolving and joining, so no other join or close runs between them. A saved
// network only has LastTime refreshed; otherwise an entry with the client's name and area name is
// appended.
base::Result<std::vector<config::Network>> Helper::JoinNetworkByToken(const std::string& code) {
  std::lock_guard op(opMu);
  {
    std::lock_guard lk(mu);
    status = entity::kJoining;
  }
  if (!cli) return base::New("hub cli is nil");
  auto net = cli->GetNetworkByIdentifier(code);
  if (!net.ok()) {
    l.Error("hub cli join network error:", net.error().Message());
    std::lock_guard lk(mu);
    settleLocked();
    return net.error();
  }
  const auto& [uuid, areaName] = *net;
  auto joined = joinNetworkLocked(uuid);
  if (!joined.ok()) {
    l.Error("hub cli join network error:", joined.error().Message());
    return joined.error();
  }
  std::string name = cli->GetName();
  std::lock_guard lk(mu);
  int64_t now = NowUnix();
  for (auto& n : cfg.Networks) {
    if (n.NetworkID == uuid) {
      n.LastTime = now;
      return cfg.Networks;
    }
  }
  cfg.Networks.push_back({uuid, name, areaName, now});
  return cfg.Networks;
}

// Closes the network recorded at the start; on failure the state is rebuilt from the client, on
// success cleared to idle with StartTime kept.
base::Error Helper::Close() {
  std::lock_guard op(opMu);
  std::string id;
  {
    std::lock_guard lk(mu);
    status = entity::kClosing;
    id = networkID;
  }
  if (!cli) return base::New("hub cli is nil");
  if (auto err = cli->CloseNetwork(id)) {
    std::lock_guard lk(mu);
    settleLocked();
    return err;
  }
  std::lock_guard lk(mu);
  networkID.clear();
  IP.clear();
  status = entity::kIdle;
  return {};
}

// Needs a joined network id. The own row uses the overlay host, a "(本机)" suffix and empty mode and
// status. Peer rows count as connected only for p2p or relay, and an unknown mode gives "".
base::Result<std::vector<entity::ClientInfo>> Helper::GetClientList(base::Context ctx) {
  std::string ip, clientName;
  {
    std::lock_guard lk(mu);
    if (networkID.empty()) return base::New("networkId is empty");
    ip = IP;
    clientName = cfg.ClientName;
  }
  auto cur = cli ? cli->Current() : std::nullopt;
  if (!cur) return base::New("hub cli cur is nil");
  std::vector<entity::ClientInfo> rows;
  rows.push_back({"linux", HostOf(ip), "", clientName + "(本机)", 0, ""});

  // Pings are bounded to one second within ctx; peers that give no answer keep rtt 0.
  auto [pctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
  cli->PingAll(pctx);
  auto pings = cli->GetPingMap();
  for (const auto& [key, m] : cur->LocalPeers) {
    entity::ClientInfo row;
    auto mode = cli->GetPeerStatus(m.p2p_id());
    row.Mode = mode.ok() ? *mode : "";
    row.Status = (row.Mode == "p2p" || row.Mode == "relay") ? "已连接" : "未连接";
    auto it = pings.find(m.p2p_id());
    if (it != pings.end())
      row.Rtt = std::chrono::duration_cast<std::chrono::milliseconds>(it->second).count();
    row.OsName = m.os();
    row.IP = m.ip();
    row.Name = m.name();
    rows.push_back(std::move(row));
  }
  cancel();
  // The own row is sorted in by address with the peers, so it need not stay first.
  SortByIP(rows);
  return rows;
}

// Members outside the local peer set, each marked frozen with rtt 0; empty when no network is
// current.
std::vector<entity::ClientInfo> Helper::GetFrozenPeers() {
  std::vector<entity::ClientInfo> rows;
  auto cur = cli ? cli->Current() : std::nullopt;
  if (!cur) return rows;
  for (const auto& [key, m] : cur->OtherMembers)
    rows.push_back({m.os(), m.ip(), "frozen", m.name(), 0, "已冻结"});
  SortByIP(rows);
  return rows;
}

}  // namespace internal::repo::saas
