// Hostile bytes into the request-body decoders: no crash, and the depth
// scans never count less nesting than the parsers meet (so the bound in
// front of a recursive parser holds for every input it lets through).
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/httpserver/content.h"

namespace {

constexpr size_t kDepth = 6;

size_t JSONDepth(const nlohmann::json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *j) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

size_t XMLDepth(const boost::property_tree::ptree& root) {
  size_t deepest = 0;
  std::vector<std::pair<const boost::property_tree::ptree*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [t, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    for (const auto& [name, child] : *t) {
      if (name == "<xmlattr>" || name == "<xmlcomment>") continue;
      todo.emplace_back(&child, d + 1);
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace pkg::httpserver;

  auto j = ParseJSON(text, kDepth);
  if (j.ok() && JSONDepth(*j) > kDepth) std::abort();

  (void)ParseXMLFields(text, kDepth);
  if (!XMLTooDeep(text, kDepth)) {
    boost::property_tree::ptree doc;
    try {
      std::istringstream in{std::string(text)};
      boost::property_tree::read_xml(in, doc);
    } catch (const boost::property_tree::ptree_error&) {
      return 0;
    }
    if (XMLDepth(doc) > kDepth) std::abort();
  }
  return 0;
}
