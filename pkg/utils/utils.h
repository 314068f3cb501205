// Small helpers shared by the agent's layers: the salted password digest, the
// random text of the per-process AES key, the decryption of the password
// transport form and the API port test.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pkg::utils {

// Version carried by every login token. 0 at process start; a password change
// adds 1, which revokes every token issued before it. Always read and changed
// atomically, never under a lock.
extern std::atomic<int32_t> tokenVersion;

// n characters drawn uniformly from [a-zA-Z0-9] by the cryptographic random
// source; empty when the source fails.
std::string GenerateRandomString(size_t n);

// Lower-case hex MD5 of the password salt followed by text.
std::string Md5(std::string_view text);

// Decrypts the password transport form: standard base64 (with padding, line
// breaks skipped) of
// AES-CBC ciphertext under key, whose first 16 bytes are the IV. The padding
// is not removed: the caller gets every decrypted byte. Fails for bad base64,
// a key that is not 16, 24 or 32 bytes, or a length that is not a multiple
// of the block size. An empty text decrypts to the empty text.
base::Result<std::string> AesDecryptByKey(std::string_view crypted, std::string_view key);

// True when a TCP listener can be opened on all interfaces at port, on IPv4
// and on IPv6 where the host has it (each is closed again at once).
bool PortCheck(int port);

}  // namespace pkg::utils
