/*
 * Decides what to answer when serving a file, and decodes JSON and XML request bodies. MimeTypes
 * keeps a map of lower-cased extensions to content types: Set fills it from a built-in table, then
 * optionally from a mime.types file. System builds that map once and shares it. ParseRange reduces
 * a Range header to one of three outcomes, using the local helpers ParseUint and TrimOWS.
 * ParseJSON and ParseXMLFields each run a linear depth scan first, so nlohmann::json and
 * Boost.PropertyTree only ever see text with bounded nesting.
 */
#include "pkg/httpserver/content.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/ascii.h"

namespace pkg::httpserver {

namespace {

// Saturating decimal: digits only, at least one; values past uint64 stay at
// the maximum, which every caller treats as "beyond any file".
bool ParseUint(std::string_view s, uint64_t* out) {
  // An empty field is no number, so a header such as "bytes=-" is handled as having no usable
  // range.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The test is written so it cannot overflow itself: v*10+d fits exactly while v <= (max-d)/10.
    // Once v is saturated, the test stays true for every later digit, so v stays at the maximum.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      v = std::numeric_limits<uint64_t>::max();
    } else {
      v = v * 10 + d;
    }
  }
  *out = v;
  return true;
}

// Optional white space in HTTP means spaces and tabs only; any other byte stays and later makes
// ParseUint fail.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Skips from the front of s past the first occurrence of end; false (and s
// emptied) when there is none.
bool SkipPast(std::string_view& s, std::string_view end) {
  // An unterminated construct empties s, which ends the scan in XMLTooDeep.
  const size_t at = s.find(end);
  if (at == std::string_view::npos) {
    s = {};
    return false;
  }
  s.remove_prefix(at + end.size());
  return true;
}

}  // namespace

