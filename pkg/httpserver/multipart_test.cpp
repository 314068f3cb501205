/*
 * Exercises the multipart parser two ways: through ParseForm with the boundary "xyz", and through
 * MultipartParser directly with callbacks that log what it reports. The tests cover the parts
 * found in well-formed bodies, failure on malformed bodies or tight limits, and identical results
 * for any split of the body. They also check that a callback error sticks, that FormBoundary reads
 * the boundary from a Content-Type, and that MimeTypes layers a system file over a built-in table.
 */
#include "pkg/httpserver/multipart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/httpserver/content.h"

namespace pkg::httpserver {
namespace {

// Every ParseForm case below uses this type, so each body must delimit its parts with "--xyz".
const char* kType = "multipart/form-data; boundary=xyz";

// Parts as "name|filename|type|content;" for compact comparison.
std::string Describe(const Form& f) {
  std::string out;
  for (const auto& [k, v] : f.values) out += k + "=" + v + ";";
  for (const auto& p : f.files)
    out += p.name + "|" + p.filename + "|" + p.content_type + "|" + std::string(p.content) + ";";
  return out;
}

// Each case pins one rule. In the first, the file content holds "\r\n--x\r\n", which is no
// delimiter because it lacks the full "--xyz". In the second, the preamble and the epilogue (even
// another "--xyz") are ignored, blanks after the delimiter are allowed, and header names and
// values match without regard to case. The CRLF before a delimiter belongs to the delimiter, so
// "a" has an empty value there.
TEST(MultipartTest, WellFormedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"field and file",
       "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--xyz\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"b.bin\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\nab\r\n--x\r\ncd\r\n--xyz--\r\n",
       "a=1;chunk|b.bin|application/octet-stream|ab\r\n--x\r\ncd;"},
      {"preamble, padding and epilogue",
       "ignored\r\n--xyz \t\r\ncontent-disposition: FORM-DATA; "
       "NAME=a\r\n\r\n\r\n--xyz--tail\r\n--xyz\r\n",
       "a=;"},
      {"quoted names",
       "--xyz\r\nContent-Disposition: form-data; name=\"q\\\"x\"\r\n\r\nv\r\n--xyz--", "q\"x=v;"},
      {"part without name is skipped",
       "--xyz\r\n\r\nlost\r\n--xyz\r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n--xyz--",
       "k=v;"},
      {"binary content",
       "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"z\"\r\n\r\n" +
           std::string("\0\r\r\n-\xff", 6) + "\r\n--xyz--",
       "f|z||" + std::string("\0\r\r\n-\xff", 6) + ";"},
  };
  // ASSERT stops at the first case that fails to parse, since dereferencing a failed result would
  // be invalid.
  for (const auto& tc : cases) {
    auto f = ParseForm(tc.body, kType);
    ASSERT_TRUE(f.ok()) << tc.name << ": " << f.error().Message();
    EXPECT_EQ(Describe(*f), tc.want) << tc.name;
  }
}

// Every body here must be rejected; only "too many parts" and "header too large" rely on the tight
// limits, and the rest fail whatever the limits.
TEST(MultipartTest, MalformedBodiesAndLimits) {
  const std::string part = "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  std::string many;
  // Five parts, one more than maxParts below.
  for (int i = 0; i < 5; ++i) many += part;
  struct Case {
    const char* name;
    std::string body;
    std::string type;
  } cases[] = {
      {"no delimiter", "just text", kType},
      {"never closed", part, kType},
      {"empty body", "", kType},
      {"header without colon", "--xyz\r\nBroken\r\n\r\nv\r\n--xyz--", kType},
      {"garbage after delimiter", "--xyzq\r\n\r\nv\r\n--xyz--", kType},
      {"bad disposition",
       "--xyz\r\nContent-Disposition: form-data; name=\"open\r\n\r\nv\r\n--xyz--", kType},
      {"too many parts", many + "--xyz--", kType},
      {"header too large", "--xyz\r\nX: " + std::string(200, 'h') + "\r\n\r\nv\r\n--xyz--", kType},
      {"no boundary", part + "--xyz--", "multipart/form-data"},
      {"other type", part + "--xyz--", "application/json"},
  };
  // One set of limits for all cases: 4 parts, and 128 header bytes, which the 200-byte header
  // exceeds.
  MultipartParser::Limits limits;
  limits.maxParts = 4;
  limits.maxHeaderBytes = 128;
  for (const auto& tc : cases) {
    EXPECT_FALSE(ParseForm(tc.body, tc.type, limits).ok()) << tc.name;
  }
}

