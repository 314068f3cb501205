// The repository: the agent's one gateway to the control-plane client and,
// through it, to the running overlay daemon. HubCliHelper is what the use
// cases see; saas::Helper implements it over hubcli::Client.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "internal/entity/entity.h"

namespace internal::repo {

class HubCliHelper {
 public:
  virtual ~HubCliHelper() = default;

  virtual base::Error Close() = 0;
  // Removes the saved entries of uuid from the in-memory list.
  virtual void DelNetwork(const std::string& uuid) = 0;
  // The per-process key of the password transport, made on first use.
  virtual std::string GetAesKey() = 0;
  virtual base::Result<std::vector<entity::ClientInfo>> GetClientList(base::Context ctx) = 0;
  virtual std::string GetClientName() = 0;
  virtual config::Config& GetConfig() = 0;
  virtual entity::ConnStatus GetConnStatus() = 0;
  virtual base::Result<std::string> GetDeviceName() = 0;
  virtual std::vector<entity::ClientInfo> GetFrozenPeers() = 0;
  virtual bool GetGrpcStatus() = 0;
  virtual std::string GetNetworkID() = 0;
  virtual base::Result<std::string> GetNetworkNameByUUID(const std::string& uuid) = 0;
  virtual base::Result<std::vector<config::Network>> GetNetworks() = 0;
  virtual bool GetStreamStatus() = 0;
  // Joins by network id. The list is the in-memory saved list when uuid is
  // saved (its entry refreshed), else empty.
  virtual base::Result<std::vector<config::Network>> JoinNetwork(const std::string& uuid) = 0;
  // Joins by identifier code; the list always holds the joined network.
  virtual base::Result<std::vector<config::Network>> JoinNetworkByToken(
      const std::string& code) = 0;
  virtual base::Error SetClientName(const std::string& name) = 0;
  virtual base::Error UpdateName(const std::string& name) = 0;

  // Sorts the in-memory saved list newest first and writes it to the
  // configuration file, under the lock that joins change the list under, so
  // a save never writes an order or entry older than the list it sees.
  virtual void SaveNetworks() = 0;
};

}  // namespace internal::repo
