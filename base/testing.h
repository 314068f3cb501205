// gMock matchers for base::Error and base::Result, for tests only.
//   EXPECT_THAT(err, IsOk());
//   EXPECT_THAT(err, ErrorIs(ErrCanceled));
//   EXPECT_THAT(result.error(), HasMessage("dial: refused"));
#pragma once

#include <gmock/gmock.h>

#include "base/error.h"

namespace base::testing {

MATCHER(IsOk, "is OK") {
  if constexpr (requires { arg.ok(); }) {
    if (!arg.ok()) {
      if constexpr (requires { arg.error(); }) {
        *result_listener << "error: " << arg.error().Message();
      } else {
        *result_listener << "error: " << arg.Message();
      }
    }
    return arg.ok();
  }
}

MATCHER_P(ErrorIs, target, "error chain contains \"" + target.Message() + "\"") {
  Error e;
  if constexpr (requires { arg.error(); }) {
    e = arg.error();
  } else {
    e = arg;
  }
  *result_listener << "error: \"" << e.Message() << "\"";
  return base::Is(e, target);
}

MATCHER_P(HasMessage, text, "error text is \"" + std::string(text) + "\"") {
  Error e;
  if constexpr (requires { arg.error(); }) {
    e = arg.error();
  } else {
    e = arg;
  }
  *result_listener << "error: \"" << e.Message() << "\"";
  return e.Message() == std::string(text);
}

}  // namespace base::testing
