// The peer and tag schemas against their wire tables, and the wire forms
// that peers depend on.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

#include "zarvexcloud/api/descriptor.h"
#include "zarvexcloud/api/peer/service/v1/client.h"
#include "zarvexcloud/api/peer/service/v1/peer.pb.h"
#include "zarvexcloud/api/tag/service/v1/tag.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// "number name type" per field; type is string, int64, enum:<Name>,
// msg:<Name>, map:<Value>, with "repeated " in front of lists.
struct MessageRow {
  // Message name as declared in the .proto file; rows must follow declaration order, because
  // CheckFile pairs row i with message i of the file.
  const char* name;
  // Fields in declaration order, joined by "; ", in exactly the text DescribeMessage produces; an
  // empty string means the message has no fields at all.
  const char* fields;
};

// One row per message of peer.proto, 51 in all, so a row's index is the message's index in the
// file; StreamResponse is row 22 and UpdateMemberEndpointResponse row 50, the same numbers
// GzipFormAndIndexPaths asserts as their paths.
const MessageRow kPeerMessages[] = {
    {"UpdateStatusRequest", "1 uuid string; 2 status enum:PeerStatus"},
    {"UpdateStatusResponse", ""},
    {"UpdateNodeStatusRequest", "1 node_id string; 2 uuid string; 3 status string"},
    {"UpdateNodeStatusResponse", ""},
    {"UpdateVersionRequest", "1 version string"},
    {"UpdateVersionResponse", ""},
    {"UpdateNodeVersionRequest", "1 node_id string; 2 version string"},
    {"UpdateNodeVersionResponse", ""},
    {"UpdateNameRequest", "1 name string"},
    {"UpdateNameResponse", ""},
    {"UpdateNodeNameRequest", "1 node_id string; 2 name string"},
    {"UpdateNodeNameResponse", ""},
    {"GetNetworkByIdentifierRequest", "1 identifier string"},
    {"GetNetworkByIdentifierResponse", "1 uuid string; 2 name string"},
    {"GetNetworkByUUIDRequest", "1 uuid string"},
    {"GetNetworkByUUIDResponse", "1 network msg:Network"},
    {"GetNetworksRequest", ""},
    {"GetNetworksResponse", "1 networks repeated msg:Network"},
    {"GetNodeNetworksRequest", "1 node_id string"},
    {"GetNodeNetworksResponse", "1 networks repeated msg:Network"},
    {"Network", "1 id int64; 2 identifier string; 3 name string; 4 status string"},
    {"StreamRequest", "1 network_id int64"},
    {"StreamResponse",
     "1 code int64; 2 err_msg string; 3 members map:OnlineMember; 4 routes map:RouteInfo; "
     "5 other_members map:OtherMember; 6 relays repeated string"},
    {"RouteInfo", "1 gateway string; 2 p2p_id string"},
    {"OnlineMember",
     "1 p2p_id string; 2 ip string; 3 remark string; 4 name string; 5 version string; 6 arch "
     "string; "
     "7 os string; 8 node_id string; 9 create_at string; 10 update_at string; 11 delete_at string; "
     "12 endpoint string"},
    {"OtherMember",
     "1 p2p_id string; 2 ip string; 3 remark string; 4 name string; 5 version string; 6 arch "
     "string; "
     "7 os string; 8 node_id string; 9 create_at string; 10 update_at string; 11 delete_at string; "
     "12 status string"},
    {"NodeOnlineMember", "1 node_id string; 2 members msg:OnlineMember"},
    {"RouteMember", "1 routeCIDR string; 2 memberIP string; 3 p2p_id string"},
    {"GetOnlineRoutesMemberRequest", "1 peer_id int64; 2 network_id int64"},
    {"GetOnlineRoutesMemberResponse",
     "1 nodeOnlineMembers repeated msg:NodeOnlineMember; 2 routeMembers repeated msg:RouteMember"},
    {"UpdateMemberP2PIDRequest", "1 network_id int64; 2 p2p_id string"},
    {"UpdateMemberP2PIDResponse", ""},
    {"UpdateNodeMemberP2PIDRequest", "1 peer_id int64; 2 network_id int64; 3 p2p_id string"},
    {"UpdateNodeMemberP2PIDResponse", ""},
    {"JoinNetworkRequest", "1 uuid string; 2 public_ip string"},
    {"JoinNetworkResponse",
     "1 ip string; 2 network_id int64; 3 status string; 4 name string; 5 log_record_id int64; "
     "6 relays repeated string"},
    {"JoinNodeNetworkRequest",
     "1 node_id string; 2 node_name string; 3 node_os string; 4 node_arch string; 5 node_version "
     "string; "
     "6 node_mac string; 7 uuid string; 8 public_ip string"},
    {"JoinNodeNetworkResponse",
     "1 ip string; 2 network_id int64; 3 status string; 4 name string; 5 log_record_id int64; "
     "6 relays repeated string"},
    {"GetRequest", "1 peer_id int64; 2 network_id int64"},
    {"GetResponse",
     "1 id int64; 2 name string; 3 ip string; 4 p2p_id string; 6 status string; 7 create_at "
     "string; "
     "8 update_at string; 9 tags repeated msg:BaseTag; 10 os string; 11 arch string; 12 version "
     "string; "
     "13 last_online string; 14 remark string; 15 node_id string; 16 peer_id int64; 17 network_id "
     "int64"},
    {"LoginRequest",
     "1 name string; 2 arch string; 3 os string; 4 version string; 5 node_id string; 6 mac string"},
    {"LoginResponse", "1 peer_id int64; 2 log_record_id int64; 3 token string; 4 expire int64"},
    {"LogoutRequest", "1 peer_id int64"},
    {"LogoutResponse", ""},
    {"HeartbeatRequest", "1 peer_id int64; 2 network_id int64"},
    {"HeartbeatResponse", ""},
    {"GetLoginRecordRequest", "1 peer_id int64; 2 limit int64; 3 offset int64"},
    {"GetLoginRecordResponse",
     "1 login_records repeated msg:LoginRecord; 2 total int64; 3 limit int64; 4 offset int64"},
    {"LoginRecord",
     "1 id int64; 2 peer_id int64; 3 login_at string; 4 logout_at string; 5 ip string; 6 mac "
     "string; "
     "7 ip_info string"},
    {"UpdateMemberEndpointRequest", "1 peer_id int64; 2 network_id int64; 3 endpoint string"},
    {"UpdateMemberEndpointResponse", ""},
};

