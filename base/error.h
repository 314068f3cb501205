// Errors as values, in the manner of Go's error interface.
//
// An Error is either nil (default-constructed, "no error") or holds an
// immutable, shared ErrorValue. `if (err)` is true when there IS an error,
// like Go's `err != nil`. Errors compose by wrapping: Wrap(cause, "dial")
// gives the text "dial: <cause text>" and keeps the cause reachable for Is and
// As. Sentinel errors are Error values created once (base::New) and compared
// by identity, exactly like Go's `var ErrX = errors.New("...")`.
//
// Error is cheap to copy (one shared_ptr) and safe to share between threads:
// its value is never mutated after construction.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace base {

class Error;

// The dynamic part of an error. Derive from it to make a typed error that
// callers can recover with As<T>().
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The full text of this error, including any wrapped cause.
  virtual std::string Message() const = 0;
  // The wrapped causes, if any (Go's Unwrap() error / Unwrap() []error).
  virtual std::vector<Error> Unwrap() const;
  // Lets a typed error declare itself equal to a target (Go's Is method).
  virtual bool Is(const ErrorValue& target) const {
    (void)target;
    return false;
  }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  explicit operator bool() const { return v_ != nullptr; }
  bool ok() const { return v_ == nullptr; }
  // The error's text; empty for a nil error.
  std::string Message() const { return v_ ? v_->Message() : std::string(); }
  const ErrorValue* value() const { return v_.get(); }

  // Identity: two Errors are equal when they hold the same value (or both nil).
  friend bool operator==(const Error& a, const Error& b) { return a.v_ == b.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

// A plain error with a fixed text (Go's errors.New).
Error New(std::string text);

// fmt-style construction without wrapping (Go's fmt.Errorf without %w).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause". Wrapping a nil cause gives nil, so
// `return Wrap(DoThing(), "do thing");` passes success through.
Error Wrap(const Error& cause, std::string context);

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// An error with its own text that still wraps a cause (Go's
// fmt.Errorf("...%w...")); the cause's text is not appended.
Error WithCause(std::string text, const Error& cause);

// Several errors at once (Go's errors.Join): texts joined by new lines; nil
// members are dropped and an all-nil list gives nil.
Error Join(const std::vector<Error>& errs);

// True when err or any error it wraps is target (by identity or through a
// typed error's Is method).
bool Is(const Error& err, const Error& target);

// The first error in err's chain whose value is a T, or nullptr.
template <typename T>
const T* As(const Error& err);

// Creates a typed error: base::Make<MyError>(args...).
template <typename T, typename... Args>
Error Make(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorValue, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

namespace detail {
template <typename F>
bool WalkChain(const Error& err, F&& f) {
  if (!err) return false;
  if (f(*err.value())) return true;
  for (const Error& c : err.value()->Unwrap()) {
    if (WalkChain(c, f)) return true;
  }
  return false;
}
}  // namespace detail

template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  detail::WalkChain(err, [&](const ErrorValue& v) {
    found = dynamic_cast<const T*>(&v);
    return found != nullptr;
  });
  return found;
}

// A value or an error. Holds exactly one of them.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; nil when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
