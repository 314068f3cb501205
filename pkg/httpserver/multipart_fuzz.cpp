// Hostile bytes into the multipart/form-data parser: it must never crash or
// read out of bounds, must stay within its part limit, and must report the
// same parts and the same verdict however the body is cut into pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpserver/multipart.h"

namespace {

struct Trace {
  std::vector<std::string> events;
  bool ok = false;
};

Trace Run(std::string_view body, const std::vector<size_t>& cuts) {
  using pkg::httpserver::MultipartParser;
  Trace t;
  MultipartParser::Limits limits;
  limits.maxParts = 8;
  limits.maxHeaderBytes = 512;
  MultipartParser::Callbacks cb;
  cb.onPartBegin = [&](const pkg::httpserver::PartHeader& h) {
    t.events.push_back("B" + h.name + "\n" + h.filename + "\n" + h.contentType);
    t.events.emplace_back("D");
    return base::Error();
  };
  cb.onPartData = [&](std::string_view d) {
    t.events.back().append(d);  // data pieces of one part are joined: cuts may split them
    return base::Error();
  };
  cb.onPartEnd = [&] {
    t.events.emplace_back("E");
    return base::Error();
  };
  MultipartParser p("xyz", limits, cb);
  size_t at = 0;
  base::Error err;
  for (size_t c : cuts) {
    if (err) break;
    err = p.Feed(body.substr(at, c - at));
    at = c;
  }
  if (!err) err = p.Feed(body.substr(at));
  if (!err) err = p.Finish();
  t.ok = !err;
  size_t parts = 0;
  for (const auto& e : t.events) parts += e[0] == 'B';
  if (parts > limits.maxParts) std::abort();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose where to cut the rest.
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<size_t> cuts;
  if (!body.empty()) {
    size_t a = data[0] % (body.size() + 1), b = data[1] % (body.size() + 1);
    if (a > b) std::swap(a, b);
    cuts = {a, b};
  }
  const Trace whole = Run(body, {});
  const Trace pieces = Run(body, cuts);
  std::vector<size_t> bytes;
  for (size_t i = 1; i < body.size(); ++i) bytes.push_back(i);
  const Trace single = body.size() <= 512 ? Run(body, bytes) : whole;
  // Events can differ only after the point where the parser failed, and a
  // failure shows in all three runs alike.
  if (whole.ok != pieces.ok || whole.ok != single.ok) std::abort();
  if (whole.ok && (whole.events != pieces.events || whole.events != single.events)) std::abort();
  return 0;
}
