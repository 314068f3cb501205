// Network, member and status routes.
//
// Not served yet: each hands the request on, so it is answered as a path no
// route serves (404).
#include "internal/controller/http/v1/routes.h"

namespace internal::controller::http::v1 {

base::Error zarvexRoutes::JoinNetwork(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::GetClientList(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::Close(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::GetTokens(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::GetClientName(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::SetClientName(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::GetConnStatus(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::DelNetwork(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::GetFrozenPeers(Ctx& c) { return c.Next(); }
base::Error zarvexRoutes::GetGrpcStatus(Ctx& c) { return c.Next(); }

}  // namespace internal::controller::http::v1
