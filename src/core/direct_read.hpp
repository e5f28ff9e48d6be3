// A computation that needs each input element once, in an order it can take
// straight from the caller's memory: where an algorithm offers one, the
// intake runs it on that memory in place of the copy, with the lock held as
// it would be for the copy.  Its result is then already made when the lock
// would be released for the computation.  No interpreter here: the binding
// asks an algorithm for one, and runs it; the algorithm never sees Python.
#pragma once

#include <cstddef>

#include "core/image.hpp"
#include "core/strided_copy.hpp"

namespace vorelkan {

// With the interpreter lock, the binding asks for a computation in place of
// the copy from this many bytes of input: a computation that reads the input
// in place holds the lock about as long as a read of the input from memory
// takes, shorter than the copy it replaces, which reads and writes it, where
// the copy would not stay in the caches either.  A smaller input is copied,
// and computed on without the lock.
inline constexpr std::size_t kDirectReadBytes = kStreamedCopyBytes;

class DirectRead {
 public:
  virtual ~DirectRead() = default;
  // Everything that reads no input, above all the result's memory and its
  // first touch: the caller runs this without holding up other threads.
  virtual void prepare() = 0;
  // The result, from the row-major floats at `data` with the extents this
  // computation was made for; after prepare().
  virtual Image run(const float* data) = 0;
};

}  // namespace vorelkan