// Tracks whether the scan is inside a string so that brackets there do not count. The escaped flag
// swallows exactly one character after a backslash, so in "\\" the second backslash clears the
// flag and the quote then closes the string.
bool JSONTooDeep(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Returns at the first level past the bound without reading the rest, so a 100000-level text
      // costs only maxDepth+1 openers.
      if (++depth > maxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

base::Result<nlohmann::json> ParseJSON(std::string_view text, size_t maxDepth) {
  if (JSONTooDeep(text, maxDepth)) return base::New("JSON nested too deeply");
  // No callback, and exceptions disabled by the false argument: invalid text yields a discarded
  // value instead of a throw.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::New("invalid JSON");
  return j;
}

bool XMLTooDeep(std::string_view s, size_t maxDepth) {
  // Markup is read the way the parser reads it, so the scan never skips
  // text that the parser would take for elements: an element's name runs
  // to white space, '/', '>' or '?'; an attribute is a name, '=' and a
  // quoted value, and only such a value hides markup characters.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // Both lambdas consume s in place, which is the copy passed by value.
  const auto skipSpace = [&] {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
  };
  const auto take = [&](auto keep) {
    while (!s.empty() && keep(s.front())) s.remove_prefix(1);
  };
  size_t depth = 0;
  while (!s.empty()) {
    // Text between tags is skipped whole; only '<' can start markup.
    const size_t lt = s.find('<');
    if (lt == std::string_view::npos) break;
    s.remove_prefix(lt + 1);
    // Comments, CDATA and processing instructions run to their terminator. A missing terminator
    // consumes the rest.
    if (s.starts_with("!--")) {
      SkipPast(s, "-->");
    } else if (s.starts_with("![CDATA[")) {
      SkipPast(s, "]]>");
    } else if (s.starts_with("?")) {
      SkipPast(s, "?>");
    } else if (s.starts_with("!DOCTYPE") && s.size() > 8 && space(s[8])) {
      // Its internal subset, in brackets, may hold '>'.
      int brackets = 0;
      // Bracket depth lets '>' inside the internal subset pass: in "<!DOCTYPE a [<!ELEMENT a
      // ANY>]>" the '>' after ANY comes at depth 1.
      while (!s.empty() && !(s.front() == '>' && brackets == 0)) {
        if (s.front() == '[') ++brackets;
        if (s.front() == ']' && brackets > 0) --brackets;
        s.remove_prefix(1);
      }
      if (!s.empty()) s.remove_prefix(1);
    } else if (s.starts_with("!")) {
      SkipPast(s, ">");
    } else if (s.starts_with("/")) {
      // Stops at the first '>', and depth does not go below zero.
      SkipPast(s, ">");
      if (depth > 0) --depth;
    } else {
      // Element name. A quote here belongs to the name, so "<\"x>" opens an element.
      take([&](char c) { return !space(c) && c != '/' && c != '>' && c != '?'; });
      for (;;) {
        skipSpace();
        const size_t before = s.size();
        take([&](char c) {
          return !space(c) && c != '/' && c != '<' && c != '>' && c != '=' && c != '?' && c != '!';
        });
        // No further attribute name leaves s at '/', '>' or other text; the outer find('<')
        // resumes from there.
        if (s.size() == before) break;  // no attribute name
        skipSpace();
        if (!s.starts_with("=")) break;
        s.remove_prefix(1);
        skipSpace();
        // An unquoted value ends the attribute scan; the rest of the tag is then read as plain
        // text.
        if (s.empty() || (s.front() != '"' && s.front() != '\'')) break;
        const char quote = s.front();
        s.remove_prefix(1);
        const size_t end = s.find(quote);
        // An unterminated quote consumes the rest of the input.
        s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
      }
      // Every element is a level; one that is not empty stays open.
      if (++depth > maxDepth) return true;
      // Only a "/>" right after the attributes closes; one inside a quoted value was consumed
      // above.
      if (s.starts_with("/>")) {
        --depth;
        s.remove_prefix(2);
      }
    }
  }
  return false;
}

base::Result<std::vector<std::pair<std::string, std::string>>> ParseXMLFields(std::string_view text,
                                                                              size_t maxDepth) {
  namespace pt = boost::property_tree;
  if (XMLTooDeep(text, maxDepth)) return base::New("XML nested too deeply");
  pt::ptree doc;
  try {
    // istringstream takes a std::string, so the text is copied once here.
    std::istringstream in{std::string(text)};
    pt::read_xml(in, doc);
  } catch (const pt::ptree_error& e) {
    // read_xml reports malformed input by throwing a ptree_error, whose message goes into the
    // result.
    return base::Errorf("invalid XML: {}", e.what());
  }
  const pt::ptree* root = nullptr;
  for (const auto& [name, child] : doc) {
    // Comments are kept by the parser as nodes named "<xmlcomment>"; they do not count as roots.
    if (name == "<xmlcomment>") continue;
    if (root != nullptr) return base::New("invalid XML: more than one root element");
    root = &child;
  }
  if (root == nullptr) return base::New("invalid XML: no root element");
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, child] : *root) {
    // Attributes sit under a "<xmlattr>" child. Repeated names are all kept in order, and an
    // element without text yields "".
    if (name == "<xmlattr>" || name == "<xmlcomment>") continue;
    out.emplace_back(name, child.data());
  }
  return out;
}

MimeTypes::MimeTypes() {
  // What a file server needs even on a system without a mime.types file.
  static const std::pair<const char*, const char*> kBuiltin[] = {
      {".avif", "image/avif"},      {".css", "text/css"},
      {".gif", "image/gif"},        {".htm", "text/html"},
      {".html", "text/html"},       {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},      {".jpg", "image/jpeg"},
      {".js", "text/javascript"},   {".json", "application/json"},
      {".map", "application/json"}, {".mjs", "text/javascript"},
      {".pdf", "application/pdf"},  {".png", "image/png"},
      {".svg", "image/svg+xml"},    {".ttf", "font/ttf"},
      {".txt", "text/plain"},       {".wasm", "application/wasm"},
      {".webp", "image/webp"},      {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".xml", "text/xml"},
      {".zip", "application/zip"},
  };
  // Set appends the charset to the text types here too.
  for (const auto& [ext, type] : kBuiltin) Set(ext, type);
}

