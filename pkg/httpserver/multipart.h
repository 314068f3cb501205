// multipart/form-data (RFC 7578 over the RFC 2046 framing), parsed as it
// arrives.
//
// MultipartParser takes the body in pieces of any size and reports each
// part's header and its content through callbacks; it keeps at most one
// part's header block and one delimiter's worth of bytes between calls, so a
// body of any length is parsed in bounded memory. Every bound is a Limits
// field; input past one is an error, as is any framing fault (no opening
// delimiter, a header line without a colon, a body that ends before the
// closing delimiter).
//
// ParseForm is the whole-body convenience on top: it collects the fields and
// file parts of a buffered body. File contents are not copied: they point
// into the body, which must outlive the Form.
//
// Thread safety: none; one parser per body.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pkg::httpserver {

// A part's header as far as a form cares.
struct PartHeader {
  std::string name;          // Content-Disposition name
  std::string filename;      // Content-Disposition filename; empty for a plain field
  bool hasFilename = false;  // filename given (even empty)
  std::string contentType;   // Content-Type, as sent
};

class MultipartParser {
 public:
  struct Limits {
    size_t maxParts = 256;
    // One part's header block, the blank line included.
    size_t maxHeaderBytes = 16 << 10;
  };
  struct Callbacks {
    std::function<base::Error(const PartHeader&)> onPartBegin;
    std::function<base::Error(std::string_view)> onPartData;  // any number of calls per part
    std::function<base::Error()> onPartEnd;
  };

  MultipartParser(std::string boundary, Limits limits, Callbacks cb);

  // Feeds the next bytes of the body. After an error every further call
  // returns it again.
  base::Error Feed(std::string_view data);
  // The body has ended: an error unless the closing delimiter was seen.
  base::Error Finish();

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue };
  // Parses from the front of w, removing what it used.
  base::Error Step(std::string_view& w, bool* progressed);
  base::Error ParseHeaders(std::string_view block, PartHeader* out);
  base::Error Fail(base::Error e);

  std::string delimiter_;  // "\r\n--" + boundary
  Limits limits_;
  Callbacks cb_;
  State state_ = State::kPreamble;
  bool atStart_ = true;
  std::string buf_;  // input not yet used, between calls
  size_t parts_ = 0;
  base::Error err_;
};

// The boundary parameter of a multipart/form-data content type, or an error
// when the type is another one or the boundary is missing or malformed.
base::Result<std::string> FormBoundary(std::string_view contentType);

// A media type's parameters: type/subtype lower-cased, parameter names
// lower-cased, quoted values unquoted. Nullopt for text that is no media type.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::string Param(std::string_view name) const;
};
std::optional<MediaType> ParseMediaType(std::string_view text);

struct FilePart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string_view content;  // a piece of the parsed body
};

// A parsed form: plain fields and file parts, in body order.
struct Form {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<FilePart> files;
  const std::string* Value(std::string_view name) const;
  const FilePart* File(std::string_view name) const;
};

base::Result<Form> ParseForm(std::string_view body, std::string_view contentType,
                             MultipartParser::Limits limits = {});

}  // namespace pkg::httpserver
