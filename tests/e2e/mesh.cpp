/*
 * Builds a lab around a development control plane, provider and echo service on the hub, plus one
 * agent per node, and gives tests ways to drive it: each agent's local HTTP API, the control
 * plane's standard input, and ping or TCP round trips inside a node's namespace. New runs up,
 * which makes a temporary directory, adds the nodes, writes networks.json with the configured
 * routes, starts the hub services and then every agent. Control-plane answers pass through one
 * process-wide queue that the control process's line callback fills and Control reads.
 * RestartControl respawns with the same state file.
 */
#include "tests/e2e/mesh.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "nexmesh2/device/tcp_echo_testing.h"

namespace tests::e2e {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::netlab::Lab;

// Answers of the control plane to its standard-input commands, apart from
// its call log.
struct ControlAnswers {
  // mu guards lines; cv is notified after every push.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
};
// A function-local static, so there is one queue for the whole process, shared by every Mesh; up
// and Control clear it.
ControlAnswers& Answers() {
  static ControlAnswers a;
  return a;
}

// Only lines starting with one of these prefixes reach the queue; any other control output is
// dropped by the callback.
bool IsAnswer(const std::string& l) {
  for (const char* p :
       {"stopped", "listening on", "frozen ", "thawed ", "no member ", "unknown "}) {
    if (l.rfind(p, 0) == 0) return true;
  }
  return false;
}

}  // namespace

// Empty means the mesh can run; otherwise it is the reason it cannot.
std::string WhyNot() {
  if (auto why = tools::netlab::WhyNot(); !why.empty()) return why;
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return "";
}

base::Result<std::unique_ptr<Mesh>> Mesh::New(Options o) {
  std::unique_ptr<Mesh> m(new Mesh());
  m->opts_ = std::move(o);
  // If up fails, m is destroyed on return, so the destructor stops whatever lab was started and
  // removes the directory.
  if (auto err = m->up()) return err;
  return m;
}

