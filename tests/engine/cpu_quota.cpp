// Prints the processor limit that the cgroup files set (0 for none):
//   cpu_quota ROOT MEMBERSHIP_FILE   the files below ROOT, for the cgroups named in MEMBERSHIP_FILE
//   cpu_quota                        this process's own (/sys/fs/cgroup, /proc/self/cgroup)
#include <cstdio>

#include "engine/cpu_quota.hpp"

int main(int argc, char** argv) {
  if (argc == 3) {
    std::printf("%zu\n", filmox::cgroup_cpu_limit(argv[1], argv[2]));
    return 0;
  }
  if (argc == 1) {
    std::printf("%zu\n", filmox::cgroup_cpu_limit());
    return 0;
  }
  std::fprintf(stderr, "usage: %s [ROOT MEMBERSHIP_FILE]\n", argv[0]);
  return 2;
}
