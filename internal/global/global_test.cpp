/*
 * Checks that an environment variable replaces a built-in setting only when it is set and not
 * empty.
 */
#include "internal/global/global.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(GlobalTest, EnvironmentOverridesOnlyWhenNotEmpty) {
  // The comma operator clears the variable before the read, so builtIn holds the build default;
  // only its port is checked.
  const std::string builtIn = (unsetenv("VZ_SAAS_URL"), internal::global::SaasUrl());
  EXPECT_EQ(builtIn.substr(builtIn.rfind(':')), ":9000");

  setenv("VZ_SAAS_URL", "", 1);
  EXPECT_EQ(internal::global::SaasUrl(), builtIn);
  setenv("VZ_SAAS_URL", "127.0.0.1:19000", 1);
  EXPECT_EQ(internal::global::SaasUrl(), "127.0.0.1:19000");
  unsetenv("VZ_SAAS_URL");

  setenv("VZ_PASSWORD_SALT", "abcdefghij0123456789", 1);
  EXPECT_EQ(internal::global::PasswordSalt(), "abcdefghij0123456789");
  unsetenv("VZ_PASSWORD_SALT");
}

}  // namespace
