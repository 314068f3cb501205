/*
 * Runs a gRPC server for the peer service that keeps every table in Impl under one mutex, mu_.
 * Each RPC first goes through Enter, which records the call, applies any injected fault and
 * updates the caller's node record. The RPC then reads or changes the networks under mu_, and a
 * PersistAfter guard writes the state file once the lock is released. Stream registers an
 * OpenStream in streams_; each StreamRequest triggers Push, which builds a view for every stream
 * of that network under mu_ and writes the views after releasing it, while holding each stream's
 * writeMu. The Server methods wrap Impl for tests: they start and stop the server, set faults, and
 * wait on changed_ for calls or streams.
 */
#include "tools/devcontrol/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/health_check_service_interface.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

namespace tools::devcontrol {

namespace pv = peer::service::v1;

// Each entry must have uuid, id and prefix, and each route must have prefix and node_id; name,
// identifier, relays and routes default to empty. A missing key or a wrong type throws inside
// nlohmann and comes back as a single "networks:" error, so one bad entry fails the whole list.
base::Result<std::vector<NetworkConfig>> ParseNetworks(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    std::vector<NetworkConfig> out;
    for (const auto& n : j) {
      NetworkConfig s;
      s.uuid = n.at("uuid").get<std::string>();
      s.id = n.at("id").get<int64_t>();
      s.name = n.value("name", "");
      s.identifier = n.value("identifier", "");
      s.prefix = n.at("prefix").get<std::string>();
      s.relays = n.value("relays", std::vector<std::string>{});
      for (const auto& r : n.value("routes", nlohmann::json::array())) {
        s.routes.push_back({r.at("prefix").get<std::string>(), r.at("node_id").get<std::string>()});
      }
      out.push_back(std::move(s));
    }
    return out;
  } catch (const std::exception& e) {
    return base::Errorf("networks: {}", e.what());
  }
}

namespace {

// A node's place in one network. JoinNetwork assigns ip once and keeps it when the node rejoins.
struct Member {
  std::string nodeId;
  // Stored without the "/bits" suffix, which JoinNetwork appends in its answer.
  std::string ip;  // bare address
  std::string p2pId;
  std::string endpoint;
  // Set by JoinNetwork and UpdateStatus. BuildLocked lists a member under members only when it is
  // online, has a p2p id and is not frozen.
  bool online = false;
  // Frozen by the operator: listed among the other members of every
  // member's stream, and its routes are not served.
  bool frozen = false;
};

// Details of one node id, taken from call metadata or the update methods. peerId 0 means the node
// has no number yet. The comparison lets Enter tell whether a call changed anything.
struct Node {
  int64_t peerId = 0;
  std::string name, version, os, arch, mac;
  bool operator==(const Node&) const = default;
};

// base and bits come from cfg.prefix. bits 0 marks a prefix that did not parse, and JoinNetwork
// refuses such a network. nextHost is the host offset of the next address to hand out; it starts
// at 1 to skip the network address.
struct Network {
  NetworkConfig cfg;
  uint32_t base = 0;  // network address, host order
  int bits = 0;
  uint32_t nextHost = 1;
  std::map<std::string, Member> members;  // by node id
};

// Lives on the Stream handler's stack, and its address stays in streams_ only while that handler
// runs. networkId is 0 until the first request arrives and follows each later request.
struct OpenStream {
  std::string nodeId;
  int64_t networkId = 0;
  grpc::ServerContext* ctx = nullptr;
  grpc::ServerReaderWriter<pv::StreamResponse, pv::StreamRequest>* rw = nullptr;
  std::mutex writeMu;  // one writer at a time on a server stream
};

base::Result<std::pair<uint32_t, int>> ParsePrefix(const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return base::Errorf("bad prefix {}", cidr);
  in_addr a{};
  if (inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a) != 1)
    return base::Errorf("bad prefix {}", cidr);
  int bits = std::stoi(cidr.substr(slash + 1));
  if (bits < 1 || bits > 30) return base::Errorf("bad prefix length in {}", cidr);
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return std::pair{ntohl(a.s_addr) & mask, bits};
}

// Writes the same keys ParseNetworks reads, so StateLocked output parses back through it.
nlohmann::json NetworkJson(const NetworkConfig& c) {
  nlohmann::json routes = nlohmann::json::array();
  for (const auto& r : c.routes) routes.push_back({{"prefix", r.prefix}, {"node_id", r.node_id}});
  return {
      {"uuid", c.uuid},     {"id", c.id},         {"name", c.name},  {"identifier", c.identifier},
      {"prefix", c.prefix}, {"relays", c.relays}, {"routes", routes}};
}

