// Texts of the command line in English or Chinese, chosen once from the
// environment: the first non-empty of LANG, LC_ALL, LC_MESSAGES; its part
// before the first "_", in lower case, "en" gives English, anything else
// (unset, "C", "POSIX", ...) Chinese.
#pragma once

#include <string>
#include <string_view>

namespace pkg::i18n {

// "en" or "zh" for the given variable values (LANG wins over LC_ALL).
std::string ChooseLanguage(std::string_view lang, std::string_view lcAll,
                           std::string_view lcMessages);

// The process's language, chosen at the first call.
const std::string& Language();

// The text of key in the process's language; empty for an unknown key.
const std::string& T(std::string_view key);
// The text of key in the given language ("en", else Chinese).
const std::string& TIn(std::string_view language, std::string_view key);

}  // namespace pkg::i18n
