/*
 * Turns a member row and the link state into JSON objects whose keys keep the order written here.
 */
#include "internal/entity/entity.h"

namespace internal::entity {

nlohmann::ordered_json ToJSON(const ClientInfo& c) {
  return {{"OsName", c.OsName}, {"ip", c.IP},   {"mode", c.Mode},
          {"name", c.Name},     {"rtt", c.Rtt}, {"status", c.Status}};
}

nlohmann::ordered_json ToJSON(const GrpcStatus& s) {
  return {{"grpc_status", s.GrpcStatus}, {"stream_status", s.StreamStatus}};
}

}  // namespace internal::entity
