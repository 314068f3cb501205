// Test doubles for the node routes: use cases whose answers a test sets and
// whose calls it reads back, and a logger that keeps its lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/usecase/usecase.h"
#include "pkg/logger/logger.h"

namespace internal::controller::http::v1::testing {

// Each recording method passes its call through Note, which appends the call text under mu and
// returns the matching error field, so an unset error lets the call succeed.
class FakeZarvex : public usecase::Zarvex {
 public:
  // Answers; a set error makes the matching call fail.
  base::Error closeErr, delErr, joinErr, setNameErr, clientListErr, networksErr, deviceErr;
  // clients answers GetClientList when clientListErr is unset, and frozen answers GetFrozenPeers
  // directly.
  std::vector<entity::ClientInfo> clients, frozen;
  std::vector<config::Network> networks;
  std::string name = "node-a", device = "tun0";
  entity::ConnStatus conn;
  bool grpc = false, stream = false;

  // Calls, as "Method(arg)".
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu);
    return calls;
  }

  base::Error Close() override { return Note("Close()", closeErr); }
  base::Error DelNetwork(const std::string& uuid) override {
    return Note("DelNetwork(" + uuid + ")", delErr);
  }
  std::string GetAesKey() override { return ""; }
  base::Result<std::vector<entity::ClientInfo>> GetClientList(base::Context) override {
    // The call is recorded even when the set error is returned, so a test also sees calls that
    // failed.
    if (auto err = Note("GetClientList()", clientListErr)) return err;
    return clients;
  }
  std::string GetClientName() override { return name; }
  entity::ConnStatus GetConnStatus() override { return conn; }
  // GetDeviceName and GetNetworks answer from their error fields without recording a call.
  base::Result<std::string> GetDeviceName() override {
    if (deviceErr) return deviceErr;
    return device;
  }
  std::vector<entity::ClientInfo> GetFrozenPeers() override { return frozen; }
  bool GetGrpcStatus() override { return grpc; }
  base::Result<std::string> GetNetworkNameByUUID(const std::string&) override {
    return std::string();
  }
  base::Result<std::vector<config::Network>> GetNetworks() override {
    if (networksErr) return networksErr;
    return networks;
  }
  bool GetStreamStatus() override { return stream; }
  base::Error JoinNetwork(const std::string& uuid) override {
    // JoinNetwork and JoinNetworkByToken share joinErr, so setting it fails both.
    return Note("JoinNetwork(" + uuid + ")", joinErr);
  }
  base::Error JoinNetworkByToken(const std::string& code) override {
    return Note("JoinNetworkByToken(" + code + ")", joinErr);
  }
  base::Error SetClientName(const std::string& n) override {
    return Note("SetClientName(" + n + ")", setNameErr);
  }
  base::Error SetPwd(const std::string&) override { return {}; }
  base::Error UpdateName(const std::string&) override { return {}; }

 private:
  // The lock lets Calls copy the list while handlers on other threads append to it.
  base::Error Note(std::string call, const base::Error& err) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(call));
    return err;
  }
  mutable std::mutex mu;
  std::vector<std::string> calls;
};

// Keeps every line as the agent logger would write it (without the time).
class CaptureLog : public pkg::logger::Interface {
 public:
  void Log(pkg::logger::Level level, std::vector<pkg::logger::Arg> args) override {
    std::lock_guard lk(mu);
    // Lines are stored already formatted, so tests match on the text the logger would print.
    lines.push_back(pkg::logger::FormatLine("t", level, args));
  }
  void FatalV(std::vector<pkg::logger::Arg> args) override {
    Log(pkg::logger::Level::Error, std::move(args));
    // The line is kept before abort ends the process, so a fatal log never returns to its caller.
    std::abort();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu);
    return lines;
  }
  // The lines that hold every one of the texts.
  std::vector<std::string> With(std::initializer_list<std::string> texts) const {
    std::vector<std::string> out;
    // Iterates over the copy Lines returns, so the lock is not held while matching.
    for (const auto& l : Lines()) {
      bool all = true;
      // A line is kept only if it contains each text, and an empty list keeps every line; for
      // example, With({"join", "error"}) keeps a line that holds both words.
      for (const auto& t : texts) all = all && l.find(t) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace internal::controller::http::v1::testing
