// Errors of the TUN device and of rtnetlink.
#pragma once

#include <string>

#include "base/error.h"

namespace nexmesh2::device {

// A system or kernel error number, with the text the system gives for it in
// lower case ("file exists", "no such process", "invalid argument").
class Errno : public base::ErrorValue {
 public:
  explicit Errno(int code) : code(code) {}
  std::string Message() const override;
  bool Is(const base::ErrorValue& target) const override;
  int code;
};

// The error for errno code e; nil for 0.
base::Error ErrnoError(int e);
// True when err is, or wraps, the kernel error code (EEXIST, ESRCH, ...).
bool IsErrno(const base::Error& err, int code);

// Read, Write or Close on a device that is closed: "file already closed".
extern const base::Error ErrDeviceClosed;
// Write with less than 10 bytes in front of a packet while the virtio-net
// header is on: "invalid offset".
extern const base::Error ErrInvalidOffset;

}  // namespace nexmesh2::device