// Writes text to path through a temporary file beside it, flushed to disk
// before it takes the old file's place.
base::Error WriteAtomic(const std::string& path, const std::string& text) {
  // The temporary file sits beside path so that rename stays within one filesystem. O_TRUNC
  // discards anything left from an earlier failed write, and mode 0600 makes the file readable by
  // the owner only.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", tmp, std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done; EINTR is retried rather
  // than treated as a failure.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Errorf("write {}: {}", tmp, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // Both fsync and close are attempted even when fsync fails, so the descriptor is always closed;
  // the fsync error is the one reported.
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced != 0 || closed != 0) {
    ::unlink(tmp.c_str());
    return base::Errorf("sync {}: {}", tmp, std::strerror(synced != 0 ? synced : closed));
  }
  // rename replaces path in one step, so a reader sees either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename {} to {}: {}", tmp, path, std::strerror(e));
  }
  return {};
}

std::string Ipv4(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

class Server::Impl final : public pv::Peer::Service {
 public:
  // A network whose prefix does not parse is still kept, with bits 0, so lookups find it but
  // JoinNetwork refuses it.
  explicit Impl(std::vector<NetworkConfig> configs) {
    for (auto& s : configs) {
      Network n;
      auto p = ParsePrefix(s.prefix);
      if (p.ok()) std::tie(n.base, n.bits) = *p;
      n.cfg = std::move(s);
      networks_.push_back(std::move(n));
    }
  }

  // --- bookkeeping shared with Server ---
  mutable std::mutex mu_;
  // Notified after calls are recorded and after streams open or close; WaitForCalls and
  // WaitForOpenStreams wait on it with mu_ held.
  mutable std::condition_variable changed_;
  std::vector<Network> networks_;
  std::map<std::string, Node> nodes_;
  std::vector<CallRecord> calls_;
  std::map<std::string, Fault> faults_;
  // Pointers to OpenStream objects on handler stacks. A pointer may be used only while mu_ is held
  // and it is still in the set, or while its writeMu is held.
  std::set<OpenStream*> streams_;
  std::function<void(const std::string&)> log_;
  // Called with mu_ held inside JoinNetwork, so it must not call Server methods that take mu_:
  // std::mutex is not recursive.
  std::function<void(pv::JoinNetworkResponse*)> joinRewrite_;
  // JoinNetwork and Login consume log record ids; Enter and Login consume peer ids. LoadLocked
  // only ever raises both counters.
  int64_t nextLogRecord_ = 1;
  int64_t nextPeerId_ = 1;
  bool shutdown_ = false;

  // The state file (none: memory only). Each change takes a version under
  // mu_; the file is written under saveMu_, outside mu_, and an older
  // version never overwrites a newer one.
  std::string statePath_;
  uint64_t stateVersion_ = 0;
  std::mutex saveMu_;
  uint64_t savedVersion_ = 0;

  // The caller holds mu_. Each network is its NetworkJson plus next_host and members; nodes and
  // the two counters follow. LoadLocked reads back exactly this shape.
  nlohmann::json StateLocked() const {
    nlohmann::json nets = nlohmann::json::array();
    for (const auto& n : networks_) {
      nlohmann::json j = NetworkJson(n.cfg);
      j["next_host"] = n.nextHost;
      nlohmann::json members = nlohmann::json::array();
      for (const auto& [id, m] : n.members) {
        members.push_back({{"node_id", id},
                           {"ip", m.ip},
                           {"p2p_id", m.p2pId},
                           {"endpoint", m.endpoint},
                           {"online", m.online},
                           {"frozen", m.frozen}});
      }
      j["members"] = std::move(members);
      nets.push_back(std::move(j));
    }
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto& [id, n] : nodes_) {
      nodes.push_back({{"node_id", id},
                       {"peer_id", n.peerId},
                       {"name", n.name},
                       {"version", n.version},
                       {"os", n.os},
                       {"arch", n.arch},
                       {"mac", n.mac}});
    }
    return {{"networks", std::move(nets)},
            {"nodes", std::move(nodes)},
            {"next_log_record", nextLogRecord_},
            {"next_peer_id", nextPeerId_}};
  }

  // Loads a state file's text; the given networks (when any) keep their
  // definitions and take the stored members of the same uuid and prefix.
  base::Error LoadLocked(const std::string& text) {
    try {
      const auto j = nlohmann::json::parse(text);
      // The stored networks are dumped and parsed again so the same required-key rules apply.
      // ParseNetworks keeps their order, so (*cfgs)[i] matches stored[i].
      auto cfgs = ParseNetworks(j.at("networks").dump());
      if (!cfgs.ok()) return cfgs.error();
      // Computed once, before stored networks are appended, so adopting one stored network does
      // not cause later ones to be skipped.
      const bool given = !networks_.empty();
      const auto& stored = j.at("networks");
      for (size_t i = 0; i < cfgs->size(); ++i) {
        NetworkConfig& c = (*cfgs)[i];
        Network* n = FindLocked(c.uuid);
        if (!n) {
          if (given) continue;  // no longer offered
          Network fresh;
          if (auto p = ParsePrefix(c.prefix); p.ok()) std::tie(fresh.base, fresh.bits) = *p;
          fresh.cfg = c;
          networks_.push_back(std::move(fresh));
          // With no networks given, a stored network is adopted whole, definition included.
          n = &networks_.back();
        }
        if (n->cfg.prefix != c.prefix) continue;  // its addresses no longer fit
        // Never below 1, so a stored 0 cannot hand out the network address.
        n->nextHost = std::max<uint32_t>(1, stored[i].value("next_host", 1u));
        for (const auto& m : stored[i].value("members", nlohmann::json::array())) {
          Member mem;
          mem.nodeId = m.at("node_id").get<std::string>();
          mem.ip = m.value("ip", "");
          mem.p2pId = m.value("p2p_id", "");
          mem.endpoint = m.value("endpoint", "");
          mem.online = m.value("online", false);
          mem.frozen = m.value("frozen", false);
          // The next address is past every address handed out, whatever
          // the file says.
          if (in_addr a{}; inet_pton(AF_INET, mem.ip.c_str(), &a) == 1 && n->bits > 0) {
            const uint32_t host = ntohl(a.s_addr) - n->base;
            if (host < (uint32_t(1) << (32 - n->bits)))
              n->nextHost = std::max(n->nextHost, host + 1);
          }
          // A node id that appears twice in the list keeps the later entry.
          n->members[mem.nodeId] = std::move(mem);
        }
      }
      for (const auto& e : j.value("nodes", nlohmann::json::array())) {
        // Creates the node entry if needed; each field is overwritten, and a missing field becomes
        // empty or 0.
        Node& node = nodes_[e.at("node_id").get<std::string>()];
        node.peerId = e.value("peer_id", int64_t{0});
        node.name = e.value("name", "");
        node.version = e.value("version", "");
        node.os = e.value("os", "");
        node.arch = e.value("arch", "");
        node.mac = e.value("mac", "");
      }
      // Taking the maximum keeps ids issued before the load from being issued again.
      nextLogRecord_ = std::max<int64_t>(nextLogRecord_, j.value("next_log_record", int64_t{1}));
      nextPeerId_ = std::max<int64_t>(nextPeerId_, j.value("next_peer_id", int64_t{1}));
    } catch (const std::exception& e) {
      return base::Errorf("{}", e.what());
    }
    return {};
  }

  // Declared before a method's lock: writes the state once the lock is
  // released, so no file I/O runs under mu_.
  struct PersistAfter {
    // Destroyed after the method's lock_guard, because it is declared first. It runs on error
    // returns too, such as NOT_FOUND, and then writes unchanged state.
    Impl& impl;
    ~PersistAfter() { (void)impl.Persist(); }
  };

  // Writes the state after a change (nothing without a state file).
  base::Error Persist() {
    // Must be called without mu_ held, because it takes mu_ itself. The text and version are taken
    // together under mu_; the write happens under saveMu_. For example, if version 6 is written
    // before version 5 gets saveMu_, then 5 <= 6 and 5 is skipped.
    std::string text;
    uint64_t version = 0;
    {
      std::lock_guard lk(mu_);
      if (statePath_.empty()) return {};
      text = StateLocked().dump(2) + "\n";
      version = ++stateVersion_;
    }
    std::lock_guard wl(saveMu_);
    if (version <= savedVersion_) return {};  // a newer state is already written
    std::string path;
    {
      // The path is read again because UseStateFile clears it when its first write fails.
      std::lock_guard lk(mu_);
      path = statePath_;
    }
    if (auto err = WriteAtomic(path, text)) {
      Log("state not saved: " + err.Message());
      return err;
    }
    savedVersion_ = version;
    return {};
  }

  // The callback is copied under mu_ and called with no lock held, so it may call back into
  // Server.
  void Log(const std::string& line) {
    std::function<void(const std::string&)> log;
    {
      std::lock_guard lk(mu_);
      log = log_;
    }
    if (log) log(line);
  }

  // Records the call, applies any fault, and returns the caller's node id.
  grpc::Status Enter(grpc::ServerContext* ctx, const std::string& method,
                     const google::protobuf::Message* req, std::string* nodeId) {
    // Keys starting with "grpc-" are dropped, as is user-agent; a repeated key keeps its last
    // value. The deadline is the time left in milliseconds and is negative if it has already
    // passed.
    CallRecord rec;
    rec.method = method;
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      if (key.rfind("grpc-", 0) == 0 || key == "user-agent") continue;
      rec.metadata[key] = std::string(v.data(), v.size());
    }
    rec.request = req ? req->ShortDebugString() : "";
    rec.at = std::chrono::steady_clock::now();
    if (auto d = ctx->deadline(); d != std::chrono::system_clock::time_point::max()) {
      rec.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
          d - std::chrono::system_clock::now());
    }
    *nodeId = rec.metadata.count("node_id-bin") ? rec.metadata["node_id-bin"] : "";
    Fault f;
    bool nodeChanged = false;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(rec);
      // The fault is copied under mu_, so changing it with SetFault during the delay does not
      // affect this call.
      if (auto it = faults_.find(method); it != faults_.end()) f = it->second;
      // Keep what every caller says about itself.
      if (!nodeId->empty()) {
        Node& n = nodes_[*nodeId];
        const Node was = n;
        // A node gets its number the first time it is seen.
        if (n.peerId == 0) n.peerId = nextPeerId_++;
        auto md = [&](const char* k, std::string& into) {
          if (auto it = rec.metadata.find(k); it != rec.metadata.end()) into = it->second;
        };
        md("name-bin", n.name);
        md("version-bin", n.version);
        md("os-bin", n.os);
        md("arch-bin", n.arch);
        md("mac-bin", n.mac);
        // Only a real change persists, so repeating the same metadata does not rewrite the file.
        nodeChanged = !(n == was);
      }
    }
    // The node record is saved before the delay and the fault, so it is kept even when the call
    // then fails.
    if (nodeChanged) (void)Persist();
    changed_.notify_all();
    Log(fmt::format("{} node={} {}", method, *nodeId, rec.request));
    // Sleeps in 10 ms steps and stops early if the client cancels. A fault with code OK only slows
    // the call down.
    if (f.delay.count() > 0) {
      auto until = std::chrono::steady_clock::now() + f.delay;
      while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Every handler returns at once on a non-OK status, so an injected fault changes no tables.
    if (f.code != grpc::StatusCode::OK) return grpc::Status(f.code, f.message);
    return grpc::Status::OK;
  }

  // The caller holds mu_. The first match wins. The pointer stays valid until networks_ grows,
  // which only LoadLocked does.
  Network* FindLocked(const std::string& uuid) {
    for (auto& n : networks_) {
      if (n.cfg.uuid == uuid) return &n;
    }
    return nullptr;
  }
  Network* FindLocked(int64_t id) {
    for (auto& n : networks_) {
      if (n.cfg.id == id) return &n;
    }
    return nullptr;
  }

  // The view for forNode, leaving forNode itself out. nodes_[id] inserts an empty Node for a
  // member that has no record yet. For example, an online member without a p2p id goes to
  // other_members with status "online"; a frozen one shows "frozen" whatever its online state.
  pv::StreamResponse BuildLocked(const Network& n, const std::string& forNode) {
    pv::StreamResponse r;
    r.set_code(0);
    for (const auto& [id, m] : n.members) {
      if (id == forNode) continue;
      const Node& node = nodes_[id];
      auto fill = [&](auto* out) {
        out->set_p2p_id(m.p2pId);
        out->set_ip(m.ip);
        out->set_name(node.name);
        out->set_version(node.version);
        out->set_arch(node.arch);
        out->set_os(node.os);
        out->set_node_id(id);
      };
      if (m.online && !m.p2pId.empty() && !m.frozen) {
        auto& om = (*r.mutable_members())[id];
        fill(&om);
        om.set_endpoint(m.endpoint);
      } else {
        auto& ot = (*r.mutable_other_members())[id];
        fill(&ot);
        ot.set_status(m.frozen ? "frozen" : m.online ? "online" : "offline");
      }
    }
    // A route is served only when its gateway is a member of this network, is not the receiver,
    // and is online and not frozen. The gateway is the member's overlay ip, and a repeated route
    // prefix keeps the later route.
    for (const auto& rt : n.cfg.routes) {
      auto it = n.members.find(rt.node_id);
      if (it == n.members.end() || it->first == forNode || !it->second.online || it->second.frozen)
        continue;
      auto& ri = (*r.mutable_routes())[rt.prefix];
      ri.set_gateway(it->second.ip);
      ri.set_p2p_id(it->second.p2pId);
    }
    for (const auto& relay : n.cfg.relays) r.add_relays(relay);
    return r;
  }

  // --- the nine node-facing methods ---
  grpc::Status JoinNetwork(grpc::ServerContext* ctx, const pv::JoinNetworkRequest* req,
                           pv::JoinNetworkResponse* resp) override {
    // JoinNetwork does not call Push: open streams see a new member only on the next StreamRequest
    // of that network.
    std::string node;
    if (auto st = Enter(ctx, "JoinNetwork", req, &node); !st.ok()) return st;
    PersistAfter save(*this);
    std::lock_guard lk(mu_);
    Network* n = FindLocked(req->uuid());
    if (!n) return grpc::Status(grpc::StatusCode::NOT_FOUND, "network not found");
    if (n->bits == 0)
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "network has no valid prefix");
    Member& m = n->members[node];
    m.nodeId = node;
    // Only the first join allocates an address; a rejoin keeps the old one.
    if (m.ip.empty()) {
      // Host offsets run from 1 to 2^(32-bits)-2. For example, /24 gives 254, so when nextHost
      // reaches 255 the network is full; /30 gives 2.
      uint32_t hosts = (uint32_t(1) << (32 - n->bits)) - 2;
      if (n->nextHost > hosts)
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "network is full");
      m.ip = Ipv4(n->base + n->nextHost++);
    }
    m.online = true;
    resp->set_ip(fmt::format("{}/{}", m.ip, n->bits));
    resp->set_network_id(n->cfg.id);
    resp->set_status("online");
    resp->set_name(n->cfg.name);
    // Every join consumes a log record id, rejoins included.
    resp->set_log_record_id(nextLogRecord_++);
    for (const auto& r : n->cfg.relays) resp->add_relays(r);
    // Runs with mu_ held, on the fully filled answer.
    if (joinRewrite_) joinRewrite_(resp);
    return grpc::Status::OK;
  }

  grpc::Status UpdateMemberP2PID(grpc::ServerContext* ctx, const pv::UpdateMemberP2PIDRequest* req,
                                 pv::UpdateMemberP2PIDResponse*) override {
    std::string node;
    if (auto st = Enter(ctx, "UpdateMemberP2PID", req, &node); !st.ok()) return st;
    PersistAfter save(*this);
    std::lock_guard lk(mu_);
    Network* n = FindLocked(req->network_id());
    // The caller must already have joined this network, found by its number; no member is created
    // here, and nothing is pushed.
    if (!n || !n->members.count(node))
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "member not found");
    n->members[node].p2pId = req->p2p_id();
    return grpc::Status::OK;
  }

  grpc::Status UpdateMemberEndpoint(grpc::ServerContext* ctx,
                                    const pv::UpdateMemberEndpointRequest* req,
                                    pv::UpdateMemberEndpointResponse*) override {
    std::string node;
    if (auto st = Enter(ctx, "UpdateMemberEndpoint", req, &node); !st.ok()) return st;
    PersistAfter save(*this);
    std::lock_guard lk(mu_);
    Network* n = FindLocked(req->network_id());
    if (!n || !n->members.count(node))
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "member not found");
    n->members[node].endpoint = req->endpoint();
    return grpc::Status::OK;
  }

  grpc::Status UpdateStatus(grpc::ServerContext* ctx, const pv::UpdateStatusRequest* req,
                            pv::UpdateStatusResponse*) override {
    std::string node;
    if (auto st = Enter(ctx, "UpdateStatus", req, &node); !st.ok()) return st;
    PersistAfter save(*this);
    std::lock_guard lk(mu_);
    Network* n = FindLocked(req->uuid());
    if (!n) return grpc::Status(grpc::StatusCode::NOT_FOUND, "network not found");
    if (auto it = n->members.find(node); it != n->members.end()) {
      // Any status other than ONLINE marks the member offline. A caller that is not a member still
      // gets OK.
      it->second.online = req->status() == pv::PEER_STATUS_ONLINE;
    }
    return grpc::Status::OK;
  }

  grpc::Status UpdateName(grpc::ServerContext* ctx, const pv::UpdateNameRequest* req,
                          pv::UpdateNameResponse*) override {
    std::string node;
    if (auto st = Enter(ctx, "UpdateName", req, &node); !st.ok()) return st;
    PersistAfter save(*this);
    std::lock_guard lk(mu_);
    nodes_[node].name = req->name();
    return grpc::Status::OK;
  }

  grpc::Status UpdateVersion(grpc::ServerContext* ctx, const pv::UpdateVersionRequest* req,
                             pv::UpdateVersionResponse*) override {
    std::string node;
    if (auto st = Enter(ctx, "UpdateVersion", req, &node); !st.ok()) return st;
    PersistAfter save(*this);
    std::lock_guard lk(mu_);
    nodes_[node].version = req->version();
    return grpc::Status::OK;
  }

  // A network with an empty identifier never matches, even when the request's identifier is empty.
  grpc::Status GetNetworkByIdentifier(grpc::ServerContext* ctx,
                                      const pv::GetNetworkByIdentifierRequest* req,
                                      pv::GetNetworkByIdentifierResponse* resp) override {
    std::string node;
    if (auto st = Enter(ctx, "GetNetworkByIdentifier", req, &node); !st.ok()) return st;
    std::lock_guard lk(mu_);
    for (const auto& n : networks_) {
      if (!n.cfg.identifier.empty() && n.cfg.identifier == req->identifier()) {
        resp->set_uuid(n.cfg.uuid);
        resp->set_name(n.cfg.name);
        return grpc::Status::OK;
      }
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "network not found");
  }

  // Status is always "active".
  void FillNetwork(const Network& n, pv::Network* out) {
    out->set_id(n.cfg.id);
    out->set_identifier(n.cfg.identifier);
    out->set_name(n.cfg.name);
    out->set_status("active");
  }

  grpc::Status GetNetworkByUUID(grpc::ServerContext* ctx, const pv::GetNetworkByUUIDRequest* req,
                                pv::GetNetworkByUUIDResponse* resp) override {
    std::string node;
    if (auto st = Enter(ctx, "GetNetworkByUUID", req, &node); !st.ok()) return st;
    std::lock_guard lk(mu_);
    if (Network* n = FindLocked(req->uuid())) FillNetwork(*n, resp->mutable_network());
    return grpc::Status::OK;  // an unknown uuid answers without a network
  }

  // Calls Enter with no request, so the recorded Stream call has empty request text. The shutdown
  // check and the insert share one hold of mu_, so a stream either sees shutdown_ or is in
  // streams_ before EndStreams cancels the set.
  grpc::Status Stream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<pv::StreamResponse, pv::StreamRequest>* rw) override {
    std::string node;
    if (auto st = Enter(ctx, "Stream", nullptr, &node); !st.ok()) return st;
    OpenStream self;
    self.nodeId = node;
    self.ctx = ctx;
    self.rw = rw;
    {
      std::lock_guard lk(mu_);
      if (shutdown_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down");
      streams_.insert(&self);
    }
    // Wakes WaitForOpenStreams.
    changed_.notify_all();
    pv::StreamRequest req;
    // Read returns false once the client half-closes or the call is cancelled.
    while (rw->Read(&req)) {
      std::string ignored;
      {
        // A request is recorded like a call, under its own name.
        CallRecord rec;
        rec.method = "StreamRequest";
        rec.request = req.ShortDebugString();
        rec.at = std::chrono::steady_clock::now();
        // Faults do not apply to requests on the stream; the node id is added so the record can be
        // filtered like the other calls.
        rec.metadata["node_id-bin"] = node;
        std::lock_guard lk(mu_);
        calls_.push_back(std::move(rec));
        // Set under mu_ because Push reads networkId under mu_.
        self.networkId = req.network_id();
      }
      changed_.notify_all();
      Log(fmt::format("StreamRequest node={} {}", node, req.ShortDebugString()));
      // Pushes to every open stream of that network, including this one.
      Push(req.network_id());
    }
    {
      std::lock_guard lk(mu_);
      // Once self is erased, no new Push can pick it. Locking writeMu then waits for any write
      // already under way before self leaves scope.
      streams_.erase(&self);
    }
    // Wait out a push that took this stream's write lock before the erase.
    std::lock_guard wl(self.writeMu);
    changed_.notify_all();
    Log(fmt::format("stream closed node={}", node));
    // IsCancelled is true after EndStreams' TryCancel or a cancel by the client.
    return ctx->IsCancelled() ? grpc::Status(grpc::StatusCode::CANCELLED, "stream ended by server")
                              : grpc::Status::OK;
  }

  // --- methods the node never calls ---
  grpc::Status Login(grpc::ServerContext* ctx, const pv::LoginRequest* req,
                     pv::LoginResponse* resp) override {
    std::string node;
    if (auto st = Enter(ctx, "Login", req, &node); !st.ok()) return st;
    PersistAfter save(*this);
    std::lock_guard lk(mu_);
    // Uses the node id from the request rather than from metadata; the same holds for
    // GetNodeNetworks, UpdateNodeName and UpdateNodeVersion.
    Node& n = nodes_[req->node_id()];
    if (n.peerId == 0) n.peerId = nextPeerId_++;
    resp->set_peer_id(n.peerId);
    resp->set_log_record_id(nextLogRecord_++);
    return grpc::Status::OK;
  }

  grpc::Status GetNetworks(grpc::ServerContext* ctx, const pv::GetNetworksRequest* req,
                           pv::GetNetworksResponse* resp) override {
    std::string node;
    if (auto st = Enter(ctx, "GetNetworks", req, &node); !st.ok()) return st;
    std::lock_guard lk(mu_);
    for (const auto& n : networks_) FillNetwork(n, resp->add_networks());
    return grpc::Status::OK;
  }

  grpc::Status GetNodeNetworks(grpc::ServerContext* ctx, const pv::GetNodeNetworksRequest* req,
                               pv::GetNodeNetworksResponse* resp) override {
    std::string node;
    if (auto st = Enter(ctx, "GetNodeNetworks", req, &node); !st.ok()) return st;
    std::lock_guard lk(mu_);
    for (const auto& n : networks_) {
      if (n.members.count(req->node_id())) FillNetwork(n, resp->add_networks());
    }
    return grpc::Status::OK;
  }

  // Finds the node by peer_id. The ip, p2p id and status are filled only when that node is a
  // member of the requested network.
  grpc::Status Get(grpc::ServerContext* ctx, const pv::GetRequest* req,
                   pv::GetResponse* resp) override {
    std::string node;
    if (auto st = Enter(ctx, "Get", req, &node); !st.ok()) return st;
    std::lock_guard lk(mu_);
    for (const auto& [id, n] : nodes_) {
      if (n.peerId != req->peer_id()) continue;
      resp->set_id(n.peerId);
      resp->set_peer_id(n.peerId);
      resp->set_node_id(id);
      resp->set_name(n.name);
      resp->set_version(n.version);
      resp->set_os(n.os);
      resp->set_arch(n.arch);
      resp->set_network_id(req->network_id());
      if (Network* net = FindLocked(req->network_id())) {
        if (auto it = net->members.find(id); it != net->members.end()) {
          resp->set_ip(it->second.ip);
          resp->set_p2p_id(it->second.p2pId);
          resp->set_status(it->second.online ? "online" : "offline");
        }
      }
      return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "peer not found");
  }

  grpc::Status UpdateNodeName(grpc::ServerContext* ctx, const pv::UpdateNodeNameRequest* req,
                              pv::UpdateNodeNameResponse*) override {
    std::string node;
    if (auto st = Enter(ctx, "UpdateNodeName", req, &node); !st.ok()) return st;
    PersistAfter save(*this);
    std::lock_guard lk(mu_);
    nodes_[req->node_id()].name = req->name();
    return grpc::Status::OK;
  }

  grpc::Status UpdateNodeVersion(grpc::ServerContext* ctx, const pv::UpdateNodeVersionRequest* req,
                                 pv::UpdateNodeVersionResponse*) override {
    std::string node;
    if (auto st = Enter(ctx, "UpdateNodeVersion", req, &node); !st.ok()) return st;
    PersistAfter save(*this);
    std::lock_guard lk(mu_);
    nodes_[req->node_id()].version = req->version();
    return grpc::Status::OK;
  }

  // Recorded and answered empty.
#define DEVCONTROL_EMPTY(M)                                                                        \
  grpc::Status M(grpc::ServerContext* ctx, const pv::M##Request* req, pv::M##Response*) override { \
    std::string node;                                                                              \
    return Enter(ctx, #M, req, &node);                                                             \
  }
  // Each of these answers with Enter's status: the injected fault when there is one, otherwise OK
  // with an empty response.
  DEVCONTROL_EMPTY(Logout)
  DEVCONTROL_EMPTY(GetLoginRecord)
  DEVCONTROL_EMPTY(JoinNodeNetwork)
  DEVCONTROL_EMPTY(UpdateNodeMemberP2PID)
  DEVCONTROL_EMPTY(GetOnlineRoutesMember)
  DEVCONTROL_EMPTY(UpdateNodeStatus)
  DEVCONTROL_EMPTY(Heartbeat)
#undef DEVCONTROL_EMPTY

  // Sends the current view of a network to each of its open streams.
  void Push(int64_t networkId) {
    // Responses are built and write locks are taken under mu_; the writes happen after mu_ is
    // released. The locks are released when the function returns, after every write. An unknown
    // network id gets a code 1 response with "network not found".
    std::vector<std::pair<OpenStream*, pv::StreamResponse>> out;
    std::vector<std::unique_lock<std::mutex>> locks;
    {
      std::lock_guard lk(mu_);
      Network* n = FindLocked(networkId);
      for (OpenStream* s : streams_) {
        if (s->networkId != networkId) continue;
        if (n) {
          out.emplace_back(s, BuildLocked(*n, s->nodeId));
        } else {
          pv::StreamResponse r;
          r.set_code(1);
          r.set_err_msg("network not found");
          out.emplace_back(s, std::move(r));
        }
        // Taken under mu_, so the stream cannot leave before we write.
        locks.emplace_back(s->writeMu);
      }
    }
    // Write's return value is ignored; a write on a closing stream simply fails.
    for (auto& [s, r] : out) s->rw->Write(r);
  }
};

Server::Server(std::vector<NetworkConfig> networks)
    : impl_(std::make_unique<Impl>(std::move(networks))) {}

// Stops serving if still running; the tables die with impl_.
Server::~Server() { Shutdown(); }

// A non-null server_ means the server is serving. Resetting shutdown_ lets Stream accept streams
// again.
base::Error Server::Start(const std::string& address) {
  if (server_) return base::Errorf("devcontrol: already serving");
  {
    // A server stopped by Shutdown may serve again, with its tables kept.
    std::lock_guard lk(impl_->mu_);
    impl_->shutdown_ = false;
  }
  // Enables the default health service for every server built after this call, so it must come
  // before BuildAndStart.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder b;
  // Nodes ping every 10 s, with or without calls open.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // BuildAndStart fills port_ with the bound port, or 0 when binding failed.
  b.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(impl_.get());
  server_ = b.BuildAndStart();
  if (!server_ || port_ == 0) return base::Errorf("devcontrol: cannot listen on {}", address);
  impl_->Log(fmt::format("listening on {}",
                         address.substr(0, address.rfind(':')) + ":" + std::to_string(port_)));
  return {};
}

// Sets the flag first so no new stream registers, then cancels the open streams so their handlers
// end. Shutdown with a 2 s deadline then cancels any calls still running, and Wait blocks until
// every handler has returned. Resetting server_ allows Start again.
void Server::Shutdown() {
  if (!server_) return;
  {
    std::lock_guard lk(impl_->mu_);
    impl_->shutdown_ = true;
  }
  EndStreams();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  server_.reset();
}

// Nothing is pushed: streams see the change on the next StreamRequest of each network. Persist
// runs after mu_ is released.
bool Server::Freeze(const std::string& nodeId, bool frozen) {
  bool found = false;
  {
    std::lock_guard lk(impl_->mu_);
    for (auto& n : impl_->networks_) {
      if (auto it = n.members.find(nodeId); it != n.members.end()) {
        it->second.frozen = frozen;
        found = true;
      }
    }
  }
  if (found) (void)impl_->Persist();
  return found;
}

// Reads the whole file. If the file cannot be opened but exists, the error carries errno from the
// failed open; a missing file just starts empty. statePath_ is set only after a successful load.
base::Error Server::UseStateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    std::lock_guard lk(impl_->mu_);
    if (auto err = impl_->LoadLocked(text.str())) return base::Wrap(err, "state file " + path);
  } else if (std::error_code ec; std::filesystem::exists(path, ec)) {
    return base::Errorf("state file {}: {}", path, std::strerror(errno));
  }
  {
    std::lock_guard lk(impl_->mu_);
    impl_->statePath_ = path;
  }
  // Written at once: a path that cannot be written shows now, and the file
  // holds the networks served from the start.
  if (auto err = impl_->Persist()) {
    std::lock_guard lk(impl_->mu_);
    impl_->statePath_.clear();
    return base::Wrap(err, "state file");
  }
  return {};
}

