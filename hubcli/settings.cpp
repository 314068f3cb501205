/*
 * Resolves the client's address lists: each comes from its environment variable when set and not
 * empty, otherwise from the build-time text, both split the same way; bootstrap entries are also
 * parsed as multiaddresses.
 */
#include "hubcli/settings.h"

#include <cstdlib>

#include "hubcli/build_settings.h"
#include "libp2p/core/multiaddr.h"

namespace hubcli {
namespace {

std::vector<std::string> Setting(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return SplitList(v);
  return SplitList(fallback);
}

}  // namespace

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Using <= reads the text after the last comma as an item too; for "a," the pass at start 2
  // finds an empty item and adds nothing.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t' || item.front() == '\n'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '\n'))
      item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> BuiltinRelays() { return Setting("VZ_RELAYS", VZ_BUILD_RELAYS); }

base::Result<std::vector<std::string>> DefaultBootstraps() {
  auto list = Setting("VZ_BOOTSTRAPS", VZ_BUILD_BOOTSTRAPS);
  for (const auto& a : list) {
    auto m = libp2p::core::Multiaddr::FromString(a);
    // Stops at the first entry that does not parse; the list returned keeps the strings.
    if (!m.ok()) return base::Errorf("bootstrap address \"{}\": {}", a, m.error().Message());
  }
  return list;
}

std::vector<std::string> PublicIPEndpoints() {
  return Setting("VZ_PUBLIC_IP_ENDPOINTS", VZ_BUILD_PUBLIC_IP_ENDPOINTS);
}

}  // namespace hubcli
