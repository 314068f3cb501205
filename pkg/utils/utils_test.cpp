#include "pkg/utils/utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <utility>

#include "base/testing.h"

namespace pkg::utils {
namespace {

using base::testing::IsOk;

std::string Base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// AES-CBC with PKCS#7 padding, the IV being the key's first 16 bytes: what the
// web UI sends.
std::string EncryptForTransport(const std::string& plain, const std::string& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, k);
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return Base64(out);
}

TEST(UtilsTest, GenerateRandomString) {
  EXPECT_EQ(GenerateRandomString(0), "");
  const std::string a = GenerateRandomString(32);
  ASSERT_EQ(a.size(), 32u);
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_NE(a, GenerateRandomString(32));
  // Every character of the alphabet turns up in a long draw.
  const std::string big = GenerateRandomString(20000);
  for (char c : std::string("azAZ09")) EXPECT_NE(big.find(c), std::string::npos) << c;
}

TEST(UtilsTest, Md5PrefixesTheSalt) {
  setenv("VZ_PASSWORD_SALT", "a", 1);
  EXPECT_EQ(Md5("bc"), "900150983cd24fb0d6963f7d28e17f72");  // md5("abc")
  EXPECT_EQ(Md5(""), "0cc175b9c0f1b6a831c399e269772661");    // md5("a")
  setenv("VZ_PASSWORD_SALT", "12345678901234567890", 1);
  EXPECT_EQ(Md5("secret"), Md5("secret"));
  EXPECT_NE(Md5("secret"), Md5("Secret"));
  unsetenv("VZ_PASSWORD_SALT");
}

TEST(UtilsTest, AesDecryptKeepsPadding) {
  const std::string key = "0123456789abcdef";
  auto plain = AesDecryptByKey(EncryptForTransport("pwd", key), key);
  ASSERT_THAT(plain.error(), IsOk());
  ASSERT_EQ(plain->size(), 16u);
  EXPECT_EQ(plain->substr(0, 3), "pwd");
  EXPECT_EQ(plain->substr(3), std::string(13, '\x0d'));

  auto empty = AesDecryptByKey("", key);
  ASSERT_THAT(empty.error(), IsOk());
  EXPECT_EQ(*empty, "");
}

TEST(UtilsTest, AesDecryptSkipsLineBreaks) {
  const std::string key = "0123456789abcdef";
  const std::string whole = EncryptForTransport("a longer password", key);  // 32 bytes
  auto want = AesDecryptByKey(whole, key);
  ASSERT_THAT(want.error(), IsOk());
  for (const std::string& broken :
       {whole.substr(0, 20) + "\r\n" + whole.substr(20),
        whole.substr(0, 3) + "\n" + whole.substr(3) + "\n", "\r\n" + whole,
        whole.substr(0, 41) + "\n\n" + whole.substr(41)}) {
    auto got = AesDecryptByKey(broken, key);
    ASSERT_THAT(got.error(), IsOk()) << broken;
    EXPECT_EQ(*got, *want);
  }
  // Offsets in errors count the skipped bytes, as Go's decoder reports them.
  EXPECT_EQ(AesDecryptByKey("\n\nQU!D", key).error().Message(),
            "illegal base64 data at input byte 4");
  EXPECT_FALSE(AesDecryptByKey("QUJD\tRUZH", key).ok()) << "only CR and LF are skipped";
}

TEST(UtilsTest, AesDecryptRejectsBadInput) {
  const std::string key = "0123456789abcdef";
  struct Case {
    std::string crypted, key, why;
  } cases[] = {
      {Base64(std::string(20, 'x')), key, "20 bytes are not whole blocks"},
      {"not base64!", key, "not base64"},
      {"QUJD=EFH", key, "padding in the middle"},
      {EncryptForTransport("pwd", key), "short", "key of 5 bytes"},
  };
  for (const auto& c : cases) {
    auto r = AesDecryptByKey(c.crypted, c.key);
    EXPECT_FALSE(r.ok()) << c.why;
  }
}

// A loopback listener of family at a port below the kernel's ephemeral range,
// free on the other family too, or {-1, -1}. A port the kernel picks is free
// on the picked family only (another socket may hold it on the other one),
// and once closed it may be handed to the next connection's local end:
// either makes PortCheck rightly call it busy in a busy run. Below that range
// the kernel hands out nothing on its own.
std::pair<int, int> ListenAtQuietPort(int family) {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  constexpr int kFrom = 10000;
  if (low <= kFrom) return {-1, -1};
  std::mt19937 rng(std::random_device{}());
  const int one = 1;
  auto bound = [&](int fam, int port, bool loopback) {
    const int fd = ::socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (fam == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      a->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      a->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  const int other = family == AF_INET ? AF_INET6 : AF_INET;
  for (int tries = 0; tries < 200; ++tries) {
    const int port = kFrom + static_cast<int>(rng() % static_cast<unsigned>(low - kFrom));
    const int probe = bound(other, port, false);
    if (probe < 0) continue;
    ::close(probe);
    const int fd = bound(family, port, true);
    if (fd >= 0) return {fd, port};
  }
  return {-1, -1};
}

TEST(UtilsTest, PortCheck) {
  const auto [fd, port] = ListenAtQuietPort(AF_INET);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(PortCheck(port));  // held on loopback, so not free on all interfaces
  ::close(fd);
  EXPECT_TRUE(PortCheck(port));
  EXPECT_TRUE(PortCheck(port));  // the check itself leaves the port free
}

TEST(UtilsTest, PortHeldOnlyOnIPv6IsBusy) {
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (v6 < 0) GTEST_SKIP() << "no IPv6 on this host";
  ::close(v6);
  const auto [fd, port] = ListenAtQuietPort(AF_INET6);
  if (fd < 0) GTEST_SKIP() << "no IPv6 loopback on this host";
  EXPECT_FALSE(PortCheck(port));
  ::close(fd);
  EXPECT_TRUE(PortCheck(port));
}

}  // namespace
}  // namespace pkg::utils
