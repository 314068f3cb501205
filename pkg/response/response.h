// The JSON envelope of the /api/zarvex answers and the request validation
// that the handlers share.
//
// Envelope codes: 200 success ("success"), 1000 bad parameters, 1003 refused
// or failed operation, 2001 wrong password. The HTTP status that goes with a
// code is the handler's choice.
#pragma once

#include <concepts>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pkg::response {

inline constexpr int kCodeSuccess = 200;
inline constexpr int kCodeBadParams = 1000;
inline constexpr int kCodeFailed = 1003;
inline constexpr int kCodeWrongPassword = 2001;

struct Response {
  int Code = 0;
  std::string Message;
  nlohmann::ordered_json Data;  // null when there is none

  // {"code":...,"message":...,"data":...} in that key order.
  nlohmann::ordered_json ToJSON() const;
  std::string Dump() const { return ToJSON().dump(); }
};

// Code 200, message "success", data as given.
Response Success(nlohmann::ordered_json data = nullptr);
// The given code and message, data null.
Response Error(int code, std::string message);

// ---- validation ----------------------------------------------------------
//
// A request record takes part in validation by naming itself and listing its
// fields with their rules, the way struct tags would:
//
//   struct JoinNetworkRequest {
//     static constexpr std::string_view kValidationName = "JoinNetworkRequest";
//     std::string NetworkID, Token;
//     std::vector<response::FieldCheck> ValidationFields() const {
//       return {{"NetworkID", !NetworkID.empty(), "required_without=Token"},
//               {"Token", !Token.empty(), "required_without=NetworkID"}};
//     }
//   };
//
// Rules, comma-separated: "required" (the field holds a non-zero value; for a
// field that is itself a record: that record is not all zero) and
// "required_without=Other" (required when the field Other holds a zero
// value). A field's rules are checked in order and its first failing rule is
// reported.
struct FieldCheck {
  std::string Name;  // the record's field name (not its JSON key)
  bool Present;      // the field holds a value other than its type's zero
  std::string Rules;
};

struct FieldError {
  std::string Namespace;  // "Record.Field"
  std::string Field;
  std::string Tag;
};

// The error ValidateStruct returns: one line per failing field,
// "Key: '<Record.Field>' Error:Field validation for '<Field>' failed on the
// '<tag>' tag", lines joined by a line feed.
class ValidationErrors : public base::ErrorValue {
 public:
  explicit ValidationErrors(std::vector<FieldError> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  const std::vector<FieldError>& Errors() const { return errs_; }

 private:
  std::vector<FieldError> errs_;
};

template <class T>
concept Validatable = requires(const T& t) {
  { T::kValidationName } -> std::convertible_to<std::string_view>;
  { t.ValidationFields() } -> std::same_as<std::vector<FieldCheck>>;
};

base::Error ValidateFields(std::string_view record, const std::vector<FieldCheck>& fields);

// Checks v against its field rules; nil when every rule holds.
template <Validatable T>
base::Error ValidateStruct(const T& v) {
  return ValidateFields(T::kValidationName, v.ValidationFields());
}

}  // namespace pkg::response
