/*
 * Checks that the embedded table holds exactly the built files on disk with the same bytes, that
 * the references in index.html resolve through FindForRequest with content types a browser
 * accepts, and that directories, relative or parent paths and build sources miss.
 */
#include "dist/embedded.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The embedded set is exactly the built files on disk, byte for byte.
TEST(Dist, MatchesBuiltFilesOnDisk) {
  namespace fs = std::filesystem;
  // VZ_DIST_DIR is set by the build to the directory whose contents were embedded.
  const fs::path root = VZ_DIST_DIR;
  std::set<std::string> onDisk;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), root).generic_string();
    // CMakeLists.txt and .h, .cpp and .cmake files at the top level are build sources and are not
    // expected in the table; the same extensions in subdirectories still count.
    bool source = rel == "CMakeLists.txt" ||
                  (rel.find('/') == std::string::npos &&
                   (e.path().extension() == ".h" || e.path().extension() == ".cpp" ||
                    e.path().extension() == ".cmake"));
    if (!source) onDisk.insert("dist/" + rel);
  }
  std::set<std::string> embedded;
  for (const auto& f : dist::Files()) {
    embedded.insert(std::string(f.path));
    // substr(5) drops the "dist/" prefix to find the file under root.
    EXPECT_EQ(f.data, ReadFile(root / std::string(f.path.substr(5)))) << f.path;
  }
  EXPECT_EQ(embedded, onDisk);
}

// index.html loads its script and style sheet, and both are embedded with
// the types a browser needs to run them.
TEST(Dist, IndexReferencesEmbeddedAssets) {
  const auto* index = dist::FindForRequest("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "dist/index.html");
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  const std::string html(index->data);
  EXPECT_NE(html.find("<title>扎维组网</title>"), std::string::npos);
  EXPECT_NE(html.find("href=\"/zrv.svg\""), std::string::npos);

  // Captures each src or href value starting with /assets/; the icon is checked separately below.
  std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  int scripts = 0, sheets = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator();
       ++it) {
    const std::string url = (*it)[1];
    const auto* f = dist::FindForRequest(url);
    ASSERT_NE(f, nullptr) << url;
    if (url.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(f->content_type, "text/javascript; charset=utf-8");
    } else if (url.ends_with(".css")) {
      ++sheets;
      EXPECT_EQ(f->content_type, "text/css; charset=utf-8");
    }
  }
  EXPECT_GE(scripts, 1);
  EXPECT_GE(sheets, 1);

  const auto* icon = dist::FindForRequest("/zrv.svg");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->content_type, "image/svg+xml");
}

TEST(Dist, LookupMisses) {
  // A directory, a missing file, a path without a leading slash, a parent-directory path and build
  // sources must all miss.
  for (const char* p : {"/assets", "/assets/", "/nope.js", "index.html", "/../dist/index.html",
                        "/CMakeLists.txt", "/embedded.h"}) {
    EXPECT_EQ(dist::FindForRequest(p), nullptr) << p;
  }
  EXPECT_EQ(dist::Find("dist"), nullptr);
  EXPECT_EQ(dist::Find("dist/"), nullptr);
  EXPECT_NE(dist::Find("dist/index.html"), nullptr);
  // Sorted, so Find can search.
  auto files = dist::Files();
  // Strictly increasing, which also proves no path appears twice.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
}

}  // namespace
