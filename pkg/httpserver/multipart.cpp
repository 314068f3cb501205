/*
 * Parses multipart/form-data bodies. ParseMediaType reads header values of the form type/subtype
 * plus parameters, and FormBoundary takes the boundary from one. MultipartParser is a push state
 * machine: each Feed runs Step until a step makes no progress, and buf_ keeps the unused tail for
 * the next call. The states run from preamble through delimiter line, headers and body, and the
 * closing delimiter moves to the epilogue. The parser reports each part through callbacks, and the
 * first error sticks. ParseForm feeds a whole body once and collects fields, plus file parts whose
 * contents stay views into that body.
 */
#include "pkg/httpserver/multipart.h"

#include <algorithm>

#include "base/ascii.h"

namespace pkg::httpserver {

namespace {

// Transport padding after a delimiter is linear white space; more than this
// before the line ends is no padding.
constexpr size_t kMaxPadding = 256;
// RFC 2046 allows 70; some clients send longer ones.
constexpr size_t kMaxBoundary = 200;

// Token characters are visible ASCII other than the HTTP separators.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// First match, compared exactly; names are already lower-cased. A missing parameter and an empty
// one both give "".
std::string MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

// Reads token ["/" token], then any number of ";" name "=" value, where a value is a token or a
// quoted string.
std::optional<MediaType> ParseMediaType(std::string_view text) {
  MediaType mt;
  size_t i = 0;
  const size_t n = text.size();
  auto skipWS = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  auto token = [&] {
    const size_t start = i;
    while (i < n && IsTokenChar(text[i])) ++i;
    return text.substr(start, i - start);
  };
  skipWS();
  std::string_view major = token();
  if (major.empty()) return std::nullopt;
  mt.type = base::AsciiLower(major);
  // The subtype is optional, so "form-data; name=x" parses with type "form-data".
  if (i < n && text[i] == '/') {
    ++i;
    std::string_view minor = token();
    if (minor.empty()) return std::nullopt;
    mt.type += '/';
    mt.type += base::AsciiLower(minor);
  }
  for (;;) {
    skipWS();
    if (i == n) break;
    // Anything but ';' after a type or value rejects the text, as in "text/plain x".
    if (text[i] != ';') return std::nullopt;
    ++i;
    skipWS();
    // "text/plain;" parses with no parameters.
    if (i == n) break;  // a trailing ';'
    std::string key = base::AsciiLower(token());
    if (key.empty()) return std::nullopt;
    skipWS();
    if (i == n || text[i] != '=') return std::nullopt;
    ++i;
    skipWS();
    std::string value;
    // Inside quotes a backslash takes the next character as is: "a\"b" gives a"b. An unclosed
    // quote rejects the text.
    if (i < n && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < n) c = text[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      value = std::string(token());
      if (value.empty()) return std::nullopt;
    }
    for (const auto& p : mt.params) {
      // A repeated name rejects the whole value, so Param never has to choose between two
      // boundaries.
      if (p.first == key) return std::nullopt;  // duplicate parameter
    }
    mt.params.emplace_back(std::move(key), std::move(value));
  }
  return mt;
}

base::Result<std::string> FormBoundary(std::string_view contentType) {
  auto mt = ParseMediaType(contentType);
  // The type is already lower-cased, so "Multipart/Form-Data" is accepted.
  if (!mt || mt->type != "multipart/form-data") {
    return base::New("request Content-Type isn't multipart/form-data");
  }
  std::string b = mt->Param("boundary");
  if (b.empty() || b.size() > kMaxBoundary) return base::New("multipart: invalid boundary");
  for (char c : b) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters, DEL and non-ASCII bytes are refused; a quoted space passes.
    if (u < 0x20 || u >= 0x7f) return base::New("multipart: invalid boundary");
  }
  return b;
}

// ---- MultipartParser --------------------------------------------------------

MultipartParser::MultipartParser(std::string boundary, Limits limits, Callbacks cb)
    : delimiter_("\r\n--" + boundary), limits_(limits), cb_(std::move(cb)) {}

// Dropping the buffer frees held input; err_ makes every later Feed and Finish return this error.
base::Error MultipartParser::Fail(base::Error e) {
  err_ = std::move(e);
  buf_.clear();
  return err_;
}

base::Error MultipartParser::Feed(std::string_view data) {
  if (err_) return err_;
  // Bytes after the closing delimiter are ignored.
  if (state_ == State::kEpilogue) return {};
  // The input is parsed where it lies; only what a step could not yet use
  // (a partial header block or delimiter) is kept for the next call.
  const bool held = !buf_.empty();
  // Held bytes are joined with the new data, so a header block or delimiter split across calls
  // becomes contiguous. Otherwise the data is parsed in place without a copy.
  if (held) buf_.append(data);
  std::string_view w = held ? std::string_view(buf_) : data;
  for (;;) {
    bool progressed = false;
    if (auto e = Step(w, &progressed)) return Fail(std::move(e));
    if (!progressed) break;
  }
  if (held) {
    // w is a suffix of buf_: with 10 bytes held and 3 left unused, the first 7 are erased.
    buf_.erase(0, buf_.size() - w.size());
  } else {
    // The caller's data may not outlive this call, so its unused tail is copied.
    buf_.assign(w);
  }
  return {};
}

base::Error MultipartParser::Finish() {
  if (err_) return err_;
  if (state_ != State::kEpilogue) return Fail(base::New("multipart: unexpected end of body"));
  return {};
}

base::Error MultipartParser::Step(std::string_view& w, bool* progressed) {
  // A delimiter that begins in the last keep bytes cannot be matched yet. With boundary "xyz" the
  // delimiter "\r\n--xyz" has 7 bytes, so 6 are held back.
  const size_t keep = delimiter_.size() - 1;  // a delimiter may start in the tail
  switch (state_) {
    case State::kPreamble: {
      if (atStart_) {
        // The first delimiter may open the body without a line break.
        const std::string_view first = std::string_view(delimiter_).substr(2);
        // While the input so far could still grow into that opening, nothing is decided.
        if (w.size() < first.size() && first.starts_with(w)) return {};
        atStart_ = false;
        if (w.starts_with(first)) {
          w.remove_prefix(first.size());
          state_ = State::kAfterDelimiter;
          *progressed = true;
          return {};
        }
      }
      // Otherwise the preamble is skipped up to a CRLF-prefixed delimiter.
      const size_t p = w.find(delimiter_);
      if (p == std::string_view::npos) {
        if (w.size() > keep) w.remove_prefix(w.size() - keep);
        return {};
      }
      w.remove_prefix(p + delimiter_.size());
      state_ = State::kAfterDelimiter;
      *progressed = true;
      return {};
    }
    case State::kAfterDelimiter: {
      // Two bytes are needed to tell "--" from padding or CRLF.
      if (w.size() < 2) return {};
      if (w[0] == '-' && w[1] == '-') {
        // A closing delimiter: whatever follows is epilogue and is dropped.
        w = {};
        state_ = State::kEpilogue;
        *progressed = true;
        return {};
      }
      size_t i = 0;
      while (i < w.size() && (w[i] == ' ' || w[i] == '\t')) ++i;
      if (i > kMaxPadding) return base::New("multipart: malformed delimiter line");
      if (i + 2 > w.size()) {
        // The line is still incomplete: the parser waits unless the byte after the padding already
        // rules out CRLF.
        if (i < w.size() && w[i] != '\r') return base::New("multipart: malformed delimiter line");
        return {};
      }
      if (w[i] != '\r' || w[i + 1] != '\n') return base::New("multipart: malformed delimiter line");
      w.remove_prefix(i + 2);
      state_ = State::kHeaders;
      *progressed = true;
      return {};
    }
    case State::kHeaders: {
      size_t end;  // bytes of the header block, blank line included
      // A CRLF right away means a part with no headers; the blank line is the whole block.
      if (w.size() >= 2 && w[0] == '\r' && w[1] == '\n') {
        end = 2;
      } else {
        const size_t p = w.find("\r\n\r\n");
        if (p == std::string_view::npos) {
          // Failing once the limit is reached, before any blank line is found, bounds buf_ while
          // headers arrive.
          if (w.size() >= limits_.maxHeaderBytes)
            return base::New("multipart: part header too large");
          return {};
        }
        end = p + 4;
      }
      // This also catches a whole oversized block that arrives in one chunk.
      if (end > limits_.maxHeaderBytes) return base::New("multipart: part header too large");
      if (++parts_ > limits_.maxParts) return base::New("multipart: too many parts");
      PartHeader h;
      // end-2 drops the blank line's CRLF, leaving lines that each end in CRLF.
      if (auto e = ParseHeaders(w.substr(0, end - 2), &h)) return e;
      w.remove_prefix(end);
      if (cb_.onPartBegin) {
        if (auto e = cb_.onPartBegin(h)) return e;
      }
      state_ = State::kBody;
      *progressed = true;
      return {};
    }
    case State::kBody: {
      const size_t p = w.find(delimiter_);
      if (p == std::string_view::npos) {
        // All but the last keep bytes are passed on, so one part may reach onPartData in many
        // pieces.
        if (w.size() > keep) {
          const size_t n = w.size() - keep;
          if (cb_.onPartData) {
            if (auto e = cb_.onPartData(w.substr(0, n))) return e;
          }
          w.remove_prefix(n);
        }
        return {};
      }
      // The CRLF before "--boundary" belongs to the delimiter, not to the content.
      if (p > 0 && cb_.onPartData) {
        if (auto e = cb_.onPartData(w.substr(0, p))) return e;
      }
      if (cb_.onPartEnd) {
        if (auto e = cb_.onPartEnd()) return e;
      }
      w.remove_prefix(p + delimiter_.size());
      state_ = State::kAfterDelimiter;
      *progressed = true;
      return {};
    }
    case State::kEpilogue:
      w = {};
      return {};
  }
  return {};
}

base::Error MultipartParser::ParseHeaders(std::string_view block, PartHeader* out) {
  // block: header lines, each ended by CRLF (empty for a part without headers)
  while (!block.empty()) {
    const size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    // Each line in the block ends in CRLF.
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return base::New("multipart: malformed part header");
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) return base::New("multipart: malformed part header");
    }
    const std::string key = base::AsciiLower(name);
    const std::string_view value = Trim(line.substr(colon + 1));
    // Header names match without regard to case; other headers are ignored.
    if (key == "content-disposition") {
      auto mt = ParseMediaType(value);
      if (!mt) return base::New("multipart: malformed Content-Disposition");
      // Other disposition types leave the name empty, so ParseForm drops the part.
      if (mt->type == "form-data") {
        out->name = mt->Param("name");
        for (const auto& [k, v] : mt->params) {
          // hasFilename is set even for filename="", which leaves filename itself empty.
          if (k == "filename") {
            out->filename = v;
            out->hasFilename = true;
          }
        }
      }
    } else if (key == "content-type") {
      out->contentType = std::string(value);
    }
  }
  return {};
}