// The 11 tag.proto messages in declaration order; BaseTag sits at index 6 and UnBindMemberResponse
// at 10, matching the paths checked in GzipFormAndIndexPaths.
const MessageRow kTagMessages[] = {
    {"CreateRequest", "1 network_id int64; 2 name string"},
    {"CreateResponse", ""},
    {"DeleteRequest", "1 id repeated int64"},
    {"DeleteResponse", ""},
    {"ListRequest", "1 network_id int64"},
    {"ListResponse", "1 tags repeated msg:BaseTag"},
    {"BaseTag", "1 id int64; 2 name string; 3 network_id int64"},
    {"BindMemberRequest", "1 tag_id int64; 2 network_id int64; 3 peer_id int64"},
    {"BindMemberResponse", ""},
    {"UnBindMemberRequest", "1 tag_id int64; 2 network_id int64; 3 peer_id int64"},
    {"UnBindMemberResponse", ""},
};

// Builds the type part of a row. Maps are tested before the repeated check because a map field is
// also repeated; a map reports only the message type of its value, so this assumes every map value
// in the schemas is a message.
std::string Describe(const FieldDescriptor* f) {
  std::string t;
  // Example: StreamResponse.members renders as "map:OnlineMember"; the key type is not recorded,
  // so a change of key type would go unnoticed here.
  if (f->is_map()) return "map:" + f->message_type()->map_value()->message_type()->name();
  if (f->is_repeated()) t = "repeated ";
  switch (f->type()) {
    case FieldDescriptor::TYPE_STRING:
      return t + "string";
    case FieldDescriptor::TYPE_INT64:
      return t + "int64";
    case FieldDescriptor::TYPE_ENUM:
      return t + "enum:" + f->enum_type()->name();
    case FieldDescriptor::TYPE_MESSAGE:
      return t + "msg:" + f->message_type()->name();
    // Any type outside the table's vocabulary yields "other:<type>", which matches no row and so
    // fails the comparison instead of passing.
    default:
      return t + "other:" + f->type_name();
  }
}

// Renders one message as the fields text of a row, e.g. RouteInfo gives "1 gateway string; 2
// p2p_id string". Order is declaration order, and a skipped number simply shows as a gap, as in
// GetResponse's "4 p2p_id string; 6 status string".
std::string DescribeMessage(const google::protobuf::Descriptor* d) {
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (i) out += "; ";
    out += std::to_string(f->number()) + " " + f->name() + " " + Describe(f);
    // Implicit presence everywhere: no optional fields, no oneofs.
    EXPECT_FALSE(f->has_presence() && !f->message_type()) << d->name() << "." << f->name();
  }
  return out;
}