Mesh::~Mesh() {
  if (lab_) lab_->Stop();
  if (!dir_.empty()) {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

base::Error Mesh::up() {
  // mkdtemp replaces the XXXXXX in place, so tmpl becomes the name of the new directory.
  std::string tmpl = (fs::temp_directory_path() / "vz-mesh-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return base::New("cannot make a temporary directory");
  dir_ = tmpl;
  auto lab = Lab::New();
  if (!lab.ok()) return lab.error();
  lab_ = std::move(*lab);
  // Agents are numbered from 1, and agents_ is keyed by that number; agent i keeps its files under
  // dir_/node-i.
  for (int i = 1; i <= opts_.nodes; ++i) {
    auto idx = lab_->AddNode();
    if (!idx.ok()) return idx.error();
    Agent a;
    a.index = i;
    a.name = "node-" + std::to_string(i);
    a.nodeId = "vz-lab-node-" + std::to_string(i);
    a.dir = dir_ / a.name;
    fs::create_directories(a.dir);
    agents_[i] = a;
  }

  nlohmann::json routes = nlohmann::json::array();
  // Each route names its gateway by agent number; at() throws when the number is not one of the
  // agents.
  for (const auto& [prefix, node] : opts_.routes)
    routes.push_back({{"prefix", prefix}, {"node_id", agents_.at(node).nodeId}});
  nlohmann::json nets = nlohmann::json::array({{{"uuid", kUUID},
                                                {"id", 11},
                                                {"name", "lab"},
                                                {"identifier", kIdentifier},
                                                {"prefix", kPrefix},
                                                {"relays", nlohmann::json::array()},
                                                {"routes", routes}}});
  std::ofstream(dir_ / "networks.json") << nets.dump();

  const std::string hub = Lab::HubAddr();
  {
    // Answers left over from an earlier control plane are dropped before this one starts.
    std::lock_guard lk(Answers().mu);
    Answers().lines.clear();
  }
  if (auto err = spawnControl()) return err;
  auto provider =
      lab_->Spawn(lab_->Hub(), {VZ_DEVPROVIDER_PATH, "--listen", hub, "--port", "8700"});
  if (!provider.ok()) return provider.error();
  if (auto l = (*provider)->WaitLine("\"port\"", 15s); !l.ok()) return l.error();
  auto echo = lab_->Spawn(lab_->Hub(), {VZ_DEVECHO_PATH, "--listen", hub + ":8080"});
  if (!echo.ok()) return echo.error();
  if (auto l = (*echo)->WaitLine("listening on", 15s); !l.ok()) return l.error();
  // Agents start only after control, provider and echo have all announced themselves.
  for (int i = 1; i <= opts_.nodes; ++i) {
    if (auto err = StartAgent(i)) return err;
  }
  return {};
}

base::Error Mesh::spawnControl() {
  const std::string hub = Lab::HubAddr();
  auto control = lab_->Spawn(
      lab_->Hub(),
      {VZ_DEVCONTROL_PATH, "--listen", hub + ":9000", "--networks",
       (dir_ / "networks.json").string(), "--state", (dir_ / "control-state.json").string()},
      {}, [](const std::string& l) {
        // Runs for each output line of the control process.
        if (!IsAnswer(l)) return;
        std::lock_guard lk(Answers().mu);
        Answers().lines.push_back(l);
        Answers().cv.notify_all();
      });
  if (!control.ok()) return control.error();
  control_ = *control;
  if (auto l = control_->WaitLine("listening on", 15s); !l.ok()) return l.error();
  return {};
}

base::Error Mesh::RestartControl() {
  // SIGKILL gives the control plane no clean shutdown; Stop then waits for the process to go.
  kill(control_->Pid(), SIGKILL);
  control_->Stop(5s);
  return spawnControl();
}

base::Error Mesh::StartAgent(int i) {
  Agent& a = agents_.at(i);
  auto env = tools::netlab::AgentEnv(a.name, a.nodeId, kApiPort);

  auto p = lab_->Spawn(Ns(i), {VZ_AGENT_PATH}, env, nullptr, a.dir.string());
  if (!p.ok()) return p.error();
  a.proc = *p;
  // The predicate also ends the wait early when the process exits; the check below turns that into
  // an error carrying the agent's log tail.
  bool up = Eventually(
      [&] { return !a.proc->Running() || Api(i, "GET", "/healthz").status == 200; }, 30s);
  if (!up || !a.proc->Running())
    return base::Errorf("{}: the local API did not come up:\n{}", a.name, Tail(i));
  return {};
}

void Mesh::StopAgent(int i, int sig) {
  Agent& a = agents_.at(i);
  if (!a.proc) return;
  // Other signals are left to Stop.
  if (sig == SIGKILL) {
    // Its process group too: nothing of it may finish a write afterwards.
    kill(-a.proc->Pid(), SIGKILL);
    kill(a.proc->Pid(), SIGKILL);
  }
  a.proc->Stop(5s);
}

namespace {
// Status 0 when there was no answer; json null unless the body is JSON.
HttpReply ReplyOf(const httplib::Result& r) {
  HttpReply out;
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  // With exceptions off, bad JSON yields a discarded value, which is replaced by null.
  out.json = nlohmann::json::parse(r->body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}
}  // namespace

HttpReply Mesh::Api(int i, const std::string& method, const std::string& path,
                    const std::string& body, const std::string& contentType) {
  return Ns(i).Run([&] {
    httplib::Client c("127.0.0.1", kApiPort);
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(20, 0);
    c.set_write_timeout(10, 0);
    // Any method other than GET or DELETE is sent as a POST.
    httplib::Result r = method == "GET"      ? c.Get(path)
                        : method == "DELETE" ? c.Delete(path)
                                             : c.Post(path, body, contentType);
    return ReplyOf(r);
  });
}

HttpReply Mesh::Upload(int i, const std::string& path, const std::string& field,
                       const std::string& content) {
  return Ns(i).Run([&] {
    httplib::Client c("127.0.0.1", kApiPort);
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(20, 0);
    // A single file part whose file name is "blob".
    httplib::MultipartFormDataItems items = {{field, content, "blob", "application/octet-stream"}};
    auto r = c.Post(path, items);
    return ReplyOf(r);
  });
}

base::Error Mesh::Join(int i) {
  auto r =
      Api(i, "POST", "/api/zarvex/join_network", nlohmann::json{{"token", kIdentifier}}.dump());
  // Success needs both HTTP 200 and a code of 200 in the JSON body.
  if (r.status != 200 || !r.json.is_object() || r.json.value("code", 0) != 200)
    return base::Errorf("{}: join answered {} {}\n{}", At(i).name, r.status, r.body, Tail(i));
  return {};
}

std::vector<nlohmann::json> Mesh::Rows(int i, const std::string& route) {
  auto r = Api(i, "GET", "/api/zarvex/" + route);
  std::vector<nlohmann::json> rows;
  // No answer, a non-object body or a missing or non-array "data" all give an empty list.
  if (r.json.is_object() && r.json.contains("data") && r.json["data"].is_array()) {
    for (const auto& row : r.json["data"]) rows.push_back(row);
  }
  return rows;
}

std::string Mesh::OverlayIP(int i) {
  for (const auto& r : Rows(i)) {
    // Only a row whose "mode" is present and empty counts; an absent mode falls back to "x", which
    // is not empty, so such a row is skipped.
    if (r.value("mode", "x").empty()) return r.value("ip", "");
  }
  return "";
}

bool Mesh::WaitMembers(int i, const std::vector<int>& want, std::chrono::milliseconds limit) {
  std::set<std::string> names;
  for (int w : want) names.insert(At(w).name);
  return Eventually(
      [&] {
        std::set<std::string> seen;
        for (const auto& r : Rows(i)) {
          if (r.value("mode", "").empty()) continue;  // its own row
          // Any peer row not in "p2p" mode fails this poll, and seen must equal the wanted names
          // exactly, so an extra member fails it too.
          if (r.value("mode", "") != "p2p") return false;
          seen.insert(r.value("name", ""));
        }
        return seen == names;
      },
      limit, 500ms);
}

std::string Mesh::ListTable(int i) {
  int rc = 0;
  return Ns(i).Run([&] {
    (void)rc;
    std::string out;
    std::string cmd =
        std::string(VZ_AGENT_PATH) + " list --port " + std::to_string(kApiPort) + " 2>/dev/null";
    // Runs the agent's list command against this node's API and discards its stderr.
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      pclose(f);
    }
    return out;
  });
}

base::Result<std::string> Mesh::Control(const std::string& command, const std::string& answer) {
  auto& a = Answers();
  {
    std::lock_guard lk(a.mu);
    // Cleared before sending, so the wait below looks only at answers arriving after this command.
    a.lines.clear();
  }
  if (!control_->Send(command + "\n")) return base::New("control plane: stdin closed");
  std::unique_lock lk(a.mu);
  std::string found;
  // The answer is matched as a substring anywhere in the line, not as a prefix; the wait ends
  // after 20 seconds.
  bool ok = a.cv.wait_for(lk, 20s, [&] {
    for (const auto& l : a.lines) {
      if (l.find(answer) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return false;
  });
  if (!ok) return base::Errorf("control plane: no \"{}\" after \"{}\"", answer, command);
  return found;
}

bool Mesh::Ping(int from, const std::string& dst, int tries) {
  for (int t = 0; t < tries; ++t) {
    int rc = -1;
    // Each try sends one packet and waits at most one second for its reply.
    Ns(from).Sh({"ping", "-n", "-c", "1", "-W", "1", dst}, &rc);
    if (rc == 0) return true;
  }
  return false;
}

bool Mesh::TcpRoundTrip(int client, int server, const std::string& addr, size_t n, int port) {
  return nexmesh2::device::testing::TcpRoundTrip(Ns(client), Ns(server), addr, n,
                                                 static_cast<uint16_t>(port));
}

std::string Mesh::Tail(int i, size_t lines) {
  auto& a = agents_.at(i);
  if (!a.proc) return "";
  auto all = a.proc->Lines();
  std::string s;
  // Takes the last `lines` lines: with 100 lines and lines = 40, k starts at 60.
  for (size_t k = all.size() > lines ? all.size() - lines : 0; k < all.size(); ++k)
    s += a.name + " | " + all[k] + "\n";
  // The agent and its daemon log to files of their own.
  std::error_code ec;
  // With the error code, a missing log directory yields no entries instead of throwing.
  for (const auto& e : fs::directory_iterator(a.dir / "data" / "logs", ec)) {
    std::ifstream log(e.path());
    std::deque<std::string> last;
    std::string l;
    // The deque keeps only the last `lines` lines of each log file.
    while (std::getline(log, l)) {
      last.push_back(l);
      if (last.size() > lines) last.pop_front();
    }
    for (const auto& x : last) s += a.name + " " + e.path().filename().string() + " | " + x + "\n";
  }
  return s;
}

}  // namespace tests::e2e
