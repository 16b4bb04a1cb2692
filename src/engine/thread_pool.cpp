#include "engine/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/cpu_quota.hpp"
#include "engine/float_environment.hpp"

namespace filmox {

namespace {

// Upper bound on the thread count, whatever the environment asks for.
constexpr std::size_t MAX_THREADS = 1024;

// How many polls a worker makes for the next loop before it sleeps (tens of microseconds):
// spectra often come in bursts, and waking a sleeping thread costs about as much.
constexpr int WORKER_POLLS = 4000;
// How many polls the caller makes for the workers' last pieces before it sleeps.
constexpr int CALLER_POLLS = 4000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The processors in the affinity mask, or fewer when the cgroup's processor-time limit (rounded
// up) is smaller.
std::size_t available_processors() {
  std::size_t count = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int in_mask = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (in_mask > 0) {
    count = static_cast<std::size_t>(in_mask);
  } else if (std::thread::hardware_concurrency() > 0) {
    count = std::thread::hardware_concurrency();
  }
  const std::size_t limit = cgroup_cpu_limit();
  return limit > 0 ? std::min(count, limit) : count;
}

// FILMOX_NUM_THREADS when it is a positive decimal integer, otherwise the processor count; at
// most MAX_THREADS.
std::size_t requested_threads() {
  const char* text = std::getenv("FILMOX_NUM_THREADS");
  if (text != nullptr && *text != '\0') {
    std::size_t value = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
      value = std::min<std::size_t>(value * 10 + static_cast<std::size_t>(*c - '0'), MAX_THREADS);
    }
    if (*c == '\0' && value > 0) {
      return value;
    }
  }
  return std::min(available_processors(), MAX_THREADS);
}

struct Loop {
  RangeBody body;
  std::size_t count;
  std::size_t grain;
  std::size_t threads;
  std::atomic<std::size_t> next{0};

  // Takes pieces until the range is exhausted. A piece is a share of what is left, so that pieces
  // shrink as the loop nears its end and the last ones are single indices.
  void work() {
    const std::size_t divisor = 2 * threads;
    std::size_t start = next.load(std::memory_order_relaxed);
    for (;;) {
      std::size_t piece = 0;
      do {
        if (start >= count) {
          return;
        }
        const std::size_t share = (count - start) / divisor;
        piece = std::max(grain, share - share % grain);
        piece = std::min(piece, count - start);
      } while (!next.compare_exchange_weak(start, start + piece, std::memory_order_relaxed));
      body(start, start + piece);
      start = next.load(std::memory_order_relaxed);
    }
  }
};

class Pool {
 public:
  explicit Pool(std::size_t threads) {
    // Workers take no signals: the interpreter handles them on its own threads.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (std::size_t i = 1; i < threads; ++i) {
      try {
        std::thread(&Pool::worker_loop, this).detach();
        ++workers_;
      } catch (...) {
        break;  // run with the workers that could be started
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  std::size_t threads() const { return workers_ + 1; }

  void run(std::size_t count, std::size_t grain, RangeBody body) {
    // One loop at a time (in the module the interpreter lock serialises callers anyway).
    std::lock_guard<std::mutex> one_loop(running_);
    Loop loop{body, count, grain, threads()};
    if (workers_ == 0) {
      loop.work();
      return;
    }
    // Open the loop and wake the workers, work on it, then close it and wait for the workers
    // that joined. A worker announces itself in `joined_` before it looks for the open loop, and
    // the caller closes the loop before it counts the workers (all sequentially consistent), so a
    // worker either sees the loop closed or is waited for: none touches the loop once this
    // function has returned.
    open_.store(&loop, std::memory_order_seq_cst);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      generation_.fetch_add(1, std::memory_order_seq_cst);
    }
    wake_.notify_all();
    loop.work();
    open_.store(nullptr, std::memory_order_seq_cst);
    wait_for_workers();
  }

 private:
  void wait_for_workers() {
    for (int poll = 0; poll < CALLER_POLLS; ++poll) {
      if (joined_.load(std::memory_order_seq_cst) == 0) {
        return;
      }
      cpu_relax();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    caller_asleep_ = true;
    left_.wait(lock, [this] { return joined_.load(std::memory_order_seq_cst) == 0; });
    caller_asleep_ = false;
  }

  void worker_loop() {
    pthread_setname_np(pthread_self(), "filmox-worker");
    // A new thread starts with the floating-point mode of the thread that created it.
    use_ieee_environment();
    std::uint64_t seen = 0;
    for (;;) {
      seen = wait_for_loop(seen);
      joined_.fetch_add(1, std::memory_order_seq_cst);
      Loop* loop = open_.load(std::memory_order_seq_cst);
      if (loop != nullptr) {
        loop->work();
      }
      if (joined_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (caller_asleep_) {
          left_.notify_one();
        }
      }
    }
  }

  // Returns the generation of the loop that woke the worker.
  std::uint64_t wait_for_loop(std::uint64_t seen) {
    for (int poll = 0; poll < WORKER_POLLS; ++poll) {
      const std::uint64_t now = generation_.load(std::memory_order_seq_cst);
      if (now != seen) {
        return now;
      }
      cpu_relax();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return generation_.load(std::memory_order_seq_cst) != seen; });
    return generation_.load(std::memory_order_seq_cst);
  }

  std::size_t workers_ = 0;
  std::mutex running_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;
  bool caller_asleep_ = false;  // guarded by mutex_
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<Loop*> open_{nullptr};
  std::atomic<std::size_t> joined_{0};
};

// The pool is never destroyed: workers may still be asleep in it when the process exits, and a
// child process must not touch the copy it inherited.
std::atomic<Pool*> the_pool{nullptr};
std::once_flag fork_handler_once;
std::mutex creation;

// Kept reachable so that leak checkers in a child do not report the pool it abandoned.
Pool* abandoned_pool = nullptr;

void abandon_pool_in_child() {
  abandoned_pool = the_pool.load(std::memory_order_relaxed);
  the_pool.store(nullptr, std::memory_order_relaxed);
}

Pool* pool() {
  Pool* current = the_pool.load(std::memory_order_acquire);
  if (current != nullptr) {
    return current;
  }
  std::lock_guard<std::mutex> lock(creation);
  current = the_pool.load(std::memory_order_acquire);
  if (current == nullptr) {
    std::call_once(fork_handler_once,
                   [] { pthread_atfork(nullptr, nullptr, &abandon_pool_in_child); });
    try {
      current = new Pool(requested_threads());
    } catch (...) {
      return nullptr;
    }
    the_pool.store(current, std::memory_order_release);
  }
  return current;
}

}  // namespace

void parallel_for(std::size_t count, std::size_t grain, RangeBody body) {
  grain = std::max<std::size_t>(grain, 1);
  Pool* p = pool();
  if (p == nullptr) {
    // Without a pool the calling thread does the whole loop.
    Loop loop{body, count, grain, 1};
    loop.work();
    return;
  }
  p->run(count, grain, body);
}

}  // namespace filmox
