/*
 * Implements the UseCase over a HubCliHelper. Most methods forward to the repository. JoinNetwork,
 * JoinNetworkByToken, SetClientName, DelNetwork and SetPwd also write through the config
 * functions. Only Close checks for a null repository; the others require one.
 */
#include "internal/usecase/saas/usecase.h"

#include "pkg/utils/utils.h"

namespace internal::usecase::saas {

const base::Error& ErrHubCliHelperNil() {
  // A function-local static is built once, so every call returns the same object and callers can
  // compare the error by equality.
  static const base::Error err = base::New("hub cli helper is nil");
  return err;
}

// The use case keeps a raw pointer to r, so r must outlive it.
std::unique_ptr<UseCase> New(repo::HubCliHelper& r) { return std::make_unique<UseCase>(&r); }

base::Error UseCase::Close() {
  if (hubCliHelper == nullptr) return ErrHubCliHelperNil();
  return hubCliHelper->Close();
}

base::Error UseCase::DelNetwork(const std::string& uuid) {
  // Memory is updated before the file, and the result is an empty error either way.
  hubCliHelper->DelNetwork(uuid);
  config::DelNetwork(uuid);
  return {};
}

std::string UseCase::GetAesKey() { return hubCliHelper->GetAesKey(); }

base::Result<std::vector<entity::ClientInfo>> UseCase::GetClientList(base::Context ctx) {
  return hubCliHelper->GetClientList(std::move(ctx));
}

std::string UseCase::GetClientName() { return hubCliHelper->GetClientName(); }
entity::ConnStatus UseCase::GetConnStatus() { return hubCliHelper->GetConnStatus(); }
base::Result<std::string> UseCase::GetDeviceName() { return hubCliHelper->GetDeviceName(); }
std::vector<entity::ClientInfo> UseCase::GetFrozenPeers() { return hubCliHelper->GetFrozenPeers(); }
bool UseCase::GetGrpcStatus() { return hubCliHelper->GetGrpcStatus(); }
base::Result<std::string> UseCase::GetNetworkNameByUUID(const std::string& uuid) {
  return hubCliHelper->GetNetworkNameByUUID(uuid);
}
base::Result<std::vector<config::Network>> UseCase::GetNetworks() {
  return hubCliHelper->GetNetworks();
}
bool UseCase::GetStreamStatus() { return hubCliHelper->GetStreamStatus(); }

base::Error UseCase::JoinNetwork(const std::string& uuid) {
  auto list = hubCliHelper->JoinNetwork(uuid);
  if (!list.ok()) return list.error();
  // An empty list means the id was not a saved network, so nothing is written; a non-empty list is
  // written through SaveNetworks.
  if (!list->empty()) hubCliHelper->SaveNetworks();
  return {};
}

base::Error UseCase::JoinNetworkByToken(const std::string& code) {
  auto list = hubCliHelper->JoinNetworkByToken(code);
  if (!list.ok()) return list.error();
  if (!list->empty()) hubCliHelper->SaveNetworks();
  return {};
}

base::Error UseCase::SetClientName(const std::string& name) {
  // The control plane renames first; only on success is the name written to the config, so a
  // refused rename leaves the file untouched.
  if (auto err = hubCliHelper->SetClientName(name)) return err;
  return config::SetClientName(name);
}

// The password arrives AES-encrypted under the helper's key and is stored as the MD5 of the
// decrypted text; a decryption failure returns before the config or counter change.
base::Error UseCase::SetPwd(const std::string& pwd) {
  std::string hash;
  if (!pwd.empty()) {
    auto plain = pkg::utils::AesDecryptByKey(pwd, hubCliHelper->GetAesKey());
    if (!plain.ok()) return base::Wrap(plain.error(), "hub cli set password error");
    hash = pkg::utils::Md5(*plain);
  }
  config::SetPwd(hash);
  // Every successful change bumps the token counter, clearing included.
  pkg::utils::tokenVersion.fetch_add(1);
  return {};
}

base::Error UseCase::UpdateName(const std::string& name) { return hubCliHelper->UpdateName(name); }

}  // namespace internal::usecase::saas
