// Drives the worker pool directly (plain C++, no Python); the pool size comes from
// FILMOX_NUM_THREADS as in the module. Prints what it checked and exits with status 0 when every
// check passed, 1 otherwise.
//
//   thread_pool loop COUNT GRAIN REPEAT
//       Runs parallel_for(COUNT, GRAIN) REPEAT times, with a body whose cost differs from index
//       to index, and checks each run: every index handled exactly once, each result in its own
//       slot (index order), pieces that start on a multiple of GRAIN and end on one or at COUNT.
//       Then prints the number of threads in the process.
//   thread_pool fork-after-start
//       Starts the pool, forks, and in the child runs a loop and counts the child's threads.
//   thread_pool fork-while-locked
//       Forks while another thread is inside a parallel loop (so it holds the pool's lock and
//       its workers are busy), and in the child runs a loop. A child that hangs is killed after
//       a timeout and reported.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/thread_pool.hpp"

namespace {

using filmox::parallel_for;
using filmox::RangeBody;

// How long a forked child may take before it counts as hung.
constexpr auto CHILD_TIMEOUT = std::chrono::seconds(20);

bool fail(const char* what) {
  std::printf("FAILED: %s\n", what);
  return false;
}

// A result that depends on the index and costs a different amount of work for each.
std::uint64_t value_of(std::size_t index) {
  std::uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t step = 0; step < index % 97; ++step) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

// One parallel loop with every check on it.
bool checked_loop(std::size_t count, std::size_t grain) {
  auto hits = std::make_unique<std::atomic<int>[]>(count);
  std::vector<std::uint64_t> results(count, 0);
  std::atomic<bool> bad_piece{false};
  std::atomic<std::size_t> pieces{0};
  auto body = [&](std::size_t begin, std::size_t end) {
    pieces.fetch_add(1, std::memory_order_relaxed);
    if (begin >= end || end > count || begin % grain != 0 || (end != count && end % grain != 0)) {
      bad_piece.store(true, std::memory_order_relaxed);
      return;
    }
    for (std::size_t i = begin; i < end; ++i) {
      hits[i].fetch_add(1, std::memory_order_relaxed);
      results[i] = value_of(i);
    }
  };
  parallel_for(count, grain, RangeBody(body));
  bool ok = true;
  if (bad_piece.load()) {
    ok = fail("a piece was empty, out of range or not aligned to the grain");
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (hits[i].load() != 1) {
      std::printf("index %zu handled %d times\n", i, hits[i].load());
      return fail("an index was not handled exactly once");
    }
    if (results[i] != value_of(i)) {
      std::printf("index %zu holds the wrong result\n", i);
      return fail("a result is not in its slot");
    }
  }
  if (count == 0 && pieces.load() != 0) {
    ok = fail("an empty range called the body");
  }
  if (count > 0 && grain >= count && pieces.load() != 1) {
    ok = fail("a range no longer than the grain was split");
  }
  return ok;
}

std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      count += entry->d_name[0] != '.';
    }
    closedir(tasks);
  }
  return count;
}

std::size_t setting() {
  const char* text = std::getenv("FILMOX_NUM_THREADS");
  return text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
}

// Waits for a child; kills it when it takes too long. True when it exited with status 0.
bool child_succeeded(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + CHILD_TIMEOUT;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return fail("the forked child hung");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// In a forked child: a loop on a pool that must have all its threads, then exit.
[[noreturn]] void child_runs_a_loop(std::size_t expected_threads) {
  bool ok = checked_loop(1000, 4);
  const std::size_t threads = thread_count();
  if (threads != expected_threads) {
    std::printf("the child has %zu threads, expected %zu\n", threads, expected_threads);
    ok = fail("the child's loop did not run on a pool of its own");
  }
  std::fflush(stdout);
  _exit(ok ? 0 : 1);
}

bool fork_after_start() {
  if (!checked_loop(1000, 4)) {  // starts the pool
    return false;
  }
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    child_runs_a_loop(setting());
  }
  return child > 0 && child_succeeded(child) && checked_loop(1000, 4);
}

bool fork_while_locked() {
  if (!checked_loop(1000, 4)) {  // starts the pool
    return false;
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> forked{false};
  std::thread looping([&] {
    auto body = [&](std::size_t, std::size_t) {
      if (!inside.exchange(true)) {
        while (!forked.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    };
    parallel_for(1000, 1, RangeBody(body));
  });
  while (!inside.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    child_runs_a_loop(setting());  // the other thread does not exist in the child
  }
  forked.store(true);
  looping.join();
  return child > 0 && child_succeeded(child) && checked_loop(1000, 4);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  bool ok = false;
  if (mode == "loop" && argc == 5) {
    const std::size_t count = std::strtoul(argv[2], nullptr, 10);
    const std::size_t grain = std::strtoul(argv[3], nullptr, 10);
    const long repeat = std::strtol(argv[4], nullptr, 10);
    ok = true;
    for (long run = 0; run < repeat && ok; ++run) {
      ok = checked_loop(count, grain);
    }
    std::printf("threads %zu\n", thread_count());
  } else if (mode == "fork-after-start") {
    ok = fork_after_start();
  } else if (mode == "fork-while-locked") {
    ok = fork_while_locked();
  } else {
    std::fprintf(stderr,
                 "usage: %s loop COUNT GRAIN REPEAT | fork-after-start | fork-while-locked\n",
                 argv[0]);
    return 2;
  }
  std::printf("%s\n", ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
