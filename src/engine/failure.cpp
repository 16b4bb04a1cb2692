/*
 * Builds engine failures. An internal failure first writes a one-line report to standard error,
 * naming the kernel thread id, the thread name, the source file's base name and line, and the
 * message. An out-of-memory failure is only constructed. `report_internal_failure` writes the same
 * report without making a `Failure`.
 */
#include "engine/failure.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace filmox {

namespace {

// Only the file name: the build directory says nothing useful to the reader of the report.
const char* base_name(const char* path) {
  // A path with no slash is already a bare file name and is returned whole.
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void report(const char* message, const std::source_location& where) {
  char thread_name[32] = "?";
  pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
  // The kernel thread id, unlike `pthread_self`, is the number that system tools show for the
  // thread.
  const long thread_id = syscall(SYS_gettid);
  std::fprintf(stderr, "filmox: internal failure on thread %ld (%s) at %s:%u: %s\n", thread_id,
               thread_name, base_name(where.file_name()), static_cast<unsigned>(where.line()),
               message);
  std::fflush(stderr);
}

}  // namespace

Failure Failure::internal(const char* message, std::source_location where) {
  report(message, where);
  return Failure{Kind::internal, message, where};
}

Failure Failure::out_of_memory(std::source_location where) {
  return Failure{Kind::out_of_memory, "out of memory", where};
}

void report_internal_failure(const char* message, const std::source_location& where) {
  report(message, where);
}

}  // namespace filmox
