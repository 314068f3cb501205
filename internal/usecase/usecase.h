// The use cases the local API's handlers call. Most forward to the
// repository; what must reach the configuration file (the saved networks
// after a join, the node's name, the password hash, a deleted network) and
// the token counter bump of a password change are added here.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "internal/entity/entity.h"

namespace internal::usecase {

class Zarvex {
 public:
  virtual ~Zarvex() = default;

  virtual base::Error Close() = 0;
  // Removes a saved network from memory and from the file; always nil.
  virtual base::Error DelNetwork(const std::string& uuid) = 0;
  virtual std::string GetAesKey() = 0;
  // Pings the members within a second of ctx, then lists them, the own
  // row included, ordered by address.
  virtual base::Result<std::vector<entity::ClientInfo>> GetClientList(base::Context ctx) = 0;
  virtual std::string GetClientName() = 0;
  virtual entity::ConnStatus GetConnStatus() = 0;
  // The running daemon's TUN interface name.
  virtual base::Result<std::string> GetDeviceName() = 0;
  virtual std::vector<entity::ClientInfo> GetFrozenPeers() = 0;
  virtual bool GetGrpcStatus() = 0;
  virtual base::Result<std::string> GetNetworkNameByUUID(const std::string& uuid) = 0;
  // The saved networks, newest first (in memory, no file read).
  virtual base::Result<std::vector<config::Network>> GetNetworks() = 0;
  virtual bool GetStreamStatus() = 0;
  // Joins by network id; saves the list only when uuid was already saved.
  virtual base::Error JoinNetwork(const std::string& uuid) = 0;
  // Joins by identifier code; saves the network (added or refreshed).
  virtual base::Error JoinNetworkByToken(const std::string& code) = 0;
  virtual base::Error SetClientName(const std::string& name) = 0;
  // pwd: the password transport form (empty clears the password).
  virtual base::Error SetPwd(const std::string& pwd) = 0;
  // Renames the node at the control plane only.
  virtual base::Error UpdateName(const std::string& name) = 0;
};

}  // namespace internal::usecase
