/*
 * Tests for the error helpers: nil behaviour and messages of wrapped errors, Is following wrap,
 * WithCause and Join chains by identity, As recovering a typed error through a wrap, and Result
 * holding either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// A sentinel made once; tests compare against this exact value, not its text.
const Error kErrNotFound = New("not found");

// A typed error with no causes, used to check that As finds it beneath a wrap.
struct CodeError : ErrorValue {
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return fmt::format("code {}", code); }
  int code;
};

TEST(Error, NilAndTexts) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(nil.ok());
  EXPECT_EQ(nil.Message(), "");
  EXPECT_FALSE(Wrap(nil, "ctx")) << "wrapping success stays success";

  // Two wraps nest, so the outer text comes first and the sentinel's text last.
  Error e = Wrap(Wrap(kErrNotFound, "lookup peer"), "get network by identifier failed");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message(), "get network by identifier failed: lookup peer: not found");
  EXPECT_EQ(Wrapf(kErrNotFound, "peer {}", 7).Message(), "peer 7: not found");
  // WithCause keeps the cause for Is but shows only its own text.
  EXPECT_EQ(WithCause("custom text", kErrNotFound).Message(), "custom text");
}

TEST(Error, IsWalksTheChainByIdentity) {
  Error wrapped = Wrap(Wrap(kErrNotFound, "a"), "b");
  EXPECT_TRUE(Is(wrapped, kErrNotFound));
  EXPECT_TRUE(Is(WithCause("x", wrapped), kErrNotFound));
  // Same text, different identity.
  EXPECT_FALSE(Is(New("not found"), kErrNotFound));
  EXPECT_FALSE(Is(Error(), kErrNotFound));
  EXPECT_TRUE(Is(Error(), Error()));
  // The nil member is dropped, leaving two, joined by a newline.
  Error joined = Join({New("one"), Error(), wrapped});
  EXPECT_TRUE(Is(joined, kErrNotFound));
  EXPECT_EQ(joined.Message(), "one\nb: a: not found");
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Error, AsFindsTypedErrors) {
  Error e = Wrap(Make<CodeError>(42), "ctx");
  const CodeError* ce = As<CodeError>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 42);
  EXPECT_EQ(e.Message(), "ctx: code 42");
  // A plain text error is not a CodeError, so As gives nullptr.
  EXPECT_EQ(As<CodeError>(kErrNotFound), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  Result<std::string> bad = Wrap(kErrNotFound, "load");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kErrNotFound));
}

}  // namespace
}  // namespace base
