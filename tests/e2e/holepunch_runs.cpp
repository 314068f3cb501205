// `holepunch_runs [-n N]`: the cone scenario of the hole punch lab N times
// (20 by default), each in a fresh lab; prints every run's time from the
// relayed connection to the direct one, then the success rate and the
// median. Root only. Not a CTest test: it takes a few minutes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/e2e/holepunch_lab.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  using tests::e2e::HolePunchLab;
  using tests::e2e::NatType;
  int runs = 20;
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "-n") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  if (auto why = tests::e2e::NatLab::WhyNot(); !why.empty()) {
    std::fprintf(stderr, "holepunch_runs: %s\n", why.c_str());
    return 77;
  }
  std::vector<double> ms;
  int ok = 0;
  for (int r = 1; r <= runs; r++) {
    auto lab = HolePunchLab::New(NatType::kEndpointIndependent, NatType::kEndpointIndependent);
    if (!lab.ok()) {
      std::printf("run %2d: lab failed: %s\n", r, lab.error().Message().c_str());
      continue;
    }
    if (auto err = (*lab)->DialRelayed()) {
      std::printf("run %2d: %s\n", r, err.Message().c_str());
      continue;
    }
    auto took = (*lab)->WaitDirect(30s);
    if (!took.ok()) {
      std::printf("run %2d: failed: %s\n", r, took.error().Message().c_str());
      continue;
    }
    ok++;
    ms.push_back(std::chrono::duration<double, std::milli>(*took).count());
    std::printf("run %2d: direct after %.0f ms\n", r, ms.back());
    std::fflush(stdout);
  }
  std::sort(ms.begin(), ms.end());
  double median = 0;
  if (!ms.empty())
    median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("hole punch: %d/%d direct (%.0f%%), median relayed to direct %.0f ms\n", ok, runs,
              100.0 * ok / runs, median);
  return ok == runs ? 0 : 1;
}
