/*
 * Implements the built-in error kinds behind New, Wrap, WithCause and Join, and the identity check
 * Is. Each kind is an immutable ErrorValue; wrapping kinds expose their causes through Unwrap, and
 * Is walks that tree with detail::WalkChain, comparing value pointers or asking each value's own
 * Is.
 */
#include "base/error.h"

namespace base {

// The default has no causes, so a chain walk stops at values that do not override it.
std::vector<Error> ErrorValue::Unwrap() const { return {}; }

namespace {

class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorValue {
 public:
  // append is true for Wrap, giving "context: cause", and false for WithCause, which shows only
  // its own text.
  WrapError(std::string text, Error cause, bool append)
      : text_(std::move(text)), cause_(std::move(cause)), append_(append) {}
  std::string Message() const override {
    return append_ ? text_ + ": " + cause_.Message() : text_;
  }
  std::vector<Error> Unwrap() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
  bool append_;
};

class JoinError final : public ErrorValue {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  // Example: members "one" and "b: a: not found" give "one\nb: a: not found".
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  // Returns every member, so Is and As search each joined branch.
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error New(std::string text) { return Make<TextError>(std::move(text)); }

Error Wrap(const Error& cause, std::string context) {
  if (!cause) return Error();
  return Make<WrapError>(std::move(context), cause, true);
}

Error WithCause(std::string text, const Error& cause) {
  // The cause is kept even when nil; WalkChain returns false for a nil Error, so the walk just
  // ends there.
  return Make<WrapError>(std::move(text), cause, false);
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (e) kept.push_back(e);
  }
  // Dropping nils first means an all-nil list gives nil instead of an empty joined error.
  if (kept.empty()) return Error();
  return Make<JoinError>(std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // A nil target matches only a nil err.
  if (!target) return !err;
  return detail::WalkChain(err, [&](const ErrorValue& v) {
    return &v == target.value() || v.Is(*target.value());
  });
}

}  // namespace base
