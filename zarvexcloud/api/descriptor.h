// Descriptor forms of the control-plane schema files that the generated C++
// code does not offer by itself: the gzip form of each file's serialised
// descriptor, made once per file on first request and shared by every caller
// for the life of the process, and the index path of each message and enum
// within its file (top-level messages in schema order, nested ones below
// their parent; StreamResponse is [22], PeerStatus [0]).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <vector>

namespace zarvexcloud::api {

struct DescriptorForm {
  std::string_view gzip;  // the file's descriptor, gzip (RFC 1952); lives as long as the process
  std::vector<int> path;  // index path within the file
};

// The serialised descriptor of a schema file exactly as the generated code
// carries it (constant data, read in place); empty for a file that is not
// one of the control-plane schemas ("peer/service/v1/peer.proto",
// "tag/service/v1/tag.proto").
std::string_view FileDescriptorBytes(std::string_view fileName);
// Its gzip form; empty for other files. Made once under the file's guard.
std::string_view FileDescriptorGzip(std::string_view fileName);

// Descriptor form of a message type or of a message's type.
DescriptorForm Descriptor(const google::protobuf::Descriptor* d);
inline DescriptorForm Descriptor(const google::protobuf::Message& m) {
  return Descriptor(m.GetDescriptor());
}
template <typename M>
DescriptorForm Descriptor() {
  return Descriptor(M::descriptor());
}
DescriptorForm EnumDescriptor(const google::protobuf::EnumDescriptor* d);

// The name of an enum number, or its decimal text when the enum has no
// value with that number (enums are open: unknown numbers survive a decode).
std::string EnumString(const google::protobuf::EnumDescriptor* d, int number);

// gzip (RFC 1952) of a byte string.
std::string Gzip(std::string_view data);

}  // namespace zarvexcloud::api
