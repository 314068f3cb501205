#include "hubcli/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "hubcli/daemon_factory.h"
#include "hubcli/logger.h"
#include "hubcli/netinfo.h"
#include "hubcli/settings.h"

namespace hubcli {

namespace {

// The processor architecture in the control plane's (Go's) naming.
constexpr const char* kArch =
#if defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "arm";
#elif defined(__x86_64__)
    "amd64";
#elif defined(__i386__)
    "386";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

// One balancer that uses a ready connection for each call, and client-side
// health checking of the whole server (the empty service name). A server
// without the health service counts as serving.
constexpr const char* kServiceConfig =
    R"({"loadBalancingConfig":[{"round_robin":{}}],"healthCheckConfig":{"serviceName":""}})";

std::shared_ptr<grpc::Channel> Dial(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetServiceConfigJSON(kServiceConfig);
  // Connect back-off: 1 s, growing by gRPC's factor 1.6 with its 20 %
  // jitter, up to 120 s; an attempt may last only as long as the current
  // delay (gRPC floors the minimum at 100 ms).
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 120000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 0);
  // A keep-alive ping after 10 s without activity, also with no call open;
  // 20 s for its acknowledgement. gRPC would stop pinging an idle
  // connection after two pings without data; 0 keeps it pinging.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

const base::Error ErrNoKey = base::New("private key not initialized");

}  // namespace

const std::string& DefaultClientName() {
  static const std::string name = [] {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

DaemonCfg DefaultDaemonCfg() {
  DaemonCfg c;
  c.ProviderServers = {nexmesh2::config::DefaultProviderServer()};
  c.TUNName = TUNName();
  return c;
}

// --- options ---

ClientOption WithAddress(std::string address) {
  return [address = std::move(address)](Client& c) {
    c.address = address;
    return base::Error();
  };
}

ClientOption WithNodeID(std::string nodeId) {
  return [nodeId = std::move(nodeId)](Client& c) {
    c.nodeId = nodeId;
    return base::Error();
  };
}

ClientOption WithVersion(std::string version) {
  return [version = std::move(version)](Client& c) {
    c.version = version;
    return base::Error();
  };
}

ClientOption WithName(std::string name) {
  return [name = std::move(name)](Client& c) {
    c.Name = name;
    return base::Error();
  };
}

ClientOption WithPrivateKey(std::string text) {
  return [text = std::move(text)](Client& c) {
    bool held;
    {
      std::lock_guard lk(c.keyMu);
      held = c.privateKey != nullptr;
    }
    if (!held) {
      if (auto err = c.NewPrivateKey()) return err;
    }
    return c.UnmarshalTextPrivateKey(text);
  };
}

ClientOption WithDaemonCfg(DaemonCfg cfg) {
  return [cfg = std::move(cfg)](Client& c) {
    c.Config = cfg;
    return base::Error();
  };
}

ClientOption WithDaemonFactory(DaemonFactory factory) {
  return [factory = std::move(factory)](Client& c) {
    c.daemonFactory = factory;
    return base::Error();
  };
}

ClientOption WithClock(base::Clock& clock) {
  return [&clock](Client& c) {
    c.clock = &clock;
    return base::Error();
  };
}

ClientOption WithPublicIPLookup(PublicIPLookup lookup) {
  return [lookup = std::move(lookup)](Client& c) {
    c.publicIP = lookup;
    return base::Error();
  };
}

// --- construction ---

Client::Client() = default;

base::Result<std::unique_ptr<Client>> NewClient(std::vector<ClientOption> opts) {
  std::unique_ptr<Client> c(new Client());
  c->Config = DefaultDaemonCfg();
  c->Name = DefaultClientName();
  c->ping.t = Client::kPingPeriod;
  c->daemonFactory = DefaultDaemonFactory();
  c->publicIP = DefaultPublicIPLookup();
  for (auto& opt : opts) {
    if (auto err = opt(*c)) return err;
  }
  if (c->nodeId.empty()) return base::New("nodeId is required");
  auto boots = DefaultBootstraps();
  if (!boots.ok()) return boots.error();
  c->bootstraps = std::move(*boots);

  std::tie(c->ctx, c->cancel) = base::WithCancel(base::Context::Background());
  c->conn = Dial(c->address);
  c->md = {
      {"node_id-bin", c->nodeId},  {"arch-bin", kArch},
      {"os-bin", "linux"},         {"name-bin", c->Name},
      {"version-bin", c->version}, {"mac-bin", getMacForConn(c->address)},
  };
  c->peerCli = pv::NewPeerClient(c->conn);
  Client* self = c.get();
  c->streamMgr = std::make_unique<StreamManager>(
      *c->peerCli, c->ctx, [self] { return self->Metadata(); },
      [self](const pv::StreamResponse& r) { self->handleStreamResponse(r); },
      StreamManager::kSendInterval, *c->clock);
  c->connectivity = ChannelConnectivity(c->conn);
  c->monitorThread = std::thread([self] {
    MonitorHooks hooks;
    hooks.onReady = [self] {
      // Under the stream's life lock: a network left meanwhile cannot have
      // its stream started again after the leave stopped it.
      std::lock_guard life(self->streamLifeMu);
      std::optional<int64_t> id;
      {
        std::lock_guard lk(self->mu);
        if (self->Cur) id = self->Cur->id;
      }
      if (!id) return;
      self->streamMgr->SetNetworkID(*id);
      self->streamMgr->Start();
    };
    hooks.onNotReady = [self] { self->streamMgr->Stop(); };
    monitorConnection(self->ctx, *self->connectivity, *self->clock, hooks);
  });
  c->StartPingOffline();
  return c;
}

Client::~Client() {
  (void)Close();
  // A reconciliation that ran while Close was stopping the stream may have
  // started a ping after Close collected the tasks.
  std::lock_guard lk(tasksMu);
  for (auto& t : tasks) t.thread.join();
}

base::Error Client::Close() {
  std::lock_guard cl(closeMu);
  if (closed) return {};
  closed = true;
  std::optional<CurrentNetwork> cur;
  {
    std::lock_guard lk(mu);
    cur = std::move(Cur);
    Cur.reset();
    OldRoute.clear();
  }
  if (cur) {
    if (cur->Daemon) (void)cur->Daemon->Close();
    clientLogger().Info("network closed" + cur->Uid);
  }
  if (cancel) cancel();
  if (streamMgr) streamMgr->Stop();
  if (monitorThread.joinable()) monitorThread.join();
  if (pingTimer) pingTimer->Stop();
  std::vector<Task> pending;
  {
    std::lock_guard lk(tasksMu);
    pending.swap(tasks);
  }
  for (auto& t : pending) t.thread.join();
  // gRPC channels have no close of their own: the connection goes with the
  // last reference, when the client is destroyed. Calls made after Close
  // fail at once, since the client context has ended.
  if (conn) clientLogger().Info("conn closed");
  return {};
}

void Client::goTask(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(tasksMu);
  // Reap tasks that have ended, so the list stays as long as the work.
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
  tasks.push_back({std::thread([fn = std::move(fn), done] {
                     fn();
                     done->store(true);
                   }),
                   done});
}

// --- metadata, name, version ---

pv::CallOptions Client::callOptions() {
  pv::CallOptions o;
  o.timeout = kCallTimeout;
  std::lock_guard lk(mu);
  o.metadata = md;
  return o;
}

void Client::setMd(std::string key, std::string value) {
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  std::lock_guard lk(mu);
  md[key] = std::move(value);
}

pv::Metadata Client::Metadata() {
  std::lock_guard lk(mu);
  return md;
}

std::string Client::GetName() {
  std::lock_guard lk(mu);
  return Name;
}

std::string Client::GetVersion() {
  std::lock_guard lk(mu);
  return version;
}

base::Error Client::UpdateName(const std::string& name) {
  {
    std::lock_guard lk(mu);
    Name = name;
  }
  setMd("name-bin", name);
  pv::UpdateNameRequest req;
  req.set_name(name);
  auto r = peerCli->UpdateName(ctx, req, callOptions());
  return r.ok() ? base::Error() : r.error();
}

base::Error Client::UpdateVersion(const std::string& v) {
  {
    std::lock_guard lk(mu);
    version = v;
  }
  setMd("version-bin", v);
  pv::UpdateVersionRequest req;
  req.set_version(v);
  auto r = peerCli->UpdateVersion(ctx, req, callOptions());
  return r.ok() ? base::Error() : r.error();
}

// --- keys ---

base::Error Client::NewPrivateKey() {
  auto k = nexmesh2::config::NewPrivateKey();
  if (!k.ok()) return k.error();
  std::lock_guard lk(keyMu);
  privateKey = *k;
  return {};
}

base::Error Client::UnmarshalTextPrivateKey(std::string_view text) {
  std::lock_guard lk(keyMu);
  if (!privateKey) return ErrNoKey;
  return privateKey->UnmarshalText(text);
}

base::Result<std::string> Client::MarshalTextPrivateKey() {
  std::lock_guard lk(keyMu);
  if (!privateKey) return ErrNoKey;
  return privateKey->MarshalText();
}

base::Result<libp2p::core::PrivateKey> Client::PrivKey() {
  std::lock_guard lk(keyMu);
  if (!privateKey) return ErrNoKey;
  return privateKey->PrivKey();
}

// --- state ---

bool Client::GetGrpcStatus() { return conn->GetState(false) == GRPC_CHANNEL_READY; }

bool Client::GetStreamStatus() { return streamMgr->GetStreamStatus(); }

}  // namespace hubcli