// Has no effect before Start or after Shutdown.
void Server::SetServing(bool serving) {
  if (server_ && server_->GetHealthCheckService())
    server_->GetHealthCheckService()->SetServingStatus(serving);
}

void Server::SetLog(std::function<void(const std::string&)> log) {
  std::lock_guard lk(impl_->mu_);
  impl_->log_ = std::move(log);
}

// Returns a copy, so the caller may keep it while calls go on.
std::vector<CallRecord> Server::Calls() const {
  std::lock_guard lk(impl_->mu_);
  return impl_->calls_;
}

std::vector<CallRecord> Server::Calls(const std::string& method) const {
  std::lock_guard lk(impl_->mu_);
  std::vector<CallRecord> out;
  for (const auto& c : impl_->calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

// Recounts on every wakeup of changed_ and returns false on timeout. Calls that failed with a
// fault count too, since Enter records a call before applying its fault.
bool Server::WaitForCalls(const std::string& method, size_t n,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu_);
  return impl_->changed_.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(
               std::count_if(impl_->calls_.begin(), impl_->calls_.end(),
                             [&](const CallRecord& c) { return c.method == method; })) >= n;
  });
}

// Replaces any earlier fault for the method and applies to calls that enter afterwards.
void Server::SetFault(const std::string& method, Fault f) {
  std::lock_guard lk(impl_->mu_);
  impl_->faults_[method] = std::move(f);
}

void Server::SetJoinRewrite(std::function<void(pv::JoinNetworkResponse*)> rewrite) {
  std::lock_guard lk(impl_->mu_);
  impl_->joinRewrite_ = std::move(rewrite);
}

void Server::ClearFaults() {
  std::lock_guard lk(impl_->mu_);
  impl_->faults_.clear();
}

// TryCancel makes each stream's Read return false, and its handler then returns CANCELLED.
void Server::EndStreams() {
  std::lock_guard lk(impl_->mu_);
  for (OpenStream* s : impl_->streams_) s->ctx->TryCancel();
}

size_t Server::OpenStreams() const {
  std::lock_guard lk(impl_->mu_);
  return impl_->streams_.size();
}

// Waits for exactly n, so it also serves to wait for streams to close.
bool Server::WaitForOpenStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu_);
  return impl_->changed_.wait_for(lk, timeout, [&] { return impl_->streams_.size() == n; });
}

}  // namespace tools::devcontrol
