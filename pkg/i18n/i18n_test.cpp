/*
 * Checks ChooseLanguage against a table of environment values, and checks that every key the
 * command line looks up has a non-empty text in both English and Chinese and that the two texts
 * differ.
 */
#include "pkg/i18n/i18n.h"

#include <gtest/gtest.h>

namespace pkg::i18n {
namespace {

TEST(I18nTest, LanguageChoice) {
  // Each case gives LANG, LC_ALL and LC_MESSAGES in that order, then the expected language code.
  struct Case {
    const char *lang, *lcAll, *lcMessages, *want;
  } cases[] = {
      {"en_US.UTF-8", "", "", "en"},
      {"C", "en_US.UTF-8", "", "zh"},  // LANG is set, and "c" is not "en"
      {"", "", "EN", "en"},
      {"", "en_GB.UTF-8", "zh_CN", "en"},
      {"zh_CN.UTF-8", "", "", "zh"},
      {"POSIX", "", "", "zh"},
      {"", "", "", "zh"},
      {"english", "", "", "zh"},
  };
  // The empty-LANG cases show the fallback order: LC_ALL's "en_GB" beats LC_MESSAGES's "zh_CN",
  // and "EN" counts as English once lower-cased. "english" has no "_", so its whole text is
  // compared with "en" and gives Chinese.
  for (const auto& c : cases) {
    // The streamed values name the failing case, because the table carries no case names.
    EXPECT_EQ(ChooseLanguage(c.lang, c.lcAll, c.lcMessages), c.want)
        << c.lang << "|" << c.lcAll << "|" << c.lcMessages;
  }
}

// A key missing from either language's table gives an empty text and fails the first two checks. A
// text copied unchanged into both tables fails the third.
TEST(I18nTest, EveryKeyInBothLanguages) {
  const char* keys[] = {"version",
                        "install",
                        "uninstall",
                        "join",
                        "list",
                        "help",
                        "config",
                        "network_id",
                        "token",
                        "port",
                        "host",
                        "client_name",
                        "area_name",
                        "last_time",
                        "status",
                        "mode",
                        "rtt",
                        "ip",
                        "os",
                        "name",
                        "success",
                        "error",
                        "failed",
                        "please_use_root",
                        "service_installed",
                        "service_uninstalled",
                        "service_install_failed",
                        "service_uninstall_failed",
                        "joining_network",
                        "join_network_success",
                        "join_network_failed",
                        "getting_network_list",
                        "get_network_list_failed",
                        "network_list",
                        "no_network_connections",
                        "help_long",
                        "help_example",
                        "config_file_path",
                        "join_long",
                        "list_long",
                        "network_id_help",
                        "token_help",
                        "port_help",
                        "host_help",
                        "serialize_request_failed",
                        "create_http_request_failed",
                        "send_http_request_failed",
                        "read_response_failed",
                        "server_error"};
  for (const char* k : keys) {
    EXPECT_FALSE(TIn("en", k).empty()) << k;
    EXPECT_FALSE(TIn("zh", k).empty()) << k;
    EXPECT_NE(TIn("en", k), TIn("zh", k)) << k;
  }
  // These two pin the exact wording, unit suffix included, beyond the non-empty checks.
  EXPECT_EQ(TIn("en", "rtt"), "RTT(ms)");
  EXPECT_EQ(TIn("zh", "rtt"), "延时(ms)");
  // An unknown key gives the empty text, not the key itself and not an error.
  EXPECT_EQ(TIn("en", "no_such_key"), "");
}

}  // namespace
}  // namespace pkg::i18n
