#pragma once
// Limits a program sets for itself at start.

namespace ulmar {

// Raises the soft limit on open descriptors to the hard limit. Sessions often start with a
// soft limit of 1024 whatever the operator allowed; a node holds a descriptor per peer, so
// the hard limit is the one meant for it. Call first in main. Where the limit cannot be
// raised, it stays as it was.
void raiseDescriptorLimit() noexcept;

}  // namespace ulmar
