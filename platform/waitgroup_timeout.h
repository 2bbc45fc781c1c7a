#pragma once
// A bounded wait for a group of tasks, used at shutdown so that a stuck task cannot keep
// a node from exiting.

#include <chrono>

#include "platform/waitgroup.h"

namespace ulmar {

// True when wg's count reaches zero within timeout, false when the time runs out first
// (at once for a timeout of zero or less, unless the group has already finished). wg is
// only waited on. After a false result the waiter task stays behind, blocked until the
// group finishes or the process ends.
bool WaitGroupTimeout(WaitGroup& wg, std::chrono::nanoseconds timeout);

}  // namespace ulmar
