// A minimal UPnP Internet Gateway Device for the case no real router here
// can be set up for: one that takes only permanent port mappings (UPnP
// error 725, OnlyPermanentLeasesSupported). It answers SSDP searches on
// the multicast group, serves a device description with one
// WANIPConnection service and handles GetStatusInfo, GetExternalIPAddress,
// AddPortMapping and DeletePortMapping. It maps nothing for real; it
// records what it was asked.
//
// Start it on a thread inside the router's namespace (its threads and
// sockets stay there).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tests::e2e {

class FakeIgd {
 public:
  // Listens on lanIP (SSDP on the group joined there, HTTP on a free port)
  // and reports externalIP as the router's address.
  static base::Result<std::unique_ptr<FakeIgd>> Start(const std::string& lanIP,
                                                      const std::string& externalIP);
  ~FakeIgd();

  // "add TCP 4001->10.0.1.2:4001 zarvex-net 60 refused", "delete TCP 4001".
  std::vector<std::string> Requests();

 private:
  FakeIgd() = default;
  void ssdpLoop();
  void httpLoop();
  void serve(int c);
  std::string soap(const std::string& action, const std::string& body, int* status);

  std::string lan_, ext_;
  int ssdp_ = -1, http_ = -1, httpPort_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread ssdpThread_, httpThread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace tests::e2e
