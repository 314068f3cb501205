// The profiling listener: a small HTTP server with the process's diagnostic
// pages. Once started it serves for the life of the process.
//
//   /debug/pprof/          index of the pages below
//   /debug/pprof/malloc    glibc allocator statistics (malloc_info XML)
//   /debug/pprof/threads   every thread: id, name, state, CPU time
//   /debug/pprof/status    /proc/self/status (memory, context switches)
#pragma once

#include <string>

#include "nexmesh2/mlog/mlog.h"

namespace nexmesh2::daemon {

// Starts serving addr ("host:port", host may be empty for all interfaces)
// in the background. A failure to listen is logged as a warning.
void StartProfilingListener(const std::string& addr, const mlog::Logger& log);

}  // namespace nexmesh2::daemon
