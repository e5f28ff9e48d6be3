// How a process-wide mutex stays usable across fork(), the same way
// wherever one is: a child process has only the thread that forked, so a
// mutex that another thread held when the process was copied would stay
// locked for good there.  The prepare handler takes the mutex, so that no
// other thread is inside when the process is copied, and both parent and
// child let it go: in the child the one thread is the one that took it.
#pragma once

#include <pthread.h>

#include <mutex>

namespace vorelkan {

// Registers the handlers for the mutex that `Mutex()` gives, which must be
// usable from then on.  `InChild`, when given, runs in the child first,
// with the mutex still held, to mend what the mutex guards.
template <std::mutex& (*Mutex)(), void (*InChild)() = nullptr>
void hold_across_forks() noexcept {
  pthread_atfork([] { Mutex().lock(); }, [] { Mutex().unlock(); },
                 [] {
                   if constexpr (InChild != nullptr) InChild();
                   Mutex().unlock();
                 });
}

}  // namespace vorelkan
