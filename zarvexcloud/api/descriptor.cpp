/*
 * Serves the two control-plane schema files from the descriptor tables the generated code links
 * in. Find maps a file name to a static record; FileDescriptorBytes reads the table in place,
 * while FileDescriptorGzip compresses it once per record and hands out views into the stored
 * result. Descriptor and EnumDescriptor pair that gzip with an index path built by walking
 * containing types outward.
 */
#include "zarvexcloud/api/descriptor.h"

#include <zlib.h>

#include <mutex>
#include <stdexcept>

#include "zarvexcloud/api/peer/service/v1/peer.pb.h"
#include "zarvexcloud/api/tag/service/v1/tag.pb.h"

namespace zarvexcloud::api {
namespace {

struct SchemaFile {
  const google::protobuf::internal::DescriptorTable* table;
  std::once_flag once;
  std::string gzip;
};

// Function-local statics are built once even under concurrent first calls; the name must equal a
// table's filename exactly.
SchemaFile* Find(std::string_view fileName) {
  static SchemaFile peer{&descriptor_table_peer_2fservice_2fv1_2fpeer_2eproto, {}, {}};
  static SchemaFile tag{&descriptor_table_tag_2fservice_2fv1_2ftag_2eproto, {}, {}};
  for (SchemaFile* f : {&peer, &tag}) {
    if (fileName == f->table->filename) return f;
  }
  return nullptr;
}

}  // namespace

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound is the worst case, so one Z_FINISH pass fits all output and the string is then
  // trimmed to total_out.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

std::string_view FileDescriptorBytes(std::string_view fileName) {
  SchemaFile* f = Find(fileName);
  if (!f) return {};
  return std::string_view(f->table->descriptor, static_cast<size_t>(f->table->size));
}

std::string_view FileDescriptorGzip(std::string_view fileName) {
  SchemaFile* f = Find(fileName);
  if (!f) return {};
  // Concurrent first callers wait for a single run; if Gzip throws, the flag stays unset and the
  // next call tries again.
  std::call_once(f->once,
                 [f] { f->gzip = Gzip(std::string_view(f->table->descriptor, f->table->size)); });
  return f->gzip;
}

DescriptorForm Descriptor(const google::protobuf::Descriptor* d) {
  DescriptorForm form{FileDescriptorGzip(d->file()->name()), {}};
  // Each outer index goes to the front: a message at index 1 nested in top-level message 22 yields
  // [22, 1].
  for (const auto* cur = d; cur; cur = cur->containing_type())
    form.path.insert(form.path.begin(), cur->index());
  return form;
}

DescriptorForm EnumDescriptor(const google::protobuf::EnumDescriptor* d) {
  DescriptorForm form{FileDescriptorGzip(d->file()->name()), {d->index()}};
  for (const auto* cur = d->containing_type(); cur; cur = cur->containing_type()) {
    form.path.insert(form.path.begin(), cur->index());
  }
  return form;
}

std::string EnumString(const google::protobuf::EnumDescriptor* d, int number) {
  if (const auto* v = d->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

}  // namespace zarvexcloud::api
