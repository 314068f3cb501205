// Content types by file extension and byte ranges of a file: the two
// decisions behind Ctx::SendFile, kept free of I/O so tests drive them
// directly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace pkg::httpserver {

// Extension ("." included, any case) to content type, from a mime.types
// file over a small built-in table. Text types without a charset get
// "; charset=utf-8".
class MimeTypes {
 public:
  // The built-in table only.
  MimeTypes();
  // The built-in table, then every line of the file at path (a missing or
  // unreadable file leaves the built-in table alone).
  explicit MimeTypes(const std::string& path);

  // /etc/mime.types, read once on first use.
  static const MimeTypes& System();

  // Empty when the extension is unknown.
  std::string ByExtension(std::string_view ext) const;
  // The type for a file path's extension, "application/octet-stream" when
  // unknown.
  std::string ForPath(std::string_view path) const;

 private:
  void Set(std::string ext, std::string type);
  std::map<std::string, std::string, std::less<>> types_;
};

// One satisfiable byte range of a file.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

enum class RangeResult {
  kWhole,          // no usable Range header: answer the whole file
  kPartial,        // answer 206 with the range
  kUnsatisfiable,  // answer 416 with "Content-Range: bytes */size"
};

// A Range header against a file of size bytes (RFC 9110 14.1.2): one
// "bytes" range-spec, its end clamped to the file. Malformed headers, other
// units and multiple ranges are ignored, as the RFC allows.
RangeResult ParseRange(std::string_view header, uint64_t size, ByteRange* out);

}  // namespace pkg::httpserver
