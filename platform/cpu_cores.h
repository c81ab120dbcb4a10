// How many processors this process may run on.
#pragma once

namespace vtx {

// The processors of the process's affinity mask (a program pinned with taskset or a cgroup
// gets fewer than the machine has); at least 1.
unsigned UsableCores();

}  // namespace vtx
