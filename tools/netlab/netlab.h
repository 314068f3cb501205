// A private network for e2e tests and the local demo: a hub network
// namespace holding a bridge, and node namespaces each joined to it by a
// veth pair. Every namespace is unnamed and held only by a thread of this
// process (and the processes started in it), so the kernel removes it, with
// its interfaces and routes, once the lab is gone; nothing is made in the
// caller's own namespace. None of the namespaces has a route out.
//
// Processes started in a namespace get SIGKILL when the thread that started
// them ends, so a lab that dies abruptly leaves none behind; Stop ends them
// with SIGTERM first.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tools::netlab {

// Empty when this process may build a lab; otherwise why not.
std::string WhyNot();

// A thread living in a fresh network namespace. Run executes work there, so
// every socket, device, thread and child process it makes belongs to it.
class Netns {
 public:
  Netns();
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool Ok() const { return ok_; }
  // The thread's id; `ip link ... netns <tid>` moves a device here.
  int Tid() const { return tid_; }

  template <typename F>
  auto Run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    post([&task] { task(); });
    return fut.get();
  }

  // Runs argv (no shell) here; its standard output, exit status in *rc.
  std::string Sh(const std::vector<std::string>& argv, int* rc = nullptr);
  // Runs argv here and fails with its output when it exits non-zero.
  base::Error Must(const std::vector<std::string>& argv);

 private:
  void post(std::function<void()> w);

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
  int tid_ = 0;
  bool ok_ = false;
};

// One process started in a namespace. Its standard output and error are
// read line by line on a thread of their own and handed to the line
// callback; the last lines are kept too.
class Process {
 public:
  using LineFunc = std::function<void(const std::string&)>;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Writes to the process's standard input.
  bool Send(const std::string& text);
  // Closes its standard input.
  void CloseInput();
  // Waits until a line that contains needle has been read (from the
  // start); that line, or an error when the process ended or the time ran
  // out first.
  base::Result<std::string> WaitLine(const std::string& needle, std::chrono::milliseconds limit);
  // Lines read so far (the last 2000).
  std::vector<std::string> Lines();
  bool Running();
  // SIGTERM, then SIGKILL after grace; the exit status (-signal when
  // killed). A second call returns the first result.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  friend class Lab;
  friend base::Result<std::unique_ptr<Process>> Start(Netns& ns, std::vector<std::string> argv,
                                                      std::vector<std::string> env, LineFunc onLine,
                                                      std::string cwd);
  Process() = default;
  void readLoop();
  // Reaps the process when it has ended; true then.
  bool reapLocked(bool block);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  LineFunc onLine_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  size_t dropped_ = 0;
  bool eof_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts argv in ns with env added to (or replacing in) this process's
// environment, in the directory cwd (empty: this process's). argv[0] is a
// path or a name looked up in PATH.
base::Result<std::unique_ptr<Process>> Start(Netns& ns, std::vector<std::string> argv,
                                             std::vector<std::string> env = {},
                                             Process::LineFunc onLine = nullptr,
                                             std::string cwd = "");

// The address a lab's bridge is made with. A bridge left to pick its own
// takes the lowest address among its ports, so it changes whenever a port
// with a lower one joins or that port leaves. A host that had the old one
// in its neighbour cache then sends to a port's address: the bridge takes
// the frame but its stack drops it as addressed to another host, so all
// the host sends to the bridge's addresses, or through them as its
// gateway, is lost until the cached entry expires (up to about 45 s).
inline constexpr const char* kBridgeMac = "02:00:00:00:00:fe";

// The hub and its nodes. The hub's bridge holds HubAddr(); node i (from 1)
// holds NodeAddr(i) on its "eth0".
class Lab {
 public:
  static constexpr const char* kSubnet = "10.99.0.0/24";
  static std::string HubAddr() { return "10.99.0.254"; }
  static std::string NodeAddr(int i) { return "10.99.0." + std::to_string(i); }

  // Builds the hub; an error when namespaces, the bridge or its address
  // could not be made.
  static base::Result<std::unique_ptr<Lab>> New();
  ~Lab();

  Netns& Hub() { return *hub_; }
  // Adds node i+1 (numbered in order of creation) and returns its index.
  base::Result<int> AddNode();
  Netns& Node(int i) { return *nodes_.at(i - 1); }
  int Nodes() const { return static_cast<int>(nodes_.size()); }

  // Ends every process started through the lab (newest first), then the
  // namespaces' threads. Idempotent.
  void Stop();

  // Starts a process in ns and keeps it for Stop.
  base::Result<Process*> Spawn(Netns& ns, std::vector<std::string> argv,
                               std::vector<std::string> env = {},
                               Process::LineFunc onLine = nullptr, std::string cwd = "");

 private:
  Lab() = default;
  std::unique_ptr<Netns> hub_;
  std::vector<std::unique_ptr<Netns>> nodes_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Process>> procs_;
};

// Forwards TCP connections from a listener in the caller's namespace to a
// host and port reached from inside ns: each accepted connection gets a
// socket made in ns and the bytes are copied both ways until either side
// ends.
class Forwarder {
 public:
  static constexpr size_t kMaxConns = 64;

  // Listens on listenHost:listenPort (port 0 picks one) in the calling
  // thread's namespace.
  static base::Result<std::unique_ptr<Forwarder>> New(Netns& ns, const std::string& listenHost,
                                                      int listenPort, const std::string& toHost,
                                                      int toPort);
  ~Forwarder();
  int Port() const { return port_; }
  void Stop();

 private:
  Forwarder(Netns& ns) : ns_(ns) {}
  void acceptLoop();
  void pump(int a, int b);

  Netns& ns_;
  std::string toHost_;
  int toPort_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
  std::vector<int> open_;  // sockets of live connections, shut down by Stop
  std::atomic<bool> stopped_{false};
};

// The development services a lab runs on its hub, in place of the public
// control plane, rendezvous, address echo, STUN and update hosts.
inline constexpr int kDevControlPort = 9000;
inline constexpr int kDevProviderPort = 8700;
inline constexpr int kDevEchoPort = 8080;
inline constexpr int kDevStunPort = 3478;
// Unserved in the e2e labs (an update check fails at once); the demo runs devupdate.
inline constexpr int kDevUpdatePort = 8443;
// Relays and bootstrap peers: an address that refuses at once inside a
// namespace, so the built-in public ones are never tried.
inline constexpr const char* kNowhere =
    "/ip4/127.0.0.1/tcp/1/p2p/12D3KooWEtWUscydWZVFjxkKt8hP7RfaLqvH4vX4Barpjm9DiFMd";

// The environment of an agent in a node namespace: every outside host it
// would reach is the hub's development service. The node id must differ
// per node (it comes from the machine id otherwise, which all of a lab's
// nodes share).
std::vector<std::string> AgentEnv(const std::string& clientName, const std::string& nodeId,
                                  int apiPort);

}  // namespace tools::netlab
