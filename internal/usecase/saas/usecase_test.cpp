/*
 * Tests the UseCase on a real Helper built by HelperFixture, whose config file is seeded with two
 * saved networks, u-b (last_time 200) listed before u-a (100). Each check reads both the in-memory
 * list through config::GetNetworks and the written config.yaml, so it shows what every use case
 * persists and in which order. Password tests also follow the shared token counter.
 */
#include "internal/usecase/saas/usecase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tools/testing/saas_helper_testing.h"
#include "pkg/utils/utils.h"

namespace internal::usecase::saas {
namespace {

using internal::testing::EncryptPassword;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UseCaseTest : public repo::saas::testing::HelperFixture {
 protected:
  // u-b comes first in the seed, so any test that ends with u-a first shows that a join moved it.
  std::string Yaml() override {
    return "client_name: 本机a\n"
           "networks:\n"
           "  - network_id: u-b\n    client_name: n1\n    area_name: b\n    last_time: 200\n"
           "  - network_id: u-a\n    client_name: n1\n    area_name: lab\n    last_time: 100\n";
  }
  void SetUp() override {
    HelperFixture::SetUp();
    MakeHelper();
    // uc belongs to this derived fixture, so it is destroyed before the base fixture's helper that
    // it points to.
    uc = New(*helper);
  }
  std::string File() { return ReadFile(dir / "conf" / "config.yaml"); }
  std::vector<std::string> SavedIDs() {
    auto store = config::GetNetworks();
    std::vector<std::string> ids;
    for (const auto& n : store) ids.push_back(n.NetworkID);
    return ids;
  }
  std::unique_ptr<UseCase> uc;
};

TEST_F(UseCaseTest, JoinByCodeMovesTheSavedNetworkToTheFront) {
  // The code LAB1 joins u-a, a saved network, so it is refreshed and moved ahead of u-b in memory,
  // in the file and in GetNetworks.
  ASSERT_FALSE(uc->JoinNetworkByToken("LAB1"));
  EXPECT_THAT(SavedIDs(), ::testing::ElementsAre("u-a", "u-b"));
  EXPECT_LT(File().find("u-a"), File().find("u-b")) << File();
  auto mem = uc->GetNetworks();
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->front().NetworkID, "u-a") << "the in-memory list takes the saved order";
}

TEST_F(UseCaseTest, JoinByIdSavesOnlyASavedNetwork) {
  std::string before = File();
  // u-b is saved, so the join writes the file even though u-b already heads the list.
  ASSERT_FALSE(uc->JoinNetwork("u-b"));  // saved: refreshed and written
  EXPECT_NE(File(), before);
  EXPECT_THAT(SavedIDs(), ::testing::ElementsAre("u-b", "u-a"));

  ASSERT_FALSE(uc->DelNetwork("u-b"));
  std::string afterDel = File();
  EXPECT_THAT(SavedIDs(), ::testing::ElementsAre("u-a"));
  // After the delete, u-b is no longer saved, so the join returns an empty list and the file stays
  // byte-for-byte the same.
  ASSERT_FALSE(uc->JoinNetwork("u-b"));  // not saved any more: nothing written
  EXPECT_EQ(File(), afterDel);
  EXPECT_THAT(SavedIDs(), ::testing::ElementsAre("u-a"));
}

TEST_F(UseCaseTest, DeletingAnUnsavedNetworkWritesNothing) {
  std::string before = File();
  EXPECT_FALSE(uc->DelNetwork("u-unknown"));
  EXPECT_EQ(File(), before);
  EXPECT_EQ(uc->GetNetworks()->size(), 2u);
}

TEST_F(UseCaseTest, PasswordChangesBumpTheTokenCounterAndBadTextChangesNothing) {
  std::string key = uc->GetAesKey();
  int32_t v0 = pkg::utils::tokenVersion.load();

  // "abc" is 3 bytes; PKCS #7 pads it to one 16-byte block with 13 bytes of value 0x0d, and the
  // stored hash is the MD5 of those 16 bytes.
  ASSERT_FALSE(uc->SetPwd(EncryptPassword("abc", key)));
  EXPECT_EQ(pkg::utils::tokenVersion.load(), v0 + 1);
  // The digest covers the password with its PKCS #7 padding.
  EXPECT_EQ(config::GetPwd(), pkg::utils::Md5(std::string("abc") + std::string(13, '\x0d')));

  // Text that fails decryption returns the wrapped error and keeps both the counter and the
  // earlier hash.
  auto err = uc->SetPwd("not base64!");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("hub cli set password error: ", 0), 0u) << err.Message();
  EXPECT_EQ(pkg::utils::tokenVersion.load(), v0 + 1);
  EXPECT_TRUE(config::PwdExist());

  // An empty password clears the hash and bumps the counter again.
  ASSERT_FALSE(uc->SetPwd(""));
  EXPECT_EQ(pkg::utils::tokenVersion.load(), v0 + 2);
  EXPECT_FALSE(config::PwdExist());
}

TEST_F(UseCaseTest, RenameWithSavedNetworkRenamesItsEntry) {
  ASSERT_FALSE(uc->SetClientName("新名字"));
  EXPECT_EQ(uc->GetClientName(), "新名字");
  EXPECT_NE(File().find("client_name: 新名字"), std::string::npos) << File();
  // A true error means the empty name was refused.
  EXPECT_TRUE(uc->SetClientName(""));
}

TEST(UseCaseWithoutRepository, CloseFailsWithTheNamedError) {
  UseCase uc(nullptr);
  EXPECT_EQ(uc.Close(), ErrHubCliHelperNil());
  EXPECT_EQ(uc.Close().Message(), "hub cli helper is nil");
}

}  // namespace
}  // namespace internal::usecase::saas
