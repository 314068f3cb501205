// Validation operations of the tag schema's messages. The schema declares no
// rule, so only ListResponse visits anything (its tags) and no tag message
// fails.
#pragma once

#include "zarvexcloud/api/tag/service/v1/tag.pb.h"
#include "zarvexcloud/api/validate_impl.h"

namespace tag::service::v1 {

ZARVEX_VALIDATION_ERRORS(ListResponse);

ZARVEX_VALIDATE_DECL(CreateRequest)
ZARVEX_VALIDATE_DECL(CreateResponse)
ZARVEX_VALIDATE_DECL(DeleteRequest)
ZARVEX_VALIDATE_DECL(DeleteResponse)
ZARVEX_VALIDATE_DECL(ListRequest)
ZARVEX_VALIDATE_DECL(ListResponse)
ZARVEX_VALIDATE_DECL(BaseTag)
ZARVEX_VALIDATE_DECL(BindMemberRequest)
ZARVEX_VALIDATE_DECL(BindMemberResponse)
ZARVEX_VALIDATE_DECL(UnBindMemberRequest)
ZARVEX_VALIDATE_DECL(UnBindMemberResponse)

}  // namespace tag::service::v1