// ---- Form -------------------------------------------------------------------

const std::string* Form::Value(std::string_view name) const {
  // The first field with that name wins.
  for (const auto& [k, v] : values) {
    if (k == name) return &v;
  }
  return nullptr;
}

const FilePart* Form::File(std::string_view name) const {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

base::Result<Form> ParseForm(std::string_view body, std::string_view contentType,
                             MultipartParser::Limits limits) {
  auto boundary = FormBoundary(contentType);
  if (!boundary.ok()) return boundary.error();
  Form form;
  PartHeader cur;
  // The body is fed whole and parsed in place, so each part's content is
  // one piece of it.
  std::string_view content;
  MultipartParser::Callbacks cb;
  // Each part starts with no content.
  cb.onPartBegin = [&](const PartHeader& h) {
    cur = h;
    content = {};
    return base::Error();
  };
  cb.onPartData = [&](std::string_view d) {
    // Data of a part without a name is dropped.
    if (cur.name.empty()) return base::Error();
    if (content.empty()) {
      content = d;
    } else if (content.data() + content.size() == d.data()) {
      content = std::string_view(content.data(), content.size() + d.size());
    } else {
      return base::New("multipart: part content out of place");
    }
    return base::Error();
  };
  cb.onPartEnd = [&] {
    // A part without a form name is no field of the form.
    if (cur.name.empty()) return base::Error();
    // An empty filename makes the part a plain field, whose content is copied. A part with a
    // filename stays a view into body.
    if (cur.filename.empty()) {
      form.values.emplace_back(cur.name, std::string(content));
    } else {
      form.files.push_back(FilePart{cur.name, cur.filename, cur.contentType, content});
    }
    content = {};
    return base::Error();
  };
  MultipartParser p(*boundary, limits, std::move(cb));
  if (auto e = p.Feed(body)) return e;
  // Finish rejects a body that ends before the closing delimiter.
  if (auto e = p.Finish()) return e;
  return form;
}

}  // namespace pkg::httpserver