MimeTypes::MimeTypes(const std::string& path) : MimeTypes() {
  // A missing file makes the first getline fail, so only the built-in table remains.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type;
    // Blank lines and lines starting with '#' are skipped; type[0] exists because extraction
    // succeeded.
    if (!(fields >> type) || type[0] == '#') continue;
    std::string ext;
    while (fields >> ext) {
      if (ext[0] == '#') break;
      // The file lists extensions without the dot. A later line overwrites an earlier entry and
      // any built-in one.
      Set("." + ext, type);
    }
  }
}

const MimeTypes& MimeTypes::System() {
  // Heap-allocated and never deleted, so it is still usable during static destruction. C++11
  // static initialization builds it once, even if the first calls happen at the same time.
  static const MimeTypes* table = new MimeTypes("/etc/mime.types");
  return *table;
}

void MimeTypes::Set(std::string ext, std::string type) {
  // rfind at 0 is a prefix test: "text/css" becomes "text/css; charset=utf-8", while a type that
  // already names a charset is kept.
  if (type.rfind("text/", 0) == 0 && type.find("charset") == std::string::npos) {
    type += "; charset=utf-8";
  }
  // Keys are lower-cased here and in ByExtension, so ".PNG" finds "image/png".
  types_[base::AsciiLower(ext)] = std::move(type);
}

std::string MimeTypes::ByExtension(std::string_view ext) const {
  auto it = types_.find(base::AsciiLower(ext));
  return it == types_.end() ? "" : it->second;
}

std::string MimeTypes::ForPath(std::string_view path) const {
  // Only the last path component is searched, so "/a.b/file" has no extension.
  const size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot wins: "x.tar.gz" looks up ".gz".
  const size_t dot = name.rfind('.');
  std::string type = dot == std::string_view::npos ? "" : ByExtension(name.substr(dot));
  return type.empty() ? "application/octet-stream" : type;
}

RangeResult ParseRange(std::string_view header, uint64_t size, ByteRange* out) {
  header = TrimOWS(header);
  const size_t eq = header.find('=');
  // The unit name is compared without regard to case.
  if (eq == std::string_view::npos || base::AsciiLower(TrimOWS(header.substr(0, eq))) != "bytes") {
    return RangeResult::kWhole;
  }
  std::string_view spec = TrimOWS(header.substr(eq + 1));
  // A list of ranges is answered with the whole file.
  if (spec.find(',') != std::string_view::npos) return RangeResult::kWhole;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kWhole;
  std::string_view first = TrimOWS(spec.substr(0, dash));
  std::string_view last = TrimOWS(spec.substr(dash + 1));
  if (first.empty()) {
    // suffix-range: the last N bytes
    uint64_t n = 0;
    if (!ParseUint(last, &n)) return RangeResult::kWhole;
    // "bytes=-0", and any suffix of an empty file, select no bytes.
    if (n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    // With size 1000, "-200" gives {800, 200} and "-5000" gives {0, 1000}.
    const uint64_t len = std::min(n, size);
    *out = {size - len, len};
    return RangeResult::kPartial;
  }
  uint64_t a = 0;
  if (!ParseUint(first, &a)) return RangeResult::kWhole;
  // An open end such as "500-" starts at the maximum and is clamped below.
  uint64_t b = std::numeric_limits<uint64_t>::max();
  if (!last.empty() && !ParseUint(last, &b)) return RangeResult::kWhole;
  if (b < a) return RangeResult::kWhole;  // an invalid range-spec
  // With size 1000, "bytes=1000-" is unsatisfiable, but "bytes=999-" gives {999, 1}.
  if (a >= size) return RangeResult::kUnsatisfiable;
  // With size 1000, "0-4999" gives {0, 1000} and "10-19" gives {10, 10}.
  b = std::min(b, size - 1);
  *out = {a, b - a + 1};
  return RangeResult::kPartial;
}

}  // namespace pkg::httpserver
