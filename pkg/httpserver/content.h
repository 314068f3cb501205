// Content types by file extension and byte ranges of a file (the two
// decisions behind Ctx::SendFile), and the decoders of request bodies in
// JSON and XML, kept free of I/O so tests and fuzz targets drive them
// directly.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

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

// How deeply a request body may nest. Every record a route takes is one or
// two levels deep; the bound keeps a parser that recurses per level (and
// the destructors of the trees they build) far from the end of a thread's
// stack, whatever a client sends.
inline constexpr size_t kMaxBodyDepth = 64;

// True when the arrays and objects of a JSON text nest more than maxDepth
// levels deep (brackets inside strings do not count). A linear scan that
// needs no valid JSON: it runs before any parser sees the text.
bool JSONTooDeep(std::string_view text, size_t maxDepth = kMaxBodyDepth);

// Parses a JSON text whose nesting is at most maxDepth; an error for
// invalid JSON and for a deeper text.
base::Result<nlohmann::json> ParseJSON(std::string_view text, size_t maxDepth = kMaxBodyDepth);

// True when the elements of an XML text nest more than maxDepth levels
// deep. Comments, CDATA sections, processing instructions and a DOCTYPE
// are skipped the way the XML parser skips them, and quoted attribute
// values hide what looks like markup, so the count never falls below what
// the parser will meet.
bool XMLTooDeep(std::string_view text, size_t maxDepth = kMaxBodyDepth);

// The child elements of an XML document's one root element, as (element
// name, text) in document order (attributes and comments left out); an
// error for malformed XML, no root or more than one, and a document nested
// deeper than maxDepth.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseXMLFields(
    std::string_view text, size_t maxDepth = kMaxBodyDepth);

}  // namespace pkg::httpserver
