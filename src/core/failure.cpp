#include "core/failure.hpp"

#include <atomic>
#include <cstdio>

// The failing thread's name where the C library can tell it.
#if defined(__GLIBC__) || defined(__APPLE__)
#include <pthread.h>
#define VORELKAN_THREAD_NAMES 1
#endif

namespace vorelkan {

namespace {
std::atomic<DiagnosticWriter> g_writer{&write_to_stderr};
}  // namespace

void write_to_stderr(const char* text, std::size_t size) noexcept {
  std::fwrite(text, 1, size, stderr);
  std::fflush(stderr);
}

void set_diagnostic_writer(DiagnosticWriter writer) noexcept { g_writer.store(writer); }

void fail_at(const char* file, int line, std::string message) {
  char thread_name[64] = "<unnamed>";
#if VORELKAN_THREAD_NAMES
  if (pthread_getname_np(pthread_self(), thread_name, sizeof thread_name) != 0) {
    std::snprintf(thread_name, sizeof thread_name, "<unnamed>");
  }
#endif
  // One write so that lines from concurrent failures do not interleave.
  const std::string text = std::string("vorelkan: thread '") + thread_name + "' failed at " + file +
                           ":" + std::to_string(line) + ":\n" + message +
                           "\nnote: run the interpreter under gdb with `catch throw` to get a "
                           "native stack trace\n";
  g_writer.load()(text.data(), text.size());
  throw Failure(std::move(message));
}

}  // namespace vorelkan
