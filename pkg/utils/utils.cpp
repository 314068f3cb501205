#include "pkg/utils/utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/global/global.h"

namespace pkg::utils {

std::atomic<int32_t> tokenVersion{0};

namespace {
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Standard base64 with padding, strict: the length is a multiple of 4 and
// '=' appears only at the end. Line breaks (CR and LF) are skipped wherever
// they stand, as Go's decoder does; error offsets count them.
base::Result<std::string> DecodeBase64(std::string_view raw) {
  std::string in;
  std::vector<size_t> at;  // offset in raw of each byte of in
  in.reserve(raw.size());
  at.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' || raw[i] == '\n') continue;
    in.push_back(raw[i]);
    at.push_back(i);
  }
  at.push_back(raw.size());
  if (in.size() % 4 != 0) {
    return base::Errorf("illegal base64 data at input byte {}", at[in.size() - in.size() % 4]);
  }
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = value(c);
      if (v[k] < 0 || pad > 0) {
        return base::Errorf("illegal base64 data at input byte {}", at[i + k]);
      }
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}
}  // namespace

std::string GenerateRandomString(size_t n) {
  std::string out;
  out.reserve(n);
  // Rejection sampling keeps the choice uniform over the 62 characters.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  unsigned char buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) return "";
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string Md5(std::string_view text) {
  const std::string salt = internal::global::PasswordSalt();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx.get(), salt.data(), salt.size());
  EVP_DigestUpdate(ctx.get(), text.data(), text.size());
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

base::Result<std::string> AesDecryptByKey(std::string_view crypted, std::string_view key) {
  auto decoded = DecodeBase64(crypted);
  if (!decoded.ok()) return decoded.error();
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_cbc();
      break;
    case 24:
      cipher = EVP_aes_192_cbc();
      break;
    case 32:
      cipher = EVP_aes_256_cbc();
      break;
    default:
      return base::Errorf("crypto/aes: invalid key size {}", key.size());
  }
  const std::string& data = *decoded;
  if (data.size() % 16 != 0) return base::New("crypto/cipher: input not full blocks");
  if (data.empty()) return std::string();

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, k, k) != 1) {
    return base::New("crypto/aes: cipher setup failed");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);  // padding stays in the result
  std::string out(data.size(), '\0');
  int n = 0;
  int tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) !=
          1) {
    return base::New("crypto/aes: decryption failed");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

namespace {

// Whether a listener can be opened on port at the wildcard address of family.
// A host without IPv6 has nothing there to hold the port.
bool ListenFree(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return family == AF_INET6 && errno == EAFNOSUPPORT;
  // Same options as the API listener, so a port left in TIME_WAIT counts as free.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    // Only the IPv6 side here; the IPv4 side is checked on its own.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_any;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *a;
  }
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd, 1) == 0;
  // An IPv6 stack present but without a usable address counts as free.
  if (!ok && family == AF_INET6 && errno == EADDRNOTAVAIL) ok = true;
  ::close(fd);
  return ok;
}

}  // namespace

bool PortCheck(int port) {
  if (port < 0 || port > 65535) return false;
  // The API listens on both families: a port held on either one is busy.
  return ListenFree(AF_INET, port) && ListenFree(AF_INET6, port);
}

}  // namespace pkg::utils
