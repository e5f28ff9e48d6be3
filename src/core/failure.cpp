#include "core/failure.hpp"

#include <cstdio>

// The failing thread's name where the C library can tell it.
#if defined(__GLIBC__) || defined(__APPLE__)
#include <pthread.h>
#define VORELKAN_THREAD_NAMES 1
#endif

namespace vorelkan {

void fail_at(const char* file, int line, std::string message) {
  char thread_name[64] = "<unnamed>";
#if VORELKAN_THREAD_NAMES
  if (pthread_getname_np(pthread_self(), thread_name, sizeof thread_name) != 0) {
    std::snprintf(thread_name, sizeof thread_name, "<unnamed>");
  }
#endif
  // One fprintf so that lines from concurrent failures do not interleave.
  std::fprintf(stderr,
               "vorelkan: thread '%s' failed at %s:%d:\n%s\n"
               "note: run the interpreter under gdb with `catch throw` to get a native stack trace\n",
               thread_name, file, line, message.c_str());
  std::fflush(stderr);
  throw Failure(std::move(message));
}

}  // namespace vorelkan
