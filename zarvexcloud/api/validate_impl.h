// Shared pieces of the per-schema validation code; included only by the
// schemas' validate.cpp files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zarvexcloud/api/validation.h"

namespace zarvexcloud::api::detail {

// Collects violations; under Validate (all = false) the first one ends the run.
struct Violations {
  bool all;
  std::vector<base::Error> errs;
  bool Stop() const { return !all && !errs.empty(); }

  template <typename Multi>
  base::Error Result() {
    if (errs.empty()) return {};
    if (!all) return errs.front();
    return base::Make<Multi>(std::move(errs));
  }
};

// The check of one embedded message: the embedded message's own Validate or
// ValidateAll (found by overload on its type); an absent one passes.
template <typename Err, typename Sub>
void CheckEmbedded(Violations& v, const Sub* sub, std::string field) {
  base::Error e = v.all ? ValidateAll(sub) : Validate(sub);
  if (e)
    v.errs.push_back(base::Make<Err>(std::move(field), "embedded message failed validation", e));
}

}  // namespace zarvexcloud::api::detail

// Declares Validate and ValidateAll for message M; the pointer forms treat a
// null message as absent, which passes.
#define ZARVEX_VALIDATE_DECL(M)                                      \
  ::base::Error Validate(const M* m);                                \
  ::base::Error ValidateAll(const M* m);                             \
  inline ::base::Error Validate(const M& m) { return Validate(&m); } \
  inline ::base::Error ValidateAll(const M& m) { return ValidateAll(&m); }

// Defines both operations for a message that has nothing to check.
#define ZARVEX_VALIDATE_NOTHING(M)                \
  ::base::Error Validate(const M*) { return {}; } \
  ::base::Error ValidateAll(const M*) { return {}; }

// Defines both operations over `static void Check##M(Violations&, const M&)`.
#define ZARVEX_VALIDATE_WITH(M)                          \
  ::base::Error Validate(const M* m) {                   \
    if (!m) return {};                                   \
    ::zarvexcloud::api::detail::Violations v{false, {}}; \
    Check##M(v, *m);                                     \
    return v.Result<M##MultiError>();                    \
  }                                                      \
  ::base::Error ValidateAll(const M* m) {                \
    if (!m) return {};                                   \
    ::zarvexcloud::api::detail::Violations v{true, {}};  \
    Check##M(v, *m);                                     \
    return v.Result<M##MultiError>();                    \
  }
