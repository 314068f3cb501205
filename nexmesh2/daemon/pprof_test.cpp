/*
 * Tests the profiling listener end to end over loopback. One test starts it on a port that was
 * just free and fetches every page with raw HTTP/1.1 requests. The other test gives it a port
 * number out of range and waits for the warning. Log output goes to a capture sink, so the tests
 * can search the warning text.
 */
#include "nexmesh2/daemon/pprof.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "libp2p/logging/testing.h"

namespace nexmesh2::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left zero, so bind lets the kernel pick a port, and getsockname then reads that
  // port back.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One GET over a fresh connection; empty when nothing answers.
std::string Get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Connection: close makes the server end the connection after its reply, and that end is what
    // stops the read loop below. The result keeps the status line and headers for the checks to
    // match.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

// Logs at Debug level into the shared sink, whose Lines() the tests search for the listener's
// warning.
mlog::Logger Capture(std::shared_ptr<libp2p::logging::testing::CaptureSyncer> sink) {
  libp2p::logging::EncoderConfig ec;
  auto core = libp2p::logging::NewIoCore(libp2p::logging::NewConsoleEncoder(ec), sink,
                                         libp2p::logging::Level::Debug);
  return mlog::Logger(mlog::BaseLogger(core, {}));
}

TEST(ProfilingListenerTest, ServesTheDiagnosticPages) {
  auto sink = std::make_shared<libp2p::logging::testing::CaptureSyncer>();
  const int port = FreePort();
  StartProfilingListener("127.0.0.1:" + std::to_string(port), Capture(sink));
  std::string index;
  // The listener comes up in the background after StartProfilingListener returns, so the index is
  // polled up to 200 times, 10 ms apart, until some reply arrives.
  for (int i = 0; i < 200 && index.empty(); ++i) {
    index = Get(port, "/debug/pprof/");
    if (index.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(index, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(index, HasSubstr("malloc\nthreads\nstatus\n"));
  EXPECT_THAT(Get(port, "/debug/pprof/status"), HasSubstr("VmRSS:"));
  EXPECT_THAT(Get(port, "/debug/pprof/threads"), HasSubstr("tid\tname\tstate\tutime\tstime\n"));
  const std::string malloc = Get(port, "/debug/pprof/malloc");
  // The malloc page is sent with the text/xml type given to its handler, and its body is
  // malloc_info's XML.
  EXPECT_THAT(malloc, HasSubstr("Content-Type: text/xml"));
  EXPECT_THAT(malloc, HasSubstr("<malloc version="));
}

TEST(ProfilingListenerTest, AnAddressItCannotListenOnIsAWarning) {
  auto sink = std::make_shared<libp2p::logging::testing::CaptureSyncer>();
  // 70000 is above the highest TCP port, 65535, so the listener cannot bind. The warning comes
  // from the listener's background thread, which is why the loop below polls up to 500 times.
  StartProfilingListener("127.0.0.1:70000", Capture(sink));
  bool warned = false;
  for (int i = 0; i < 500 && !warned; ++i) {
    for (const auto& l : sink->Lines()) warned |= l.find("pprof failed listen as 127.0.0.1:70000") != std::string::npos;
    if (!warned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace nexmesh2::daemon
