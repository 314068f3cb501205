// Structured fields of log entries and the text forms of their values.
//
// A Field is a key and its value already encoded as JSON, so a field made
// once (With, a logger's context) costs nothing more per entry. Both line
// formats write fields as JSON: the JSON lines as members of the entry's
// object, the console lines as one trailing object.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace libp2p::logging {

// The text form of a duration: "1.5s", "0s", "1h2m0.5s", "150ms", "1.2µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// Appends s as a quoted JSON string. Control characters other than \n, \r
// and \t become \u00XX; bytes that are not UTF-8 become \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// Appends a number as JSON text. Floats are written in plain decimal form,
// shortest that reads back the same; NaN and infinities as the strings
// "NaN", "+Inf", "-Inf".
void AppendJSONFloat(std::string& out, double v);

class Field {
 public:
  Field(std::string key, std::string json) : key_(std::move(key)), json_(std::move(json)) {}

  const std::string& Key() const { return key_; }
  // The value, encoded as JSON.
  const std::string& JSON() const { return json_; }

  friend bool operator==(const Field&, const Field&) = default;

 private:
  std::string key_;
  std::string json_;
};

namespace detail {

template <typename T>
using Plain = std::remove_cvref_t<T>;

template <typename T>
inline constexpr bool kIsDuration = false;
template <typename R, typename P>
inline constexpr bool kIsDuration<std::chrono::duration<R, P>> = true;

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
concept CharType = std::same_as<Plain<T>, char>;

// Appends v as a JSON value.
template <typename T>
void AppendJSONValue(std::string& out, const T& v) {
  using P = Plain<T>;
  if constexpr (std::is_same_v<P, std::nullptr_t>) {
    out += "null";
  } else if constexpr (std::is_same_v<P, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (CharType<P>) {
    AppendJSONString(out, std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<P>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_enum_v<P>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::underlying_type_t<P>>(v));
  } else if constexpr (std::is_floating_point_v<P>) {
    AppendJSONFloat(out, static_cast<double>(v));
  } else if constexpr (kIsDuration<P>) {
    AppendJSONString(out, FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v)));
  } else if constexpr (std::is_same_v<P, base::Error>) {
    AppendJSONString(out, v.Message());
  } else if constexpr (kIsOptional<P>) {
    if (v) {
      AppendJSONValue(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (StringLike<P>) {
    AppendJSONString(out, std::string_view(v));
  } else if constexpr (std::ranges::input_range<const P>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONValue(out, e);
    }
    out.push_back(']');
  } else if constexpr (fmt::is_formattable<P>::value) {
    AppendJSONString(out, fmt::format("{}", v));
  } else {
    static_assert(sizeof(P) == 0, "no log encoding for this type: give it a fmt formatter");
  }
}

// Appends the plain text of v, as a message operand.
template <typename T>
void AppendText(std::string& out, const T& v) {
  using P = Plain<T>;
  if constexpr (std::is_same_v<P, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (CharType<P>) {
    out.push_back(v);
  } else if constexpr (std::is_same_v<P, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (kIsDuration<P>) {
    out += FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<P, base::Error>) {
    out += v ? v.Message() : std::string("<nil>");
  } else if constexpr (StringLike<P>) {
    out += std::string_view(v);
  } else if constexpr (std::is_enum_v<P> && !fmt::is_formattable<P>::value) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::underlying_type_t<P>>(v));
  } else if constexpr (fmt::is_formattable<P>::value) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else {
    static_assert(sizeof(P) == 0, "no text form for this type: give it a fmt formatter");
  }
}

template <typename T>
inline constexpr bool kIsTextOperand = StringLike<Plain<T>> || CharType<Plain<T>>;

}  // namespace detail

inline Field String(std::string key, std::string_view v) {
  std::string j;
  AppendJSONString(j, v);
  return Field(std::move(key), std::move(j));
}
inline Field Int(std::string key, int64_t v) { return Field(std::move(key), std::to_string(v)); }
inline Field Uint(std::string key, uint64_t v) { return Field(std::move(key), std::to_string(v)); }
inline Field Float(std::string key, double v) {
  std::string j;
  AppendJSONFloat(j, v);
  return Field(std::move(key), std::move(j));
}
inline Field Bool(std::string key, bool v) { return Field(std::move(key), v ? "true" : "false"); }
inline Field Duration(std::string key, std::chrono::nanoseconds d) {
  std::string j;
  AppendJSONString(j, FormatDuration(d));
  return Field(std::move(key), std::move(j));
}
// An error under the given key; a nil error is written as null.
inline Field NamedError(std::string key, const base::Error& err) {
  if (!err) return Field(std::move(key), "null");
  std::string j;
  AppendJSONString(j, err.Message());
  return Field(std::move(key), std::move(j));
}
// An error under the key "error".
inline Field Err(const base::Error& err) { return NamedError("error", err); }

// Any value with a JSON or text form: numbers, booleans, texts, durations,
// errors, optionals, ranges of those, and anything fmt can format (as text).
template <typename T>
Field Any(std::string key, const T& v) {
  std::string j;
  detail::AppendJSONValue(j, v);
  return Field(std::move(key), std::move(j));
}

}  // namespace libp2p::logging
