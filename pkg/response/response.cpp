/*
 * Builds the JSON answer envelope and checks request records against comma-separated field rules.
 * Success and Error fill a Response whose ToJSON emits code, message and data in insertion order.
 * ValidateFields walks each field's rules and collects at most one FieldError per field. It
 * returns them inside a ValidationErrors whose Message gives one line per entry. An unknown rule
 * tag, or a required_without naming a field the record does not list, returns a plain error at
 * once instead of a collected entry.
 */
#include "pkg/response/response.h"

#include <fmt/format.h>

#include <optional>

namespace pkg::response {

nlohmann::ordered_json Response::ToJSON() const {
  nlohmann::ordered_json j;
  j["code"] = Code;
  j["message"] = Message;
  j["data"] = Data;
  return j;
}

Response Success(nlohmann::ordered_json data) {
  return Response{kCodeSuccess, "success", std::move(data)};
}

Response Error(int code, std::string message) {
  return Response{code, std::move(message), nullptr};
}

std::string ValidationErrors::Message() const {
  std::string out;
  for (const auto& e : errs_) {
    // A line feed goes before every entry but the first, so there is no trailing separator; no
    // entries give an empty string.
    if (!out.empty()) out += '\n';
    out += fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag",
                       e.Namespace, e.Field, e.Tag);
  }
  return out;
}

base::Error ValidateFields(std::string_view record, const std::vector<FieldCheck>& fields) {
  // Looks the name up among the same record's fields. nullopt means the record does not list it.
  // If two entries share a name, the first one wins.
  auto present = [&](std::string_view name) -> std::optional<bool> {
    for (const auto& f : fields) {
      if (f.Name == name) return f.Present;
    }
    return std::nullopt;
  };
  std::vector<FieldError> errs;
  for (const auto& f : fields) {
    std::string_view rules = f.Rules;
    while (!rules.empty()) {
      // Splits off one rule per pass. With no comma left, the whole remainder is the last rule and
      // rules becomes empty, ending the loop: "required,omitempty" yields "required" and then
      // "omitempty".
      const size_t comma = rules.find(',');
      std::string_view rule = rules.substr(0, comma);
      rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
      const size_t eq = rule.find('=');
      const std::string_view tag = rule.substr(0, eq);
      const std::string_view param =
          eq == std::string_view::npos ? std::string_view() : rule.substr(eq + 1);

      bool ok = true;
      if (tag == "required") {
        ok = f.Present;
      } else if (tag == "required_without") {
        auto other = present(param);
        if (!other) {
          // A rule naming a field the record does not list is a programming error.
          return base::Errorf("validator: {}.{} names unknown field '{}'", record, f.Name, param);
        }
        // Fails only when both this field and the other are zero, which is why an empty
        // JoinNetworkRequest reports both of its fields.
        ok = *other || f.Present;
      } else if (tag == "omitempty" || tag.empty()) {
        // Empty tags come from doubled or trailing commas and, like omitempty, check nothing.
        continue;
      } else {
        return base::Errorf("validator: undefined validation function '{}' on field '{}'", tag,
                            f.Name);
      }
      if (!ok) {
        errs.push_back({fmt::format("{}.{}", record, f.Name), f.Name, std::string(tag)});
        // Stops at this field's first failing rule; the outer loop still checks the remaining
        // fields.
        break;
      }
    }
  }
  if (errs.empty()) return {};
  return base::Make<ValidationErrors>(std::move(errs));
}

}  // namespace pkg::response
