// demo: the local demo network that `make run` starts.
//
//   demo [--nodes 2|3] [--unjoined N] [--verbose]
//
// --unjoined leaves the last N agents running but not joined, for the
// browser suite to join them through their web UI.
// As root, in network namespaces of its own: a hub with the development
// control plane, provider service, public-address endpoint, STUN server and
// update service, and two or three real agents (the `vadarediz` executable),
// one per namespace, that join one network by its identifier code through
// their local API. It prints each step as it happens, then the member table,
// a ping across the overlay, the addresses at which each node's web UI opens
// from this machine (forwarded from 127.0.0.1; the next free ports when
// 19091 and up are taken, said so) and, per node, the command that runs its
// `vadarediz list` from a terminal and where its logs are. It runs until Ctrl-C
// (or SIGTERM), then stops everything it started; the namespaces go with
// it, and with them every interface and route made inside. Nothing it
// starts has a route out of its namespaces.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/global/global.h"
#include "tools/netlab/netlab.h"

namespace {

using namespace std::chrono_literals;
using tools::netlab::Forwarder;
using tools::netlab::Lab;
using tools::netlab::Netns;
using tools::netlab::Process;
namespace fs = std::filesystem;

constexpr const char* kNetworkUUID = "3f6c1a52-8e0d-4b7a-9c21-5d4e6f708192";
// Nine characters: the web UI takes codes of that length only.
constexpr const char* kIdentifier = "DEMONET42";
constexpr const char* kOverlayPrefix = "10.66.0.0/24";
constexpr int kApiPort = 9091;
constexpr int kFirstForwardPort = 19091;
// Where the web UIs go when their own ports are taken (another demo runs).
constexpr int kLastForwardPort = 19190;

std::atomic<bool> stopping{false};
const auto started = std::chrono::steady_clock::now();

void Step(const std::string& text) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[%6.1fs] %s\n", s, text.c_str());
  std::fflush(stdout);
}

void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Waits for pred, giving up early when a stop was asked for.
template <typename F>
bool WaitFor(F pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!stopping) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

void Tail(Process* p, const std::string& who) {
  auto lines = p->Lines();
  size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
  for (size_t i = from; i < lines.size(); ++i) Say("    " + who + " | " + lines[i]);
}

struct Node {
  int index = 0;
  std::string name;
  fs::path dir;
  Process* agent = nullptr;
  std::unique_ptr<Forwarder> ui;
  std::string overlayIP;
};

