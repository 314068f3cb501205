#include <curl/curl.h>

#include "cmd/cmd.h"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int status = cmd::Execute(std::vector<std::string>(argv, argv + argc));
  curl_global_cleanup();
  return status;
}
