/*
 * Resolves names to the compiled-in web files: Files wraps the generated table, Find
 * binary-searches it by path and FindForRequest turns a URL path into such a search.
 */
#include "dist/embedded.h"

#include <algorithm>
#include <string>

namespace dist {

// Defined in the generated source.
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;

std::span<const EmbeddedFile> Files() { return {kFiles, kFileCount}; }

const EmbeddedFile* Find(std::string_view path) {
  auto files = Files();
  // lower_bound needs the table sorted by path and yields the first entry not less than the key,
  // hence the exact match check.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

const EmbeddedFile* FindForRequest(std::string_view urlPath) {
  if (urlPath.empty() || urlPath == "/") return Find("dist/index.html");
  // A path without a leading slash, such as index.html, yields nullptr rather than being appended.
  if (urlPath.front() != '/') return nullptr;
  std::string full = "dist";
  full.append(urlPath);
  return Find(full);
}

}  // namespace dist
