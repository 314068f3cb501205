/*
 * Table tests checking the exact bytes AppendString and AppendFloat produce against Go's output,
 * and that ParseRFC3339 then FormatRFC3339Nano returns the same text, including the zero time,
 * fractions and non-zero offsets.
 */
#include "base/gojson.h"

#include <gtest/gtest.h>

namespace base::gojson {
namespace {

TEST(GoJson, StringsEscapeLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\\n\t\r", R"("q\"\\\n\t\r")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"\xe6\x96\x87", "\"\xe6\x96\x87\""},  // valid UTF-8 passes through
      {"\xff", R"("\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  // Streams the input as the failure message so a failing case is identifiable.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(GoJson, FloatsInGoShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"}, {1, "1"}, {0.5, "0.5"}, {1234567.125, "1234567.125"},
               {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789012345680000.0, "123456789012345680000"},
               {-2.5, "-2.5"}, {0.000001, "0.000001"}, {100, "100"}, {1.5e-7, "1.5e-7"},
               {3e25, "3e+25"}, {1e100, "1e+100"}};
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(GoJson, TimesRoundTrip) {
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->IsZero());

  // Each text is already in formatted form, with trimmed fractions and its own offset, so the
  // round trip must be byte-exact.
  for (const char* text : {"2025-06-25T10:11:12.5+08:00", "2025-06-25T02:11:12.123456789Z",
                           "1999-12-31T23:59:59-05:30", "2024-02-29T00:00:00.000001Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
  auto t = ParseRFC3339("2025-06-25T10:11:12+08:00");
  // 10:11:12 at +08:00 is 02:11:12 UTC, which is 1750817472 seconds after the Unix epoch.
  EXPECT_EQ(t->unixNanos, 1750817472LL * 1000000000);
  // Empty, date-only, month 13, missing offset, and a point with no digits must all fail.
  for (const char* bad : {"", "2025-06-25", "2025-13-01T00:00:00Z", "2025-06-25T10:11:12", "2025-06-25T10:11:12.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace base::gojson