// Looks the file up in the generated pool by its proto path, so the file's generated code must be
// linked into this test binary.
void CheckFile(const char* fileName, const char* package, const MessageRow* rows, size_t n) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(fileName);
  // A failed ASSERT returns only from CheckFile, not from the calling TEST; the rest of this
  // helper is skipped.
  ASSERT_NE(file, nullptr) << fileName;
  EXPECT_EQ(file->package(), package);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // Asserted before the loop so a missing or extra message stops here instead of indexing past the
  // table; adding a message anywhere shifts every later index and fails here first.
  ASSERT_EQ(static_cast<size_t>(file->message_type_count()), n);
  for (size_t i = 0; i < n; ++i) {
    const auto* d = file->message_type(static_cast<int>(i));
    EXPECT_EQ(d->name(), rows[i].name) << "index " << i;
    EXPECT_EQ(DescribeMessage(d), rows[i].fields) << rows[i].name;
    // Checked separately because a oneof made only of message fields would pass the presence check
    // in DescribeMessage, since message fields always have presence.
    EXPECT_EQ(d->oneof_decl_count(), 0) << rows[i].name;
  }
}

TEST(Schema, PeerMessagesMatchTheWireTable) {
  CheckFile("peer/service/v1/peer.proto", "peer.service.v1", kPeerMessages,
            std::size(kPeerMessages));
}

TEST(Schema, TagMessagesMatchTheWireTable) {
  CheckFile("tag/service/v1/tag.proto", "tag.service.v1", kTagMessages, std::size(kTagMessages));
  // proto3 packs repeated scalar fields unless told otherwise; this pins DeleteRequest.id to the
  // packed form the Wire test expects as "0a0301ac02".
  const auto* id = tag::service::v1::DeleteRequest::descriptor()->field(0);
  EXPECT_TRUE(id->is_packed());
}

TEST(Schema, ImportsEnumAndServices) {
  const auto* file = peer::service::v1::StreamResponse::descriptor()->file();
  std::vector<std::string> deps;
  // Dependencies are listed in the order peer.proto imports them, so ElementsAre also checks that
  // order.
  for (int i = 0; i < file->dependency_count(); ++i) deps.push_back(file->dependency(i)->name());
  EXPECT_THAT(deps, ::testing::ElementsAre(
                        "buf/validate/validate.proto", "google/api/annotations.proto",
                        "gnostic/openapi/v3/annotations.proto", "tag/service/v1/tag.proto"));
  const auto* e = peer::service::v1::PeerStatus_descriptor();
  ASSERT_EQ(e->value_count(), 4);
  EXPECT_EQ(e->FindValueByNumber(3)->name(), "PEER_STATUS_FROZEN");

  // Rpc methods in declaration order; entry i must equal svc->method(i), and entry 2, "Stream", is
  // the one looked up again by index below.
  const char* methods[] = {"Login",
                           "Logout",
                           "Stream",
                           "GetLoginRecord",
                           "Get",
                           "JoinNetwork",
                           "JoinNodeNetwork",
                           "UpdateNodeMemberP2PID",
                           "UpdateMemberP2PID",
                           "GetNetworks",
                           "GetNodeNetworks",
                           "GetNetworkByIdentifier",
                           "GetNetworkByUUID",
                           "GetOnlineRoutesMember",
                           "UpdateName",
                           "UpdateNodeName",
                           "UpdateVersion",
                           "UpdateNodeVersion",
                           "UpdateStatus",
                           "UpdateNodeStatus",
                           "Heartbeat",
                           "UpdateMemberEndpoint"};
  const auto* svc = file->FindServiceByName("Peer");
  ASSERT_NE(svc, nullptr);
  // The literal 22 bounds both this assertion and the loop, so it must change together with the
  // methods array.
  ASSERT_EQ(svc->method_count(), 22);
  for (int i = 0; i < 22; ++i) {
    const auto* m = svc->method(i);
    EXPECT_EQ(m->name(), methods[i]);
    // Every method pairs with <Name>Request and <Name>Response, which is why both message tables
    // consist of such pairs.
    EXPECT_EQ(m->input_type()->name(), m->name() + "Request");
    EXPECT_EQ(m->output_type()->name(), m->name() + "Response");
    // Only Stream streams, and in both directions; every other method is unary on both sides.
    bool stream = m->name() == "Stream";
    EXPECT_EQ(m->client_streaming(), stream) << m->name();
    EXPECT_EQ(m->server_streaming(), stream) << m->name();
  }
  // FullMethodName yields the gRPC path "/<package>.<service>/<method>", as both asserted values
  // show.
  EXPECT_EQ(peer::service::v1::FullMethodName("UpdateMemberEndpoint"),
            "/peer.service.v1.Peer/UpdateMemberEndpoint");
  EXPECT_EQ(peer::service::v1::FullMethodName(svc->method(2)->name()),
            "/peer.service.v1.Peer/Stream");
  EXPECT_EQ(tag::service::v1::BaseTag::descriptor()->file()->service(0)->method_count(), 5);
}

