/*
 * Tests the depth scans case by case with a bound of 3, then checks at full scale that the parsers
 * refuse huge nesting yet accept text exactly at kMaxBodyDepth. Last, it checks which fields
 * ParseXMLFields keeps and which bodies it rejects. Nested builds the deep inputs.
 */
#include "pkg/httpserver/content.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pkg::httpserver {
namespace {

// Nested(2, "[", "]", "1") gives "[[1]]"; reserve allocates the exact final length once.
std::string Nested(size_t levels, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string s;
  s.reserve(levels * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < levels; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(BodyDepth, JSONCountsOnlyStructure) {
  struct Case {
    const char* name;
    std::string text;
    bool tooDeep;  // with a bound of 3
  } cases[] = {
      {"at the bound", R"({"a":[{"b":1}]})", false},
      {"one past", R"({"a":[{"b":[1]}]})", true},
      {"siblings do not add up", R"([[[1]],[[2]],{"x":{"y":3}}])", false},
      {"brackets in strings", R"({"a":"[[[[{{{{"})", false},
      {"an escaped quote keeps the string open", R"({"a":"\"[[[[["})", false},
      {"an escaped backslash closes it", R"(["\\",[[[1]]]])", true},
      {"unbalanced closers do not go negative", "]]]]][[[1]]]", false},
      {"invalid but deep", "[[[[", true},
  };
  // In "one past" the innermost [1] makes depth 4. Siblings go back down before opening, so they
  // never add up.
  for (const auto& c : cases) EXPECT_EQ(JSONTooDeep(c.text, 3), c.tooDeep) << c.name;
}

TEST(BodyDepth, XMLSkipsWhatTheParserSkips) {
  struct Case {
    const char* name;
    std::string text;
    bool tooDeep;  // with a bound of 3
  } cases[] = {
      {"at the bound", "<a><b><c>x</c></b></a>", false},
      {"one past", "<a><b><c><d/></c></b></a>", true},
      {"self-closing elements", "<a><b><c/><c/><c /></b></a>", false},
      {"siblings", "<a><b><c/></b><b><c>1</c></b></a>", false},
      {"declaration and instructions", "<?xml version=\"1.0\"?><a><?p <b><c><d>?><b/></a>", false},
      {"comments", "<a><!-- <b><c><d> --><b/></a>", false},
      {"CDATA", "<a><![CDATA[<b><c><d>]]><b/></a>", false},
      {"DOCTYPE with a subset", "<!DOCTYPE a [<!ELEMENT a ANY>]><a><b/></a>", false},
      {"a quoted '/>' does not close", "<a><b x=\"/>\"><c y='/>'><d></d></c></b></a>", true},
      {"a quoted '>' does not end the tag", "<a x=\">\"><b><c/></b></a>", false},
      {"text with markup characters", "<a>1 &gt; 0 /> <b>/></b></a>", false},
      // Quotes hide markup only as attribute values, brackets only in a
      // DOCTYPE: the parser reads these as elements.
      {"a quote in an element name", "<\"x><a><b y=\"/>\"><c/></b></a>", true},
      {"brackets in another declaration", "<!x [ ><a><b><c><d/></c></b></a> ]>", true},
  };
  // The last two cases expect true: the scan must count the elements the parser would see there.
  for (const auto& c : cases) EXPECT_EQ(XMLTooDeep(c.text, 3), c.tooDeep) << c.name;
}

// Bodies far deeper than any stack would take are refused before a parser
// recurses into them.
TEST(BodyDepth, HugeNestingIsRefusedNotParsed) {
  constexpr size_t kLevels = 100000;
  EXPECT_FALSE(ParseJSON(Nested(kLevels, "[", "]")).ok());
  EXPECT_FALSE(ParseJSON(Nested(kLevels, "{\"a\":", "}", "1")).ok());
  // The scan stops at level 65, so none of the 100000 levels reach read_xml.
  EXPECT_FALSE(ParseXMLFields(Nested(kLevels, "<a>", "</a>")).ok());
  // Each quoted '/>' sits in an attribute value, so every <a> still opens a level.
  EXPECT_FALSE(ParseXMLFields(Nested(kLevels, "<a x='/>'>", "</a>")).ok());
  // At the bound both still parse.
  auto j = ParseJSON(Nested(kMaxBodyDepth, "[", "]"));
  ASSERT_TRUE(j.ok()) << j.error().Message();
  // kMaxBodyDepth-1 levels of <a> plus the inner <f> make exactly kMaxBodyDepth levels, the most
  // the scan allows.
  auto x = ParseXMLFields(Nested(kMaxBodyDepth - 1, "<a>", "</a>", "<f>v</f>"));
  ASSERT_TRUE(x.ok()) << x.error().Message();
}

TEST(BodyDecode, XMLFieldsOfTheRoot) {
  auto f = ParseXMLFields(
      "<?xml version=\"1.0\"?><!-- c --><LoginRequest a=\"1\"><Pwd>x</Pwd><!-- c --><Other/>"
      "<Pwd>y</Pwd></LoginRequest>");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Pwd", "x"}, {"Other", ""}, {"Pwd", "y"}};
  EXPECT_EQ(*f, want);
  // Each input has no root element, has more than one, or is malformed XML.
  for (const char* bad : {"", "<a>", "<a></a><b></b>", "text", "<a><b></a>"})
    EXPECT_FALSE(ParseXMLFields(bad).ok()) << bad;
}

}  // namespace
}  // namespace pkg::httpserver
