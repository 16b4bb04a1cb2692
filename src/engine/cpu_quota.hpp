// The processor-time limit that the process's control group (cgroup) sets, in whole processors.
//
// A container runtime limits how much processor time the processes of a cgroup may use per
// period, whatever processors their affinity mask allows (Docker's --cpus, a Kubernetes CPU
// limit): a quota of 200000 microseconds per period of 100000 is two processors' worth. A pool
// with a thread per processor in the affinity mask would then run more threads than it gets
// processor time for, so the pool takes the smaller of the two counts.
//
// Where the limit is read, below the root of the cgroup file systems (`/sys/fs/cgroup`):
//
// * The membership file (`/proc/self/cgroup`) names the process's cgroup in each hierarchy: the
//   line `0::/path` in the unified hierarchy (cgroup v2), and `N:controllers:/path` in the
//   version 1 hierarchies, of which the one whose controllers include `cpu` counts.
// * cgroup v2: `<root>/<path>/cpu.max` holds `QUOTA PERIOD`, or `max PERIOD` for no limit.
// * cgroup v1: `<root>/cpu/<path>/cpu.cfs_quota_us` holds QUOTA (-1 for no limit) and
//   `cpu.cfs_period_us` the PERIOD. The controller's directory is `<root>/cpu`, or else the one
//   named by its controller list (`<root>/cpu,cpuacct`).
// * Every directory from the process's own cgroup up to the root is checked, and the smallest
//   limit found counts: a parent's limit binds its children, and in a container that sees the
//   host's cgroup paths but mounts only its own cgroup, the process's path does not exist below
//   the root while the root itself carries the container's limit. A path that leads outside the
//   visible hierarchy (`/../x`, a cgroup namespace's view of a cgroup outside it) checks the root
//   only.
// * A limit of QUOTA / PERIOD processors is rounded up: 150000 / 100000 allows two threads.
//
// Missing or unreadable files, "max" or -1, zero, and anything that is not a plain decimal
// number set no limit. Nothing here throws or prints.
#pragma once

#include <cstddef>
#include <string_view>

namespace filmox {

// The limit in whole processors of the cgroups that `membership_file` (a file in the format of
// /proc/self/cgroup) names, read below `root`; 0 when there is none.
std::size_t cgroup_cpu_limit(std::string_view root, std::string_view membership_file) noexcept;

// The limit of the calling process: /sys/fs/cgroup and /proc/self/cgroup.
std::size_t cgroup_cpu_limit() noexcept;

}  // namespace filmox
