// Error types of the control-plane messages' validation operations.
//
// Every message with a check has a pair of types named after it
// (LoginRequestValidationError, LoginRequestMultiError); they derive from
// the two classes here, so callers can match either the message's own type
// or any violation (base::As<ValidationError>).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zarvexcloud::api {

// One violation.
class ValidationError : public base::ErrorValue {
 public:
  ValidationError(std::string messageName, std::string field, std::string reason,
                  base::Error cause = {}, bool key = false)
      : messageName_(std::move(messageName)),
        field_(std::move(field)),
        reason_(std::move(reason)),
        cause_(std::move(cause)),
        key_(key) {}

  const base::Error& Cause() const { return cause_; }
  // "invalid [key for ]<Message>.<field>: <reason>[ | caused by: <cause>]"
  std::string Error() const { return Message(); }
  std::string ErrorName() const { return messageName_ + "ValidationError"; }
  const std::string& Field() const { return field_; }
  bool Key() const { return key_; }
  const std::string& Reason() const { return reason_; }

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

 private:
  std::string messageName_;
  std::string field_;
  std::string reason_;
  base::Error cause_;
  bool key_;
};

// Every violation of one message, in the order found.
class MultiError : public base::ErrorValue {
 public:
  explicit MultiError(std::vector<base::Error> errors) : errors_(std::move(errors)) {}
  const std::vector<base::Error>& AllErrors() const { return errors_; }
  std::string Error() const { return Message(); }
  // The element texts joined by "; ".
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return errors_; }

 private:
  std::vector<base::Error> errors_;
};

// Number of characters in s counted the way UTF-8 decoders count runes: a
// valid sequence is one, and each byte that starts no valid sequence is one.
size_t RuneCount(std::string_view s);

}  // namespace zarvexcloud::api

// Declares <Name>ValidationError and <Name>MultiError for message Name.
#define ZARVEX_VALIDATION_ERRORS(Name)                                                          \
  class Name##ValidationError final : public ::zarvexcloud::api::ValidationError {              \
   public:                                                                                      \
    Name##ValidationError(std::string field, std::string reason, ::base::Error cause = {},      \
                          bool key = false)                                                     \
        : ValidationError(#Name, std::move(field), std::move(reason), std::move(cause), key) {} \
  };                                                                                            \
  class Name##MultiError final : public ::zarvexcloud::api::MultiError {                        \
   public:                                                                                      \
    using MultiError::MultiError;                                                               \
  }
