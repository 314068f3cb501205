// Test helpers shared by the agent's layers: a log that keeps its lines, a
// scratch directory with a fresh configuration store, and the client side of
// the password transport.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "pkg/logger/logger.h"

namespace internal::testing {

// Keeps each call's message (the first argument's text) and its rendering.
class RecordingLog : public pkg::logger::Interface {
 public:
  void Log(pkg::logger::Level level, std::vector<pkg::logger::Arg> args) override {
    std::lock_guard lk(mu);
    lines.push_back(pkg::logger::FormatLine("t", level, args));
  }
  [[noreturn]] void FatalV(std::vector<pkg::logger::Arg>) override { std::abort(); }
  // True when some line holds every piece.
  bool Has(std::initializer_list<std::string> pieces) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      bool all = true;
      for (const auto& p : pieces) all = all && l.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};

// A directory of its own per test, removed afterwards.
inline std::filesystem::path ScratchDir() {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir =
      std::filesystem::temp_directory_path() / ("vz_agent_" + std::to_string(::getpid()) + "_" +
                                                info->test_suite_name() + "_" + info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A fresh configuration store over <dir>/conf/config.yaml holding yaml.
inline config::Config LoadConfig(const std::filesystem::path& dir, const std::string& yaml = "") {
  config::ResetStoreForTest();
  std::filesystem::create_directories(dir / "conf");
  if (!yaml.empty()) {
    FILE* f = std::fopen((dir / "conf" / "config.yaml").c_str(), "w");
    std::fputs(yaml.c_str(), f);
    std::fclose(f);
  }
  auto cfg = config::NewConfig((dir / "conf").string());
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  cfg->LogPath = (dir / "logs").string();
  return *cfg;
}

// What the web UI sends: base64 of AES-256-CBC (PKCS #7) of text under the
// 32-character key, the IV being the key's first 16 bytes.
inline std::string EncryptPassword(const std::string& text, const std::string& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(key.data()));
  std::string out(text.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + m);
  std::string b64(4 * ((out.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(out.data()),
                            static_cast<int>(out.size()));
  b64.resize(len);
  return b64;
}

}  // namespace internal::testing
