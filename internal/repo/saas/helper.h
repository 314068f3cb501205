// Helper: the repository over the control-plane client. It owns the client
// for the life of the process, keeps the agent's connection state, keeps the
// in-memory saved networks in step with joins and builds the member rows.
//
// Locking: mu guards the fields below it and the shared fields of the
// in-memory configuration (Networks, ClientName, Port); it is never held
// across a call into the client, so status queries answer during a long
// join. opMu runs joins and closes one at a time; lock order opMu, then mu.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hubcli/client.h"
#include "internal/repo/repo.h"
#include "pkg/logger/logger.h"

namespace internal::repo::saas {

// Points the daemon's and the client's logs at their files under log_path.
void initLog(const config::Config& cfg);

class Helper : public HubCliHelper {
 public:
  Helper(std::unique_ptr<hubcli::Client> cli, pkg::logger::Interface& l, config::Config& cfg);
  ~Helper() override;

  base::Error Close() override;
  void DelNetwork(const std::string& uuid) override;
  std::string GetAesKey() override;
  base::Result<std::vector<entity::ClientInfo>> GetClientList(base::Context ctx) override;
  std::string GetClientName() override;
  config::Config& GetConfig() override { return cfg; }
  entity::ConnStatus GetConnStatus() override;
  base::Result<std::string> GetDeviceName() override;
  std::vector<entity::ClientInfo> GetFrozenPeers() override;
  bool GetGrpcStatus() override;
  std::string GetNetworkID() override;
  base::Result<std::string> GetNetworkNameByUUID(const std::string& uuid) override;
  base::Result<std::vector<config::Network>> GetNetworks() override;
  bool GetStreamStatus() override;
  base::Result<std::vector<config::Network>> JoinNetwork(const std::string& uuid) override;
  base::Result<std::vector<config::Network>> JoinNetworkByToken(const std::string& code) override;
  base::Error SetClientName(const std::string& name) override;
  base::Error UpdateName(const std::string& name) override;
  void SaveNetworks() override;

  hubcli::Client* Client() { return cli.get(); }

 private:
  base::Result<std::vector<config::Network>> joinNetworkLocked(const std::string& uuid);
  // After a failed join or close: the state of whatever network the client
  // still holds, so the UI never stays in "joining" or "closing".
  void settleLocked();

  std::unique_ptr<hubcli::Client> cli;
  pkg::logger::Interface& l;
  config::Config& cfg;

  std::once_flag aesOnce;
  std::string aesKey;

  std::mutex opMu;  // one join or close at a time; taken before mu

  std::mutex mu;  // guards the fields below and cfg's Networks, ClientName, Port
  entity::Status status = entity::kIdle;
  std::string networkID;
  std::string IP;
  std::string OsName = "linux";
  int64_t StartTime = entity::kZeroTimeUnix;
};

// Configures the logs, creates the control-plane client (extra options are
// applied after the standard ones: tests give a daemon factory, a clock,
// a public-address lookup) and reports the version.
base::Result<std::unique_ptr<Helper>> NewSaasHelper(pkg::logger::Interface& l, config::Config* cfg,
                                                    std::vector<hubcli::ClientOption> extra = {});

// Orders rows by address (16-byte form, IPv4 mapped); rows whose address
// does not parse come first.
void SortByIP(std::vector<entity::ClientInfo>& rows);

}  // namespace internal::repo::saas