// Fed whole, a byte at a time or in odd pieces, the parser reports the same
// parts, and its buffer never holds more than a header block and a
// delimiter. The opening delimiter may be split too.
TEST(MultipartTest, PiecesGiveTheSameParts) {
  // The first part's data ends with "\r\n--xy\r\n", a near delimiter that must stay content at
  // every cut. The 10000-byte file part is larger than the biggest piece size, so its data arrives
  // in several callbacks.
  const std::string tail =
      "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--xy\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"n\"\r\n\r\n" +
      std::string(10000, 'q') + "\r\n--xyz--\r\n";
  const std::string want = "[a]1\r\n--xy$[f]" + std::string(10000, 'q') + "$";
  // Three openings: a text preamble, none, and a partial delimiter "--xy" before the real one, so
  // the opening delimiter may itself be split.
  for (const std::string& body : {"pre\r\n--xyz" + tail, "--xyz" + tail, "--xy\r\n--xyz" + tail}) {
    // A piece of body.size() feeds the whole body at once; the last piece of the others may be
    // shorter.
    for (size_t piece : {body.size(), size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
      std::string events;
      MultipartParser::Callbacks cb;
      cb.onPartBegin = [&](const PartHeader& h) {
        events += "[" + h.name + "]";
        return base::Error();
      };
      cb.onPartData = [&](std::string_view d) {
        events.append(d);
        return base::Error();
      };
      cb.onPartEnd = [&] {
        events += "$";
        return base::Error();
      };
      // {} gives the default limits, which must allow a 10000-byte part.
      MultipartParser p("xyz", {}, cb);
      for (size_t i = 0; i < body.size(); i += piece)
        ASSERT_FALSE(p.Feed(std::string_view(body).substr(i, piece)));
      EXPECT_FALSE(p.Finish()) << piece;
      EXPECT_EQ(events, want) << body.substr(0, 12) << " in pieces of " << piece;
    }
  }
}

// Once a callback fails, Feed returns its error, and every later Feed and Finish fails as well.
TEST(MultipartTest, CallbackErrorsStopTheParse) {
  MultipartParser::Callbacks cb;
  cb.onPartBegin = [](const PartHeader&) { return base::New("no thanks"); };
  MultipartParser p("xyz", {}, cb);
  base::Error e = p.Feed("--xyz\r\n\r\nv\r\n--xyz--");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "no thanks");
  EXPECT_TRUE(p.Feed("more"));
  EXPECT_TRUE(p.Finish());
}

// A boundary is read without regard to the case of the type and may be quoted with a space inside.
// An empty boundary, one of 201 characters, another multipart subtype or a repeated boundary
// parameter is rejected.
TEST(MultipartTest, Boundaries) {
  EXPECT_EQ(*FormBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(*FormBoundary("Multipart/Form-Data;boundary=\"a b\""), "a b");
  EXPECT_FALSE(FormBoundary("multipart/form-data; boundary=").ok());
  EXPECT_FALSE(FormBoundary("multipart/form-data; boundary=" + std::string(201, 'b')).ok());
  EXPECT_FALSE(FormBoundary("multipart/mixed; boundary=abc").ok());
  EXPECT_FALSE(FormBoundary("multipart/form-data; boundary=a; boundary=b").ok());
}

// The pid keeps the temporary file name apart between concurrent runs. Extensions match without
// regard to case, text types gain a charset, and a "#" ends the line, so "trailing" is no
// extension.
TEST(MimeTypesTest, SystemFileOverBuiltInTable) {
  const auto path =
      std::filesystem::temp_directory_path() / ("vz_mime_" + std::to_string(::getpid()));
  std::ofstream(path)
      << "# comment\n\ntext/x-foo\tfoo FOO2 # trailing\napplication/x-pdf-ish pdf\nimage/none\n";
  MimeTypes t(path.string());
  EXPECT_EQ(t.ByExtension(".foo"), "text/x-foo; charset=utf-8");
  EXPECT_EQ(t.ByExtension(".foo2"), "text/x-foo; charset=utf-8");
  EXPECT_EQ(t.ByExtension(".trailing"), "");
  EXPECT_EQ(t.ByExtension(".PDF"), "application/x-pdf-ish");  // the file wins
  EXPECT_EQ(t.ByExtension(".png"), "image/png");              // the table stays
  std::filesystem::remove(path);

  // With no file the built-in table answers alone. A dot in a directory name is no extension
  // ("/a.b/c" falls back to octet-stream), and only the last extension counts.
  MimeTypes fallback((path.string() + ".missing"));
  EXPECT_EQ(fallback.ByExtension(".pdf"), "application/pdf");
  EXPECT_EQ(fallback.ForPath("/a.b/c"), "application/octet-stream");
  EXPECT_EQ(fallback.ForPath("dir/x.tar.zip"), "application/zip");
}

}  // namespace
}  // namespace pkg::httpserver
