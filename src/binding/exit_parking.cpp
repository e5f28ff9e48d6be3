#include "binding/exit_parking.hpp"

#include <pthread.h>
#include <unistd.h>

namespace vorelkan::py {

#if defined(__GLIBC__)
// glibc's own cleanup handlers, the ones its C cleanup macros use without
// exceptions: a thread's exit runs them as its unwinding leaves their frames,
// before it asks those frames' unwind tables anything.  They are exported but
// not declared for C++.  (CPython 3.14 parks ending threads itself; see the
// head of the header for when this can go.)
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer* buffer, void (*routine)(void*),
                                      void* arg) noexcept;
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer* buffer, int execute) noexcept;

namespace {
void park_for_good(void*) {
  for (;;) pause();
}
}  // namespace

// The handler is matched to its frame by the buffer's address, so the
// buffer must lie on the thread's own stack, not on a sanitizer's stand-in.
__attribute__((no_sanitize_address, noinline)) void run_parked_on_exit(void (*body)(void*),
                                                                       void* context) {
  _pthread_cleanup_buffer buffer;
  _pthread_cleanup_push(&buffer, &park_for_good, nullptr);
  body(context);
  _pthread_cleanup_pop(&buffer, 0);
}
#else
void run_parked_on_exit(void (*body)(void*), void* context) { body(context); }
#endif

void drop_last(PyObject* object) { call(Py_DecRef, object); }

}  // namespace vorelkan::py
