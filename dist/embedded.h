// The web UI's built files (the contents of dist/), compiled into the
// executable. The HTTP server serves them at "/" with the path prefix "dist":
// a request for "/assets/x.js" looks up "dist/assets/x.js".
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace dist {

struct EmbeddedFile {
  std::string_view path;          // "dist/index.html", "dist/assets/index-XXXX.js"
  std::string_view data;          // the file's bytes
  std::string_view content_type;  // for the Content-Type header
};

// Every embedded file, sorted by path. Directories are not entries.
std::span<const EmbeddedFile> Files();

// The file at `path` (as in EmbeddedFile::path), or nullptr.
const EmbeddedFile* Find(std::string_view path);

// The file a request path names under the prefix "dist": "/" and "" give
// "dist/index.html", any other path is looked up as "dist" + path. Returns
// nullptr when there is no such file (a directory included).
const EmbeddedFile* FindForRequest(std::string_view urlPath);

}  // namespace dist
