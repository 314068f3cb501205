// Public-address discovery: a GET of each lookup endpoint in turn, whose
// 200 reply is the caller's public address as plain text.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace hubcli {

struct PublicIPLookup {
  std::vector<std::string> endpoints;       // asked in order
  std::chrono::milliseconds timeout{2000};  // per attempt
  int retries = 2;  // after an attempt that failed in transport or timed out
  std::chrono::milliseconds retryWait{100};  // before the first retry, doubled after each
};

// The lookup of the built-in endpoints (PublicIPEndpoints()).
PublicIPLookup DefaultPublicIPLookup();

// The trimmed body of the first 200 reply that is not empty, asking the
// endpoints in order; empty text when none gives one. HTTPS replies are
// accepted only from servers whose certificate verifies.
std::string DiscoverPublicIP(const PublicIPLookup& lookup);

}  // namespace hubcli
