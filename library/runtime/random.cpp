/*
 * Fills a buffer from getrandom(), looping because a call may deliver fewer bytes than asked and
 * retrying calls cut short by a signal.
 */
#include "runtime/random.h"

#include <sys/random.h>

#include <cerrno>

namespace r7k {

size_t RandomBytes(uint8_t* out, size_t length) {
  if (!out || length == 0) return 0;
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  return length;
}

}  // namespace r7k