// protoc derives a lowerCamelCase json_name from a field's name unless the field sets one: so
// GetResponse.peer_id becomes "peerId", while GetRequest.peer_id keeping "peer_id" and routeCIDR
// becoming "route_cidr" can only come from explicit names, and nodeOnlineMembers stays unchanged.
TEST(Schema, JsonNamesAndAnnotationsTravelInTheDescriptor) {
  using namespace peer::service::v1;
  struct Case {
    const google::protobuf::Descriptor* d;
    const char* field;
    const char* json;
  } cases[] = {
      {RouteMember::descriptor(), "routeCIDR", "route_cidr"},
      {RouteMember::descriptor(), "memberIP", "member_ip"},
      {GetRequest::descriptor(), "peer_id", "peer_id"},
      {GetResponse::descriptor(), "peer_id", "peerId"},
      {GetResponse::descriptor(), "last_online", "last_online"},
      {StreamRequest::descriptor(), "network_id", "networkId"},
      {GetOnlineRoutesMemberResponse::descriptor(), "nodeOnlineMembers", "nodeOnlineMembers"},
      {LoginRecord::descriptor(), "ip_info", "ip_info"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d->FindFieldByName(c.field)->json_name(), c.json) << c.d->name() << "." << c.field;
  }
  // The options are kept as serialised option data: the binding path with
  // its capital M, and the one validation rule.
  google::protobuf::FileDescriptorProto fdp;
  // FileDescriptorBytes returns the serialised FileDescriptorProto kept for the file; parsing it
  // exposes options that the runtime descriptor's accessors used above don't show.
  ASSERT_TRUE(fdp.ParseFromString(
      std::string(zarvexcloud::api::FileDescriptorBytes("peer/service/v1/peer.proto"))));
  // DebugString prints the HTTP binding as text, so a plain search finds the path with its exact
  // case.
  std::string text = fdp.DebugString();
  EXPECT_NE(text.find("/api/v1/zarvex/peer/get_online_route_Members"), std::string::npos);
  // Searched in the re-serialised bytes so the match does not depend on how DebugString prints
  // non-ASCII text.
  EXPECT_NE(fdp.SerializeAsString().find("\xe8\x8a\x82\xe7\x82\xb9\xe7\x99\xbb\xe5\xbd\x95"),
            std::string::npos);  // 节点登录
  bool validateRule = false;
  for (const auto& m : fdp.message_type()) {
    // field(3) is the fourth declared field, version (number 4), which carries the minimum-length
    // rule enforced in validate.cpp.
    if (m.name() != "LoginRequest") continue;
    // A non-zero size with no unknown fields means the rule parsed as a known extension, which
    // needs the validate schema linked in; an unrecognised extension would sit in unknown_fields
    // and make this false.
    validateRule =
        m.field(3).options().unknown_fields().empty() && m.field(3).options().ByteSizeLong() > 0;
  }
  EXPECT_TRUE(validateRule);
}

// Lowercase hex, two digits per byte, high nibble first: each nibble is 0 to 15 and prints as one
// digit, so byte 0xac gives "ac" and byte 0x05 gives "05".
std::string Hex(const std::string& s) {
  std::ostringstream o;
  for (unsigned char c : s) o << std::hex << (c >> 4) << (c & 15);
  return o.str();
}

