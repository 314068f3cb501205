/*
 * Serves a few read-only diagnostic pages over HTTP: glibc allocator statistics, a per-thread
 * table built from /proc/self/task, and /proc/self/status. Each page is a plain function returning
 * a string. StartProfilingListener wraps each one in a GET handler that sends it with its content
 * type, then starts the server. A detached thread then waits on the server's notify channel and
 * logs why listening ended.
 */
#include "nexmesh2/daemon/pprof.h"

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "pkg/httpserver/router.h"
#include "pkg/httpserver/server.h"

namespace nexmesh2::daemon {

namespace {

std::string ReadAll(const std::string& path) {
  // A path that cannot be opened yields an empty string, because the stream copy reads nothing.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string MallocInfo() {
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream grows buf as malloc_info writes into it; buf and len are valid only after
  // fclose flushes, and buf is ours to free.
  FILE* f = open_memstream(&buf, &len);
  if (!f) return "";
  malloc_info(0, f);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

// One line per thread: tid, name, state and user/system CPU ticks.
std::string Threads() {
  std::string out = "tid\tname\tstate\tutime\tstime\n";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string st = ReadAll(e.path().string() + "/stat");
    // The thread name sits in parentheses and may itself contain ')' or spaces, so the last ')'
    // ends it and the fields are counted from there.
    auto open = st.find('('), close = st.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // close + 2 skips the ')' and the space after it, so state is field 3. The ten skipped tokens
    // are fields 4 to 13, which leaves utime and stime as fields 14 and 15, in clock ticks.
    std::istringstream rest(st.substr(close + 2));
    std::string state, skip, utime, stime;
    rest >> state;
    for (int i = 0; i < 10; ++i) rest >> skip;
    rest >> utime >> stime;
    out += e.path().filename().string() + "\t" + st.substr(open + 1, close - open - 1) + "\t" +
           state + "\t" + utime + "\t" + stime + "\n";
  }
  return out;
}

}  // namespace

void StartProfilingListener(const std::string& addr, const mlog::Logger& log) {
  log.Debugf("starting pprof server: {}", addr);
  // Serves for the life of the process, by design: never destroyed.
  auto* srv = pkg::httpserver::New({pkg::httpserver::Listen(addr)}).release();
  // Turns a page function into a handler that captures the function and its content type by value,
  // so the handler stays valid after this call returns.
  auto text = [](std::string (*page)(), const char* type) {
    return [page, type](pkg::httpserver::Ctx& c) { return c.Send(page(), type); };
  };
  srv->App->Get("/debug/pprof/", text([] { return std::string("malloc\nthreads\nstatus\n"); }, "text/plain"));
  srv->App->Get("/debug/pprof/malloc", text(MallocInfo, "text/xml"));
  srv->App->Get("/debug/pprof/threads", text(Threads, "text/plain"));
  srv->App->Get("/debug/pprof/status", text([] { return ReadAll("/proc/self/status"); }, "text/plain"));
  srv->Start();
  // The listener's end (a failure to bind included) is only logged.
  std::thread([srv, addr, log] {
    // Blocks until the server reports its end. A result with no error, or a failed take, is logged
    // as "listener closed".
    auto res = srv->Notify().Take(base::Context::Background());
    std::string why = "listener closed";
    if (res.ok() && res->Err) why = res->Err.Message();
    log.Warnf("pprof failed listen as {}: {}", addr, why);
  }).detach();
}

}  // namespace nexmesh2::daemon
