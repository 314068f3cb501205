// What a flood of made-up dial targets costs a listening host: N peers that
// nobody runs, each with M addresses of a black-holed third party (what a
// hostile DHT answer or provider record can hand us), all dialed at once as
// a lookup would, each Connect bounded by a short deadline; a second wave
// follows at half time. Prints, after the run, the descriptors the process
// holds above its start, the SYN-SENT sockets and the SYNs sent (active
// opens plus SYN retransmits), at their peak and at the end.
//
// Runs in a network namespace of its own (root only): the third party's
// prefix routes into a second namespace that forwards nothing, so nothing
// leaves the two.
//
//   dial_flood [peers=64] [addrs=32] [seconds=40] [connect-deadline-ms=5000]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "libp2p/core/key.h"
#include "libp2p/core/peer_testing.h"
#include "libp2p/host/host.h"

namespace {

using namespace libp2p;

int Descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sockets of the namespace in state SYN-SENT (/proc/net/tcp{,6}, state 02).
int SynSent() {
  int n = 0;
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string sl, local, remote, st;
      s >> sl >> local >> remote >> st;
      if (st == "02") ++n;
    }
  }
  return n;
}

long Counter(const char* file, const std::string& group, const std::string& name) {
  std::ifstream in(file);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind(group + ":", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string a, b;
    while (n >> a && v >> b)
      if (a == name) return std::stol(b);
  }
  return 0;
}

long Syns() {
  return Counter("/proc/net/snmp", "Tcp", "ActiveOpens") +
         Counter("/proc/net/netstat", "TcpExt", "TCPSynRetrans");
}

}  // namespace

int main(int argc, char** argv) {
  const int peers = argc > 1 ? std::atoi(argv[1]) : 64;
  const int addrs = argc > 2 ? std::atoi(argv[2]) : 32;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 40;
  const int deadlineMs = argc > 4 ? std::atoi(argv[4]) : 5000;
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "dial_flood: needs root (a network namespace of its own)\n");
    return 2;
  }
  // The sink: a namespace at the other end of a veth pair that routes
  // nothing, so what we send the third party is dropped without an answer.
  const std::string sink = "vz-flood-sink-" + std::to_string(getpid());
  const std::string setup = "ip link set lo up && ip netns add " + sink +
                            " && ip link add fl0 type veth peer name fl1 && " +
                            "ip link set fl1 netns " + sink +
                            " && ip addr add 192.0.2.1/24 dev fl0 && ip link set fl0 up && " +
                            "ip -n " + sink + " addr add 192.0.2.2/24 dev fl1 && ip -n " + sink +
                            " link set fl1 up && " + "ip route add 203.0.113.0/24 via 192.0.2.2";
  if (std::system(setup.c_str()) != 0) return 2;

  base::Runtime rt(2);
  host::Options o;
  o.listenAddrs = {core::MA("/ip4/0.0.0.0/tcp/0")};
  auto h = host::Host::New(rt.Executor(), std::move(o));
  if (!h) {
    std::fprintf(stderr, "dial_flood: %s\n", h.error().Message().c_str());
    return 1;
  }
  std::vector<core::AddrInfo> targets;
  for (int i = 0; i < peers; ++i) {
    core::AddrInfo info{core::PeerId::FromPublicKey(core::GenerateEd25519Key()->GetPublic()), {}};
    for (int j = 0; j < addrs; ++j)
      info.Addrs.push_back(core::MA("/ip4/203.0.113." + std::to_string(1 + j % 250) + "/tcp/" +
                                    std::to_string(4001 + i * addrs + j)));
    targets.push_back(std::move(info));
  }
  const int fd0 = Descriptors();
  const long syn0 = Syns();
  std::atomic<int> failed{0};
  auto wave = [&] {
    for (const auto& t : targets)
      boost::asio::co_spawn(
          rt.Executor(),
          [](host::Host& h, core::AddrInfo t, int ms,
             std::atomic<int>& failed) -> boost::asio::awaitable<void> {
            auto [ctx, cancel] =
                base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(ms));
            if (co_await h.Connect(ctx, t)) failed++;
            cancel();
          }(**h, t, deadlineMs, failed),
          boost::asio::detached);
  };
  int peakFd = 0, peakSyn = 0;
  wave();
  for (int s = 0; s < seconds * 10; ++s) {
    if (s == seconds * 5) wave();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peakFd = std::max(peakFd, Descriptors() - fd0);
    peakSyn = std::max(peakSyn, SynSent());
  }
  std::printf(
      "peers %d x addrs %d, %d s: descriptors +%d (peak +%d), SYN-SENT %d (peak %d), "
      "SYNs sent %ld, failed connects %d\n",
      peers, addrs, seconds, Descriptors() - fd0, peakFd, SynSent(), peakSyn, Syns() - syn0,
      failed.load());
  std::fflush(stdout);
  (void)std::system(("ip netns del " + sink).c_str());
  // The process ends here: what it holds is what was measured.
  std::_Exit(0);
}