// Expected bytes follow the protobuf wire format: each field starts with a tag of (number << 3) |
// wire type, and proto3 omits a field holding its zero value.
TEST(Wire, EncodingsPeersRelyOn) {
  using namespace peer::service::v1;
  struct Case {
    const char* what;
    std::string bytes;
    const char* hex;
  };
  UpdateMemberEndpointRequest ep;
  ep.set_network_id(7);
  ep.set_endpoint("a");
  UpdateStatusRequest st;
  st.set_uuid("u");
  st.set_status(PEER_STATUS_OFFLINE);
  StreamRequest neg;
  // For int64, -1 is sign-extended to 64 bits, so its varint is nine 0xff bytes and a final 01
  // after the tag 08.
  neg.set_network_id(-1);
  tag::service::v1::DeleteRequest del;
  del.add_id(1);
  // 300 as a varint is ac 02 (the low seven bits 0x2c with the continuation bit set, then 2), so
  // packed field 1 reads 0a, length 03, then 01 and ac 02.
  del.add_id(300);
  JoinNetworkResponse jr;
  // Repeated strings are never packed: each element gets its own tag 0x32 (field 6,
  // length-delimited), in insertion order.
  jr.add_relays("r1");
  jr.add_relays("r2");
  // Endpoint case traced: network_id, field 2 varint, gives tag 10 and value 07; endpoint, field 3
  // length-delimited, gives 1a, length 01, then "a" as 61; peer_id is zero and takes no bytes.
  Case cases[] = {
      {"empty response", UpdateStatusResponse().SerializeAsString(), ""},
      {"empty request", GetNetworksRequest().SerializeAsString(), ""},
      {"zero peer_id is left off", ep.SerializeAsString(), "10071a0161"},
      {"enum as varint", st.SerializeAsString(), "0a01751002"},
      {"negative int64 takes ten bytes", neg.SerializeAsString(), "08ffffffffffffffffff01"},
      {"packed ids", del.SerializeAsString(), "0a0301ac02"},
      {"empty packed list", tag::service::v1::DeleteRequest().SerializeAsString(), ""},
      {"repeated string in order", jr.SerializeAsString(), "32027231320272 32"},
  };
  for (auto& c : cases) {
    std::string want = c.hex;
    // Spaces in the expected hex are dropped so a case may group its bytes.
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(Hex(c.bytes), want) << c.what;
  }
  // Empty input is a valid encoding of any proto3 message, since proto3 has no required fields.
  EXPECT_TRUE(LogoutResponse().ParseFromString(""));
}

TEST(Wire, DecodingRules) {
  using namespace peer::service::v1;
  // members map with key "k" twice: entries {1:"k", 2:{2:"a"}} then {1:"k", 2:{2:"b"}}.
  std::string entryA = std::string(
      "\x0a\x01k\x12\x03\x12\x01"
      "a",
      8);
  std::string entryB = std::string(
      "\x0a\x01k\x12\x03\x12\x01"
      "b",
      8);
  // Tag 0x1a is field 3 (members), length-delimited; each entry is 8 bytes, so a single length
  // byte is enough.
  std::string wire = "\x1a" + std::string(1, char(entryA.size())) + entryA + "\x1a" +
                     std::string(1, char(entryB.size())) + entryB;
  StreamResponse r;
  ASSERT_TRUE(r.ParseFromString(wire));
  ASSERT_EQ(r.members().size(), 1u);
  // When a map key repeats on the wire, the later entry replaces the earlier one, so ip comes from
  // entryB.
  EXPECT_EQ(r.members().at("k").ip(), "b");

  // An enum number outside the schema and an unknown field both survive.
  std::string open =
      std::string("\x10\x07", 2) + std::string("\xf8\x01\x05", 3);  // status=7, field 31 varint 5
  UpdateStatusRequest s;
  ASSERT_TRUE(s.ParseFromString(open));
  EXPECT_EQ(static_cast<int>(s.status()), 7);
  // proto3 enums are open, so the out-of-range number is stored as is, and the unknown field is
  // kept and written back; re-encoding therefore reproduces the input exactly.
  EXPECT_EQ(s.SerializeAsString(), open);
  // EnumString falls back to the decimal number when no value of the enum has that number, and
  // gives the value's name otherwise.
  EXPECT_EQ(zarvexcloud::api::EnumString(PeerStatus_descriptor(), s.status()), "7");
  EXPECT_EQ(zarvexcloud::api::EnumString(PeerStatus_descriptor(), 3), "PEER_STATUS_FROZEN");

  // Clear drops the unknown data too.
  s.Clear();
  // Size zero shows Clear also dropped the kept unknown field, not just the known ones.
  EXPECT_EQ(s.ByteSizeLong(), 0u);

  // Invalid UTF-8 in a string field fails the whole message.
  JoinNetworkResponse jr;
  // Field 1 (ip) holds two bytes that are not valid UTF-8; proto3 checks string fields on parse,
  // so the whole parse fails.
  EXPECT_FALSE(jr.ParseFromString(std::string("\x0a\x02\xff\xfe", 4)));

  // Two tags of GetResponse decode as two records.
  GetResponse g;
  // Tag 0x4a is field 9 (tags), length-delimited; each 2-byte payload sets BaseTag.id, and each
  // occurrence of a repeated message field appends a new element instead of merging.
  ASSERT_TRUE(g.ParseFromString(std::string("\x4a\x02\x08\x01\x4a\x02\x08\x02", 8)));
  ASSERT_EQ(g.tags_size(), 2);
  EXPECT_EQ(g.tags(1).id(), 2);

  // Getters of an absent message give zero values.
  const auto& absent = GetNetworkByUUIDResponse::default_instance();
  EXPECT_FALSE(absent.has_network());
  // Default instances return zero, empty and first-enum-value results without any allocation by
  // the caller.
  EXPECT_EQ(StreamResponse::default_instance().code(), 0);
  EXPECT_TRUE(StreamResponse::default_instance().members().empty());
  EXPECT_EQ(UpdateStatusRequest::default_instance().status(), PEER_STATUS_UNSPECIFIED);
  EXPECT_EQ(UpdateStatusResponse().ShortDebugString(), "");
}

