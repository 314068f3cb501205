// Settings fixed when the executable is built.
//
// Each setting has a build-time default (a CMake cache variable of the same
// name) and, except for the version, an environment variable that overrides
// it at run time when it is set and not empty. Outside hosts default to the
// reserved .example domain; nothing secret is compiled in (the password salt
// is not a secret, only a fixed prefix of the digest).
//
//   setting        cache / environment variable   default
//   Version        VZ_VERSION (build only)        "20250625"
//   SaasUrl        VZ_SAAS_URL                    "saas.vadarediz.example:9000"
//   PasswordSalt   VZ_PASSWORD_SALT               "vadarediz.pwd.salt.1"
//   UpdateServer   VZ_UPDATE_SERVER               "https://update.vadarediz.example"
//   UpdateCAFile   VZ_UPDATE_CA_FILE (run time)   "" (the system's trust store)
//   StunServer     VZ_STUN_SERVER                 "stun.vadarediz.example"
#pragma once

#include <string>
#include <string_view>

namespace internal::global {

// The version text the node reports and prints.
extern const std::string_view Version;

// The control-plane address as host:port.
std::string SaasUrl();

// Prefix of every local API password digest. A stored password hash only
// matches under the salt it was made with, so it must not change while a
// configuration file keeps its password.
std::string PasswordSalt();

// Base address of the HTTPS update service (no trailing slash).
std::string UpdateServer();

// A PEM file of certificate authorities that the update client trusts instead
// of the system's store; empty means the system's store. Certificates are
// verified either way.
std::string UpdateCAFile();

// The STUN server the NAT check asks: host or host:port, port 3478 when
// absent.
std::string StunServer();

// The value of the environment variable `name` when it is set and not empty,
// else `fallback`. Shared by every run-time override of a build-time setting.
std::string Setting(const char* name, std::string_view fallback);

}  // namespace internal::global
