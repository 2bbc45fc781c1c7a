/*
 * Lifts the soft descriptor limit to the hard one, unless unreadable or already there.
 */
#include "platform/limits.h"

#include <sys/resource.h>

namespace ulmar {

void raiseDescriptorLimit() noexcept {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace ulmar
