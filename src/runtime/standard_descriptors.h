#pragma once

namespace vostrel {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. A
// host that closed its standard error hands descriptor 2 to the next one
// opened: the agent connection, whose requests our log lines then corrupt,
// or a connection of the host's, whose peer would receive them.
void openMissingStandardDescriptors() noexcept;

}  // namespace vostrel
