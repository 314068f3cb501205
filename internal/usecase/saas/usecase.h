// UseCase: the use cases over the repository.
#pragma once

#include "internal/repo/repo.h"
#include "internal/usecase/usecase.h"

namespace internal::usecase::saas {

// Returned by Close when the use case was made without a repository.
const base::Error& ErrHubCliHelperNil();

class UseCase : public Zarvex {
 public:
  // hubCliHelper may be null only in tests of that case.
  explicit UseCase(repo::HubCliHelper* hubCliHelper) : hubCliHelper(hubCliHelper) {}

  base::Error Close() override;
  base::Error DelNetwork(const std::string& uuid) override;
  std::string GetAesKey() override;
  base::Result<std::vector<entity::ClientInfo>> GetClientList(base::Context ctx) override;
  std::string GetClientName() override;
  entity::ConnStatus GetConnStatus() override;
  base::Result<std::string> GetDeviceName() override;
  std::vector<entity::ClientInfo> GetFrozenPeers() override;
  bool GetGrpcStatus() override;
  base::Result<std::string> GetNetworkNameByUUID(const std::string& uuid) override;
  base::Result<std::vector<config::Network>> GetNetworks() override;
  bool GetStreamStatus() override;
  base::Error JoinNetwork(const std::string& uuid) override;
  base::Error JoinNetworkByToken(const std::string& code) override;
  base::Error SetClientName(const std::string& name) override;
  base::Error SetPwd(const std::string& pwd) override;
  base::Error UpdateName(const std::string& name) override;

 private:
  repo::HubCliHelper* hubCliHelper;
};

std::unique_ptr<UseCase> New(repo::HubCliHelper& r);

}  // namespace internal::usecase::saas
