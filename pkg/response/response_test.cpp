/*
 * Checks the envelope's exact JSON text and ValidateStruct's reports, using two small request
 * records that declare their own field rules. The tests cover key order, null data, one entry per
 * failing field, and rule declarations that must come back as errors rather than passes.
 */
#include "pkg/response/response.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace pkg::response {
namespace {

using base::testing::IsOk;

// Each field is required only when the other is empty, so at least one of the two must be set.
struct JoinNetworkRequest {
  static constexpr std::string_view kValidationName = "JoinNetworkRequest";
  std::string NetworkID, Token;
  std::vector<FieldCheck> ValidationFields() const {
    return {{"NetworkID", !NetworkID.empty(), "required_without=Token"},
            {"Token", !Token.empty(), "required_without=NetworkID"}};
  }
};

struct LoginRequest {
  static constexpr std::string_view kValidationName = "LoginRequest";
  std::string Password;
  int Retries = 0;
  std::vector<FieldCheck> ValidationFields() const {
    // Retries carries only omitempty, so its value never causes a failure; only an empty Password
    // does.
    return {{"Password", !Password.empty(), "required"}, {"Retries", Retries != 0, "omitempty"}};
  }
};

TEST(ResponseTest, EnvelopeKeysInOrder) {
  // The data keys keep their given order, b before a, and the angle brackets are emitted
  // unescaped.
  EXPECT_EQ(Success(nlohmann::ordered_json{{"b", 1}, {"a", "<x>"}}).Dump(),
            R"({"code":200,"message":"success","data":{"b":1,"a":"<x>"}})");
  EXPECT_EQ(Success().Dump(), R"({"code":200,"message":"success","data":null})");
  EXPECT_EQ(Error(kCodeWrongPassword, "密码错误").Dump(),
            R"({"code":2001,"message":"密码错误","data":null})");
}

TEST(ResponseTest, RequiredWithoutReportsEveryFailingField) {
  const base::Error err = ValidateStruct(JoinNetworkRequest{});
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Message(),
      "Key: 'JoinNetworkRequest.NetworkID' Error:Field validation for 'NetworkID' failed on the "
      "'required_without' tag\n"
      "Key: 'JoinNetworkRequest.Token' Error:Field validation for 'Token' failed on the "
      "'required_without' tag");
  ASSERT_NE(base::As<ValidationErrors>(err), nullptr);
  EXPECT_EQ(base::As<ValidationErrors>(err)->Errors().size(), 2u);

  // Setting either field alone satisfies both rules.
  EXPECT_THAT(ValidateStruct(JoinNetworkRequest{"uuid", ""}), IsOk());
  EXPECT_THAT(ValidateStruct(JoinNetworkRequest{"", "CODE"}), IsOk());
}

TEST(ResponseTest, Required) {
  EXPECT_EQ(ValidateStruct(LoginRequest{}).Message(),
            "Key: 'LoginRequest.Password' Error:Field validation for 'Password' failed on the "
            "'required' tag");
  EXPECT_THAT(ValidateStruct(LoginRequest{"x", 0}), IsOk());
}

TEST(ResponseTest, MisdeclaredRulesAreErrorsNotPasses) {
  // Both calls must return a non-nil error: the first names a field the record does not list, the
  // second uses a tag the validator does not know.
  EXPECT_TRUE(ValidateFields("R", {{"A", false, "required_without=Missing"}}));
  EXPECT_TRUE(ValidateFields("R", {{"A", true, "max=3"}}));
}

}  // namespace
}  // namespace pkg::response
