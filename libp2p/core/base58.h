// Base58 with the Bitcoin alphabet (peer ids, private-key text).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace libp2p::core {

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Leading zero bytes become leading '1' characters.
std::string Base58Encode(std::span<const uint8_t> data);

// Errors: "zero length string" for empty text, "high-bit set on invalid
// digit" for a byte above 127, "invalid base58 digit ('c')" for a character
// outside the alphabet, quoted as Go's %q quotes a rune ('0', '\x00', '\n',
// '\'').
base::Result<std::vector<uint8_t>> Base58Decode(std::string_view text);

}  // namespace libp2p::core
