// CPU time this process has used so far, user and system together, in
// milliseconds: what the benchmarks and the interop test node report per
// transfer.
#pragma once

#include <sys/resource.h>

namespace base {

inline double ProcessCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

}  // namespace base
