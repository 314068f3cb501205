#include "nexmesh2/daemon/pprof.h"

#include <httplib.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace nexmesh2::daemon {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string MallocInfo() {
  char* buf = nullptr;
  size_t len = 0;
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
    auto open = st.find('('), close = st.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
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
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  int port = 0;
  if (colon != std::string::npos) {
    try {
      port = std::stoi(addr.substr(colon + 1));
    } catch (...) {
      port = -1;
    }
  }
  if (host.empty()) host = "0.0.0.0";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Serves for the life of the process, by design: never destroyed.
  auto* srv = new httplib::Server();
  srv->Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("malloc\nthreads\nstatus\n", "text/plain");
  });
  srv->Get("/debug/pprof/malloc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(MallocInfo(), "text/xml");
  });
  srv->Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Threads(), "text/plain");
  });
  srv->Get("/debug/pprof/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ReadAll("/proc/self/status"), "text/plain");
  });
  if (port < 0 || port > 65535 || !srv->bind_to_port(host, port)) {
    log.Warnf("pprof failed listen as {}: {}", addr, "cannot bind address");
    delete srv;
    return;
  }
  std::thread([srv, addr, log] {
    srv->listen_after_bind();
    log.Warnf("pprof failed listen as {}: {}", addr, "listener closed");
  }).detach();
}

}  // namespace nexmesh2::daemon