// Inflates a gzip stream: windowBits 15 + 16 makes zlib expect a gzip header and trailer, and
// Z_FINISH requires all output to fit the 64 KiB buffer in one call, so a larger descriptor stops
// short of Z_STREAM_END and fails the expectation.
std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out trims the buffer to the bytes actually produced.
  out.resize(zs.total_out);
  // Reached even after a failed EXPECT, because EXPECT does not return, so zlib's state is always
  // freed.
  inflateEnd(&zs);
  return out;
}

// Descriptor<T>() gives T's index path within its file (top-level index, then nested indices) and
// the file's gzip-compressed descriptor; StreamResponse is message 22 of peer.proto, hence path
// {22}.
TEST(Descriptor, GzipFormAndIndexPaths) {
  using zarvexcloud::api::Descriptor;
  namespace pv = peer::service::v1;
  namespace tv = tag::service::v1;
  EXPECT_EQ(Descriptor<pv::StreamResponse>().path, std::vector<int>{22});
  EXPECT_EQ(Descriptor<pv::UpdateMemberEndpointResponse>().path, std::vector<int>{50});
  EXPECT_EQ(Descriptor<pv::UpdateStatusRequest>().path, std::vector<int>{0});
  EXPECT_EQ(zarvexcloud::api::EnumDescriptor(pv::PeerStatus_descriptor()).path,
            std::vector<int>{0});
  // A nested type appends its index within the parent, giving {22, 0} for StreamResponse's first
  // nested type.
  EXPECT_EQ(Descriptor(pv::StreamResponse::descriptor()->nested_type(0)).path,
            (std::vector<int>{22, 0}));
  EXPECT_EQ(Descriptor<tv::CreateRequest>().path, std::vector<int>{0});
  EXPECT_EQ(Descriptor<tv::BaseTag>().path, std::vector<int>{6});
  EXPECT_EQ(Descriptor<tv::UnBindMemberResponse>().path, std::vector<int>{10});

  auto peerForm = Descriptor<pv::StreamResponse>();
  auto stored = zarvexcloud::api::FileDescriptorBytes("peer/service/v1/peer.proto");
  ASSERT_FALSE(stored.empty());
  // The gzip form must inflate to exactly the stored serialised descriptor of the file.
  EXPECT_EQ(Gunzip(peerForm.gzip), stored);
  // One form per file, shared by every message of it.
  EXPECT_EQ(Descriptor<pv::LoginRequest>().gzip.data(), peerForm.gzip.data());
  EXPECT_EQ(Descriptor<tv::CreateRequest>().gzip.data(),
            Descriptor<tv::UnBindMemberResponse>().gzip.data());
  EXPECT_EQ(Gunzip(Descriptor<tv::BaseTag>().gzip),
            zarvexcloud::api::FileDescriptorBytes("tag/service/v1/tag.proto"));

  // Each type is findable by its full name in the process-wide registry.
  EXPECT_NE(
      DescriptorPool::generated_pool()->FindMessageTypeByName("peer.service.v1.StreamResponse"),
      nullptr);
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName("tag.service.v1.BaseTag"),
            nullptr);
}

}  // namespace
