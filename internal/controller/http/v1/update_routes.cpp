// Self-update, restart and executable path routes.
//
// Not served yet: each hands the request on, so it is answered as a path no
// route serves (404).
#include "internal/controller/http/v1/routes.h"

namespace internal::controller::http::v1 {

base::Error zarvexRoutes::Executable(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::GetVersion(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::Update(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::UpdateSpeed(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::GetNowVersion(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::Restart(Ctx& c) { return c.Next(); }

}  // namespace internal::controller::http::v1
