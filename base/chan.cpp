#include "base/chan.h"

namespace base {

const Error ErrChanClosed = New("channel closed");

}  // namespace base
