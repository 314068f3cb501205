#include <curl/curl.h>
#include <malloc.h>

#include <cstdlib>

#include "cmd/cmd.h"

int main(int argc, char** argv) {
  // glibc's default of up to eight arenas per core lets each of the agent's
  // threads fragment an arena of its own, and the trim threshold that grows
  // with every large free keeps freed tops of the heap resident: over a
  // soak's half hour the file-drop member held a third more RSS for the
  // same heap. Two arenas and a fixed 128 KiB threshold, unless the user
  // tunes malloc through the environment.
  if (!std::getenv("GLIBC_TUNABLES") && !std::getenv("MALLOC_ARENA_MAX")) {
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int status = cmd::Execute(std::vector<std::string>(argv, argv + argc));
  curl_global_cleanup();
  return status;
}
