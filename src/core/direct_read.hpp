// A computation that needs each input element once, in an order it can take
// straight from the caller's memory: where an algorithm offers one, the
// intake runs it on that memory in place of the copy, with the lock held as
// it would be for the copy.  Its result is then already made when the lock
// would be released for the computation.  No interpreter here: the binding
// asks an algorithm for one, and runs it; the algorithm never sees Python.
#pragma once

#include "core/image.hpp"

namespace vorelkan {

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
