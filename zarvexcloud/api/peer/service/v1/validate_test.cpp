/*
 * Tests the validation operations. It runs LoginRequest's version rule over ASCII, multi-byte and
 * malformed UTF-8 input, and checks that every other message passes, including default map values,
 * list elements and absent messages. It also pins the exact error texts and the cause and
 * multi-error lookups callers use.
 */
#include "zarvexcloud/api/peer/service/v1/validate.h"

#include <gtest/gtest.h>

namespace {

namespace pv = peer::service::v1;
namespace tv = tag::service::v1;
using zarvexcloud::api::MultiError;
using zarvexcloud::api::ValidationError;

// Each case runs both Validate and ValidateAll; with a single rule they must agree, and
// ValidateAll wraps the lone error in a MultiError whose text equals the single error's text.
TEST(Validate, LoginRequestVersionLength) {
  struct Case {
    const char* what;
    std::string version;
    bool ok;
  } cases[] = {
      {"empty", "", false},
      {"one letter", "a", false},
      {"two letters", "ab", false},
      {"three letters", "abc", true},
      {"three CJK characters, nine bytes", "版本号", true},
      {"two-byte letter and a digit",
       "\xc3\xa9"
       "1",
       false},
      {"three invalid bytes count one each", "\xff\xff\xff", true},
      {"incomplete three-byte sequence counts two", "\xe6\x97", false},
      {"overlong form counts per byte", "\xc0\xaf", false},
      {"surrogate counts per byte", "\xed\xa0\x80", true},
      {"four-byte character and a letter",
       "\xf0\x9f\x98\x80"
       "a",
       false},
  };
  for (const auto& c : cases) {
    pv::LoginRequest m;
    m.set_version(c.version);
    base::Error one = pv::Validate(m);
    base::Error all = pv::ValidateAll(m);
    EXPECT_EQ(one.ok(), c.ok) << c.what;
    EXPECT_EQ(all.ok(), c.ok) << c.what;
    if (c.ok) continue;
    const auto* ve = base::As<pv::LoginRequestValidationError>(one);
    ASSERT_NE(ve, nullptr) << c.what;
    EXPECT_EQ(ve->Field(), "Version");
    EXPECT_EQ(ve->Reason(), "value length must be at least 3 runes");
    // A field-rule violation carries no cause and is not a key error.
    EXPECT_FALSE(ve->Cause());
    EXPECT_FALSE(ve->Key());
    EXPECT_EQ(ve->ErrorName(), "LoginRequestValidationError");
    EXPECT_EQ(one.Message(), "invalid LoginRequest.Version: value length must be at least 3 runes");
    const auto* me = base::As<pv::LoginRequestMultiError>(all);
    ASSERT_NE(me, nullptr) << c.what;
    ASSERT_EQ(me->AllErrors().size(), 1u);
    EXPECT_EQ(all.Message(), one.Message());
  }
}

// Default or barely set map values, list elements, and nested messages with unset fields all pass,
// since none of them reaches the version rule.
TEST(Validate, EverythingElsePasses) {
  pv::StreamResponse sr;
  (*sr.mutable_members())["b"].set_ip("x");
  (*sr.mutable_members())["a"];
  (*sr.mutable_routes())["10.0.0.0/8"];
  (*sr.mutable_other_members())["c"];
  pv::GetNetworksResponse nets;
  nets.add_networks()->set_name("n");
  pv::GetResponse get;
  get.add_tags()->set_id(1);
  tv::ListResponse list;
  list.add_tags();
  pv::GetOnlineRoutesMemberResponse routes;
  routes.add_nodeonlinemembers()->mutable_members();
  routes.add_routemembers();
  EXPECT_TRUE(pv::Validate(sr).ok());
  EXPECT_TRUE(pv::ValidateAll(sr).ok());
  EXPECT_TRUE(pv::ValidateAll(nets).ok());
  EXPECT_TRUE(pv::ValidateAll(get).ok());
  EXPECT_TRUE(tv::ValidateAll(list).ok());
  EXPECT_TRUE(pv::ValidateAll(routes).ok());
  EXPECT_TRUE(pv::Validate(pv::GetNetworkByUUIDResponse()).ok());
  EXPECT_TRUE(pv::Validate(pv::GetNetworksResponse()).ok());
  // Absent messages pass, the one that could fail included.
  EXPECT_TRUE(pv::Validate(static_cast<const pv::LoginRequest*>(nullptr)).ok());
  EXPECT_TRUE(pv::ValidateAll(static_cast<const pv::LoginRequest*>(nullptr)).ok());
  EXPECT_TRUE(pv::Validate(static_cast<const pv::StreamResponse*>(nullptr)).ok());
  // A LoginRequest embedded nowhere: its failure is its own.
  EXPECT_FALSE(pv::Validate(pv::LoginRequest()).ok());
}

// Texts take the form "invalid <Message>.<Field>: <reason>", become "invalid key for" when the key
// flag is set, gain " | caused by: " plus the cause's text when a cause is given; a MultiError
// joins its errors with "; ".
TEST(Validate, ErrorTexts) {
  auto inner = base::Make<pv::LoginRequestValidationError>("Version",
                                                           "value length must be at least 3 runes");
  struct Case {
    base::Error err;
    const char* text;
  } cases[] = {
      {base::Make<pv::StreamResponseValidationError>("Members[k]",
                                                     "embedded message failed validation", inner),
       "invalid StreamResponse.Members[k]: embedded message failed validation | caused by: invalid "
       "LoginRequest.Version: value length must be at least 3 runes"},
      {base::Make<pv::GetResponseValidationError>("Tags[0]", "bad", base::Error(), true),
       "invalid key for GetResponse.Tags[0]: bad"},
      {base::Make<tv::ListResponseValidationError>("Tags[1]", "bad"),
       "invalid ListResponse.Tags[1]: bad"},
      {base::Make<pv::GetLoginRecordResponseMultiError>(std::vector<base::Error>{
           base::Make<pv::GetLoginRecordResponseValidationError>("LoginRecords[0]", "r1"),
           base::Make<pv::GetLoginRecordResponseValidationError>("LoginRecords[1]", "r2")}),
       "invalid GetLoginRecordResponse.LoginRecords[0]: r1; invalid "
       "GetLoginRecordResponse.LoginRecords[1]: r2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
  // Causes stay reachable through the chain.
  EXPECT_TRUE(base::Is(cases[0].err, inner));
  EXPECT_EQ(base::As<ValidationError>(cases[1].err)->ErrorName(), "GetResponseValidationError");
  EXPECT_EQ(base::As<MultiError>(cases[3].err)->AllErrors().size(), 2u);
}

}  // namespace