// GET of the node's local API through its forwarder; the envelope's data.
std::optional<nlohmann::json> Api(const Node& n, const std::string& path) {
  httplib::Client c("127.0.0.1", n.ui->Port());
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(5, 0);
  auto r = c.Get(path);
  if (!r || r->status != 200) return std::nullopt;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Runs a command in ns to its end, printing its output indented.
int RunShown(Lab& lab, Netns& ns, std::vector<std::string> argv, const fs::path& cwd,
             std::chrono::milliseconds limit) {
  auto p = lab.Spawn(
      ns, std::move(argv), {}, [](const std::string& l) { Say("    " + l); }, cwd.string());
  if (!p.ok()) {
    Say("    " + p.error().Message());
    return -1;
  }
  auto until = std::chrono::steady_clock::now() + limit;
  while ((*p)->Running() && std::chrono::steady_clock::now() < until && !stopping)
    std::this_thread::sleep_for(50ms);
  return (*p)->Stop(1s);
}

class Demo {
 public:
  Demo(int nodes, int unjoined, bool verbose, fs::path bin)
      : want_(nodes), joined_(nodes - unjoined), verbose_(verbose), bin_(bin) {}

  // Everything up to the running demo; false when a step failed or a stop
  // came first.
  bool Up() {
    std::string tmpl = (fs::temp_directory_path() / "vadarediz-demo-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      Say("cannot make a temporary directory");
      return false;
    }
    dir_ = tmpl;
    linksBefore_ = HostLinks();

    Step("hub namespace: bridge br0 at " + Lab::HubAddr() + "/24, no route out");
    auto lab = Lab::New();
    if (!lab.ok()) return Fail(lab.error().Message());
    lab_ = std::move(*lab);
    const std::string hub = Lab::HubAddr();
    const std::string alt = "10.99.0.253";
    if (auto err = lab_->Hub().Must({"ip", "addr", "add", alt + "/24", "dev", "br0"}))
      return Fail(err.Message());

    nlohmann::json nets = nlohmann::json::array({{{"uuid", kNetworkUUID},
                                                  {"id", 1},
                                                  {"name", "demo"},
                                                  {"identifier", kIdentifier},
                                                  {"prefix", kOverlayPrefix},
                                                  {"relays", nlohmann::json::array()},
                                                  {"routes", nlohmann::json::array()}}});
    std::ofstream(dir_ / "networks.json") << nets.dump(2);
    Step(std::string("development control plane on ") + hub + ":9000 (network \"demo\", " +
         "identifier code " + kIdentifier + ", overlay " + kOverlayPrefix + ", members kept in " +
         (dir_ / "devcontrol-state.json").string() + ")");
    if (!Service({(bin_ / "tools/devcontrol/devcontrol").string(), "--listen", hub + ":9000",
                  "--networks", (dir_ / "networks.json").string(), "--state",
                  (dir_ / "devcontrol-state.json").string()},
                 "listening on", "devcontrol"))
      return false;
    Step("provider rendezvous service on http://" + hub + ":8700");
    if (!Service(
            {(bin_ / "tools/devprovider/devprovider").string(), "--listen", hub, "--port", "8700"},
            "\"port\"", "devprovider"))
      return false;
    Step("public-address endpoint on http://" + hub + ":8080/");
    if (!Service({(bin_ / "tools/devecho/devecho").string(), "--listen", hub + ":8080"},
                 "listening on", "devecho"))
      return false;
    Step("STUN server on " + hub + ":3478 (alternate " + alt + ":3479)");
    if (!Service({(bin_ / "tools/devstun/devstun").string(), "--primary", hub, "--alternate", alt,
                  "--port", "3478", "--alt-port", "3479"},
                 "listening on", "devstun"))
      return false;
    // The web UI asks for the newest release on every page; the one
    // announced is the running version, so no update is offered.
    const std::string version(internal::global::Version);
    updateCA_ = dir_ / "update-ca.pem";
    Step("update service on https://" + hub + ":" + std::to_string(tools::netlab::kDevUpdatePort) +
         " (release " + version + ", the running version)");
    if (!Service({(bin_ / "tools/devupdate/devupdate").string(), "--listen", hub, "--port",
                  std::to_string(tools::netlab::kDevUpdatePort), "--ca-file", updateCA_.string(),
                  "--version", version, "--release-file", (bin_ / "vadarediz").string()},
                 "serving", "devupdate"))
      return false;

    for (int i = 1; i <= want_; ++i) {
      if (stopping) return false;
      if (!StartNode()) return false;
    }

    std::vector<Node*> members;
    for (int i = 0; i < joined_; ++i) members.push_back(&nodes_[i]);
    for (auto* np : members) {
      auto& n = *np;
      Step(n.name + ": vadarediz join --token " + kIdentifier + " (through its local API)");
      int rc = RunShown(*lab_, lab_->Node(n.index),
                        {(bin_ / "vadarediz").string(), "join", "--token", kIdentifier, "--port",
                         std::to_string(kApiPort)},
                        n.dir, 60s);
      if (rc != 0) {
        Tail(n.agent, n.name);
        return Fail(n.name + ": join failed (exit " + std::to_string(rc) + ")");
      }
    }

    Step("waiting until every node lists all " + std::to_string(joined_) + " members");
    for (auto* np : members) {
      auto& n = *np;
      bool ok = WaitFor(
          [&] {
            auto list = Api(n, "/api/zarvex/client_list");
            if (!list || !list->contains("data") || !(*list)["data"].is_array()) return false;
            const auto& rows = (*list)["data"];
            if (static_cast<int>(rows.size()) < joined_) return false;
            for (const auto& r : rows) {
              if (r.value("mode", "x").empty()) n.overlayIP = r.value("ip", "");
            }
            return !n.overlayIP.empty();
          },
          90s);
      if (!ok) {
        if (!stopping) Tail(n.agent, n.name);
        return Fail(n.name + ": the member list never showed every member");
      }
      Step(n.name + ": overlay address " + n.overlayIP);
    }

    Step("member table (vadarediz list on " + nodes_[0].name + ")");
    RunShown(*lab_, lab_->Node(1),
             {(bin_ / "vadarediz").string(), "list", "--port", std::to_string(kApiPort)},
             nodes_[0].dir, 30s);

    for (size_t i = 1; i < members.size(); ++i) {
      Step("ping across the overlay: " + nodes_[0].name + " -> " + nodes_[i].name + " (" +
           nodes_[i].overlayIP + ")");
      int rc =
          RunShown(*lab_, lab_->Node(1), {"ping", "-n", "-c", "3", "-W", "2", nodes_[i].overlayIP},
                   nodes_[0].dir, 30s);
      if (rc != 0 && !stopping) Say("    (no answer yet: the first packets wait for the connect)");
    }

    Say("");
    Say("The web UI of each node, from this machine:");
    for (auto& n : nodes_) {
      Say("  " + n.name + "  http://127.0.0.1:" + std::to_string(n.ui->Port()) + "/   " +
          (n.overlayIP.empty() ? std::string("(not joined: join with code ") + kIdentifier + ")"
                               : "(overlay " + n.overlayIP + ")"));
    }
    Say("");
    Say("Each node from a terminal of this machine, as root (its namespace has no name; the");
    Say("command enters it by the pid of a thread that holds it), and where its logs are:");
    for (auto& n : nodes_) {
      Say("  " + n.name + "  nsenter -t " + std::to_string(lab_->Node(n.index).Tid()) + " -n " +
          (bin_ / "vadarediz").string() + " list --port " + std::to_string(kApiPort));
      Say("  " + std::string(n.name.size(), ' ') + "  logs in " + (n.dir / "data/logs").string() +
          " (api.log, nexMesh.log, saasLog.log; errors only: log_enable is off)");
    }
    Say("Everything under " + dir_.string() + " goes when the demo stops.");
    Say("");
    Say("Running. Press Ctrl-C to stop and remove the demo network.");
    return !stopping;
  }

  // Stops everything and checks that nothing is left.
  int Down() {
    Step("stopping: forwarders, agents, development services");
    for (auto& n : nodes_) {
      if (n.ui) n.ui->Stop();
    }
    std::vector<pid_t> pids;
    for (auto& n : nodes_) {
      if (n.agent) pids.push_back(n.agent->Pid());
    }
    for (auto* s : services_) pids.push_back(s->Pid());
    if (lab_) lab_->Stop();
    lab_.reset();
    nodes_.clear();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    int left = 0;
    for (pid_t p : pids) {
      if (kill(p, 0) == 0) ++left;
    }
    if (left) {
      Say("warning: " + std::to_string(left) + " process(es) still running");
      return 1;
    }
    if (!linksBefore_.empty() && HostLinks() != linksBefore_) {
      Say("warning: this machine's interfaces changed while the demo ran");
      return 1;
    }
    Step("stopped: no namespace, interface, route or process of the demo is left");
    return 0;
  }

 private:
  bool Fail(const std::string& why) {
    if (stopping) return false;
    Say("demo: " + why);
    return false;
  }

  static std::string HostLinks() {
    int rc = 0;
    // Interface indexes and names only: counters and states may change.
    std::string out;
    if (FILE* f = popen("ip -o link show | cut -d: -f1,2", "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
      rc = pclose(f);
    }
    return rc == 0 ? out : "";
  }

  Process::LineFunc Echo(const std::string& who) {
    if (!verbose_) return nullptr;
    return [who](const std::string& l) { Say("    " + who + " | " + l); };
  }

  bool Service(std::vector<std::string> argv, const std::string& ready, const std::string& who) {
    auto p = lab_->Spawn(lab_->Hub(), std::move(argv), {}, Echo(who), dir_.string());
    if (!p.ok()) return Fail(who + ": " + p.error().Message());
    services_.push_back(*p);
    auto line = (*p)->WaitLine(ready, 15s);
    if (!line.ok()) {
      Tail(*p, who);
      return Fail(who + ": " + line.error().Message());
    }
    return true;
  }

  bool StartNode() {
    auto idx = lab_->AddNode();
    if (!idx.ok()) return Fail(idx.error().Message());
    Node n;
    n.index = *idx;
    n.name = "node-" + std::to_string(n.index);
    n.dir = dir_ / n.name;
    fs::create_directories(n.dir);
    Step(n.name + ": namespace with eth0 " + Lab::NodeAddr(n.index) + "/24 on the hub's bridge");
    auto env = tools::netlab::AgentEnv(n.name, "vadarediz-demo-" + n.name, kApiPort);
    env.push_back("VZ_UPDATE_CA_FILE=" + updateCA_.string());

    Step(n.name + ": vadarediz agent (data in " + n.dir.string() + ")");
    auto p = lab_->Spawn(lab_->Node(n.index), {(bin_ / "vadarediz").string()}, env, Echo(n.name),
                         n.dir.string());
    if (!p.ok()) return Fail(n.name + ": " + p.error().Message());
    n.agent = *p;
    // The web UI from this machine: 127.0.0.1:<port> -> the node's own
    // 127.0.0.1:9091. Its own port first, then the first free one past
    // those of a full demo, then any.
    const int own = kFirstForwardPort + n.index - 1;
    std::vector<int> ports{own};
    for (int p = std::max(nextForwardPort_, kFirstForwardPort + 3); p <= kLastForwardPort; ++p)
      ports.push_back(p);
    ports.push_back(0);
    for (int port : ports) {
      auto f = Forwarder::New(lab_->Node(n.index), "127.0.0.1", port, "127.0.0.1", kApiPort);
      if (f.ok()) {
        n.ui = std::move(*f);
        break;
      }
    }
    if (!n.ui) return Fail(n.name + ": no local port for its web UI");
    if (n.ui->Port() != own) {
      nextForwardPort_ = n.ui->Port() + 1;
      Step(n.name + ": 127.0.0.1:" + std::to_string(own) +
           " is taken (another demo running?); its web UI takes 127.0.0.1:" +
           std::to_string(n.ui->Port()) + " instead");
    }
    nodes_.push_back(std::move(n));
    Node& node = nodes_.back();
    bool up = WaitFor(
        [&] {
          if (!node.agent->Running()) return false;
          httplib::Client c("127.0.0.1", node.ui->Port());
          c.set_connection_timeout(1, 0);
          auto r = c.Get("/healthz");
          return r && r->status == 200;
        },
        30s);
    if (!up) {
      if (!stopping) Tail(node.agent, node.name);
      return Fail(node.name + ": the agent's local API did not come up");
    }
    Step(node.name + ": local API up on port " + std::to_string(kApiPort) +
         ", forwarded to 127.0.0.1:" + std::to_string(node.ui->Port()));
    return true;
  }

  int want_;
  int joined_;
  bool verbose_;
  fs::path bin_;
  fs::path dir_;
  fs::path updateCA_;
  int nextForwardPort_ = 0;
  std::string linksBefore_;
  std::unique_ptr<Lab> lab_;
  std::vector<Process*> services_;
  std::vector<Node> nodes_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("the local demo network: development services and agents in network namespaces");
  int nodes = 3;
  int unjoined = 0;
  bool verbose = false;
  std::string bin = VZ_BUILD_DIR;
  app.add_option("--nodes", nodes, "number of agents (2 or 3)")->check(CLI::Range(2, 3));
  app.add_option("--unjoined", unjoined, "agents left to join through their web UI")
      ->check(CLI::Range(0, 1));
  app.add_flag("--verbose", verbose, "show the output of every process");
  app.add_option("--build-dir", bin, "build tree holding vadarediz and tools/")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  if (auto why = tools::netlab::WhyNot(); !why.empty()) {
    std::fprintf(stderr,
                 "make run needs root: the demo network lives in network namespaces with veth "
                 "pairs and TUN interfaces, which only root may make (%s). Run it again as root.\n",
                 why.c_str());
    return 1;
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "the demo needs /dev/net/tun for the agents' TUN interfaces\n");
    return 1;
  }
  for (const char* exe : {"vadarediz", "tools/devcontrol/devcontrol", "tools/devprovider/devprovider",
                          "tools/devecho/devecho", "tools/devstun/devstun",
                          "tools/devupdate/devupdate"}) {
    if (access((fs::path(bin) / exe).c_str(), X_OK) != 0) {
      std::fprintf(stderr, "%s not built under %s\n", exe, bin.c_str());
      return 1;
    }
  }

  // Ctrl-C and SIGTERM are taken by one thread; every other thread, and
  // every process the lab starts (in process groups of their own), leaves
  // them to it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stopping = true;
  });
  signals.detach();

  Demo demo(nodes, unjoined, verbose, bin);
  bool up = demo.Up();
  while (up && !stopping) std::this_thread::sleep_for(100ms);
  int rc = demo.Down();
  // A Ctrl-C during the set-up is a normal end too.
  return up || stopping ? rc : 1;
}
