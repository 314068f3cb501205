// gMock matchers for base::Error and base::Result, and a real-time wait, for
// tests only.
//   EXPECT_THAT(err, IsOk());
//   EXPECT_THAT(err, ErrorIs(ErrCanceled));
//   EXPECT_THAT(result.error(), HasMessage("dial: refused"));
//   EXPECT_TRUE(Eventually([&] { return seen.load(); }));
#pragma once

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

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

// Polls pred in real time until it holds (true) or limit has passed (false).
// For state that other threads change, where there is no event to await.
template <typename F>
bool Eventually(F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace base::testing
