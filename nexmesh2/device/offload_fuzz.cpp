// libFuzzer target for the offload code: a virtio-net header and a packet.
#include <cstddef>
#include <cstdint>

#include "nexmesh2/device/offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nexmesh2::device::FuzzOffload({data, size});
  return 0;
}
