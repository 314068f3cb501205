/*
 * Reads the build-time settings. A set, non-empty environment variable replaces each default,
 * except the version, which comes only from the build.
 */
#include "internal/global/global.h"

#include <cstdlib>

#include "internal/global/build_settings.h"

namespace internal::global {

const std::string_view Version = VZ_BUILD_VERSION;

std::string Setting(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, so exporting the variable empty keeps the build default.
  if (v != nullptr && *v != '\0') return v;
  return std::string(fallback);
}

std::string SaasUrl() { return Setting("VZ_SAAS_URL", VZ_BUILD_SAAS_URL); }

std::string PasswordSalt() { return Setting("VZ_PASSWORD_SALT", VZ_BUILD_PASSWORD_SALT); }

std::string UpdateServer() { return Setting("VZ_UPDATE_SERVER", VZ_BUILD_UPDATE_SERVER); }

std::string UpdateCAFile() { return Setting("VZ_UPDATE_CA_FILE", ""); }

std::string StunServer() { return Setting("VZ_STUN_SERVER", VZ_BUILD_STUN_SERVER); }

}  // namespace internal::global
