/*
 * Holds the device's fixed error values and the Errno type, which turns a system error number into
 * the system's text with a lower-cased first letter and equals any other Errno of the same code.
 */
#include "nexmesh2/device/errors.h"

#include <cctype>
#include <cstring>

namespace nexmesh2::device {

const base::Error ErrDeviceClosed = base::New("file already closed");
const base::Error ErrInvalidOffset = base::New("invalid offset");

std::string Errno::Message() const {
  char buf[128];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(code, buf, sizeof(buf));
  // Only the first character is lowered: "No such device" becomes "no such device".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool Errno::Is(const base::ErrorValue& target) const {
  const auto* e = dynamic_cast<const Errno*>(&target);
  return e && e->code == code;
}

base::Error ErrnoError(int e) {
  if (e == 0) return base::Error();
  return base::Make<Errno>(e);
}

bool IsErrno(const base::Error& err, int code) {
  const Errno* e = base::As<Errno>(err);
  return e && e->code == code;
}

}  // namespace nexmesh2::device
