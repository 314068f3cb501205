/*
 * Validation for the tag schema: only ListResponse has a check, which hands each tag to
 * CheckEmbedded as "Tags[i]" in index order and stops once v.Stop() is true, while every other
 * message is bound to no checks.
 */
#include "zarvexcloud/api/tag/service/v1/validate.h"

#include <fmt/format.h>

namespace tag::service::v1 {
namespace {
using zarvexcloud::api::detail::CheckEmbedded;
using zarvexcloud::api::detail::Violations;

void CheckListResponse(Violations& v, const ListResponse& m) {
  for (int i = 0; i < m.tags_size() && !v.Stop(); ++i) {
    CheckEmbedded<ListResponseValidationError>(v, &m.tags(i), fmt::format("Tags[{}]", i));
  }
}
}  // namespace

ZARVEX_VALIDATE_NOTHING(CreateRequest)
ZARVEX_VALIDATE_NOTHING(CreateResponse)
ZARVEX_VALIDATE_NOTHING(DeleteRequest)
ZARVEX_VALIDATE_NOTHING(DeleteResponse)
ZARVEX_VALIDATE_NOTHING(ListRequest)
ZARVEX_VALIDATE_WITH(ListResponse)
ZARVEX_VALIDATE_NOTHING(BaseTag)
ZARVEX_VALIDATE_NOTHING(BindMemberRequest)
ZARVEX_VALIDATE_NOTHING(BindMemberResponse)
ZARVEX_VALIDATE_NOTHING(UnBindMemberRequest)
ZARVEX_VALIDATE_NOTHING(UnBindMemberResponse)

}  // namespace tag::service::v1
