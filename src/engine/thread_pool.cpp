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

namespace filmox {

namespace {

// Upper bound on the worker count, whatever the environment asks for.
constexpr std::size_t MAX_WORKERS = 1024;

// How long a worker keeps polling for the next loop before it sleeps, and the caller for the end
// of a loop, in polls. Large spectra come in bursts (sweeps over designs), and waking a sleeping
// thread costs tens of microseconds.
constexpr int WORKER_POLLS = 20000;
constexpr int CALLER_POLLS = 200000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return static_cast<std::size_t>(count);
    }
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

// FILMOX_NUM_THREADS when it is a positive decimal integer, otherwise the processor count.
std::size_t requested_workers() {
  const char* text = std::getenv("FILMOX_NUM_THREADS");
  if (text != nullptr && *text != '\0') {
    std::size_t value = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
      value = std::min<std::size_t>(value * 10 + static_cast<std::size_t>(*c - '0'), MAX_WORKERS);
    }
    if (*c == '\0' && value > 0) {
      return value;
    }
  }
  return std::min(available_processors(), MAX_WORKERS);
}

struct Loop {
  RangeBody body;
  std::size_t count;
  std::size_t workers;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};

  // Takes pieces until the range is exhausted. A piece is a share of what is left, so that pieces
  // shrink as the loop nears its end and the last ones are single indices.
  void work() {
    const std::size_t divisor = 2 * workers;
    std::size_t start = next.load(std::memory_order_relaxed);
    for (;;) {
      std::size_t piece = 0;
      do {
        if (start >= count) {
          return;
        }
        piece = std::max<std::size_t>(1, (count - start) / divisor);
      } while (!next.compare_exchange_weak(start, start + piece, std::memory_order_relaxed));
      try {
        body(start, start + piece);
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
      }
      start = next.load(std::memory_order_relaxed);
    }
  }
};

class Pool {
 public:
  explicit Pool(std::size_t wanted) {
    // Workers take no signals: the interpreter handles them on its own threads.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        std::thread(&Pool::worker_loop, this).detach();
        ++workers_;
      } catch (...) {
        break;  // run with the workers that could be started
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  std::size_t size() const { return workers_; }

  bool run(std::size_t count, RangeBody body) {
    if (workers_ == 0) {
      return false;
    }
    Loop loop{body, count, workers_};
    pending_.store(workers_, std::memory_order_relaxed);
    loop_.store(&loop, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();

    for (int poll = 0; poll < CALLER_POLLS; ++poll) {
      if (pending_.load(std::memory_order_acquire) == 0) {
        return !loop.failed.load(std::memory_order_relaxed);
      }
      cpu_relax();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
    return !loop.failed.load(std::memory_order_relaxed);
  }

 private:
  void worker_loop() {
    pthread_setname_np(pthread_self(), "filmox-worker");
    std::uint64_t seen = 0;
    for (;;) {
      wait_for_loop(seen);
      seen = generation_.load(std::memory_order_acquire);
      loop_.load(std::memory_order_relaxed)->work();
      // Checking in is the worker's last touch of the loop, which lives on the caller's stack.
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.notify_one();
      }
    }
  }

  void wait_for_loop(std::uint64_t seen) {
    for (int poll = 0; poll < WORKER_POLLS; ++poll) {
      if (generation_.load(std::memory_order_acquire) != seen) {
        return;
      }
      cpu_relax();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
  }

  std::size_t workers_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<Loop*> loop_{nullptr};
  std::atomic<std::size_t> pending_{0};
};

// The pool is never destroyed: workers may still be asleep in it when the process exits, and a
// child process must not touch the copy it inherited.
std::atomic<Pool*> the_pool{nullptr};
std::once_flag fork_handler_once;
std::mutex creation;

void abandon_pool_in_child() {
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
      current = new Pool(requested_workers());
    } catch (...) {
      return nullptr;
    }
    the_pool.store(current, std::memory_order_release);
  }
  return current;
}

}  // namespace

bool parallel_for(std::size_t count, RangeBody body) {
  Pool* p = pool();
  return p != nullptr && p->run(count, body);
}

std::size_t pool_size() {
  Pool* p = pool();
  return p != nullptr ? p->size() : 0;
}

}  // namespace filmox
