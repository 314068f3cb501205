// The js-libp2p test node (node.mjs beside this file) as a child process,
// driven over its line protocol: commands with an id on stdin, answers with
// the same id and events on stdout (README.md lists both).
//
// Start() installs the npm packages into the build tree on first use and
// returns an error, never a half-made node, when the process cannot start or
// does not answer "start"; the error text ends with the node's stderr tail.
//
// A reader thread drains the node's stdout and stderr all the time (node
// blocks on a full pipe), so the node never stalls while a test waits on
// something else. Every method may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace interop {

using nlohmann::json;
using namespace std::chrono_literals;

struct JsNodeOptions {
  // Runs the node under this command, e.g. {"ip", "netns", "exec", "ns1"}.
  std::vector<std::string> prefix;
  // How long the answer to "start" may take: the first start installs the
  // npm packages.
  std::chrono::milliseconds startTimeout = 240s;
};

class JsNode {
 public:
  // Starts a node and sends it "start" with opts (see README.md).
  static base::Result<std::unique_ptr<JsNode>> Start(const json& opts, JsNodeOptions o = {});
  // Starts the process only, for the commands that need no libp2p node
  // (genkey, keyinfo, verify).
  static base::Result<std::unique_ptr<JsNode>> Spawn(JsNodeOptions o = {});
  ~JsNode();
  JsNode(const JsNode&) = delete;
  JsNode& operator=(const JsNode&) = delete;

  // Sends a command; its answer comes from Await.
  int Send(const std::string& cmd, json args = json::object());
  // The answer to command id; {"ok":false,"error":...} on time-out or exit.
  json Await(int id, std::chrono::milliseconds timeout = 60s);
  json Call(const std::string& cmd, json args = json::object(),
            std::chrono::milliseconds timeout = 60s) {
    return Await(Send(cmd, std::move(args)), timeout);
  }
  // The first event named name, seen or to come, for which pred holds; it is
  // taken out, so that waiting again gives the next one.
  std::optional<json> WaitEvent(const std::string& name,
                                const std::function<bool(const json&)>& pred = {},
                                std::chrono::milliseconds timeout = 30s);
  // True when such an event has been seen so far.
  bool Saw(const std::string& name, const std::function<bool(const json&)>& pred = {});

  // The answer to "start".
  const json& Info() const { return info_; }
  std::string PeerId() const { return info_.value("peerId", ""); }
  // The first listen address, with /p2p/<id>.
  std::string Addr() const;

  // Closes stdin (the node stops and exits) and waits; SIGKILL after 5 s.
  // The exit status, or -1 when it had to be killed.
  int Stop();
  // SIGKILL to the node and its children, as a crash; the sockets close
  // without a goodbye. Stop() still reaps it.
  void Kill();
  // SIGSTOP / SIGCONT, for tests of dead peers.
  void Freeze();
  void Thaw();
  // The last few KiB the node wrote to stderr.
  std::string StderrTail();

 private:
  JsNode() = default;
  base::Error Launch(const JsNodeOptions& o);
  void ReadLoop();
  void HandleLineLocked(const std::string& line);
  bool Matches(const json& e, const std::string& name,
               const std::function<bool(const json&)>& pred) const;

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, wake_[2] = {-1, -1};
  std::thread reader_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool eof_ = false;
  int nextId_ = 1;
  std::string errTail_;
  std::vector<json> events_;
  std::map<int, json> answers_;
  json info_;
};

}  // namespace interop
