// Traffic speed and NAT check routes.
//
// Not served yet: each hands the request on, so it is answered as a path no
// route serves (404).
#include "internal/controller/http/v1/routes.h"

namespace internal::controller::http::v1 {

base::Error zarvexRoutes::GetSpeedSSE(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::CheckNat(Ctx& c) { return c.Next(); }

}  // namespace internal::controller::http::v1
