// The one exception type that carries an internal failure of this module's
// own code.  It is pure C++ so that the algorithm sources can throw it
// without seeing the interpreter; every entry point of the binding layer
// turns it into vorelkan_runtime.InternalFailure (py::at_boundary in
// binding/errors.hpp).
#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace vorelkan {

class Failure : public std::exception {
 public:
  explicit Failure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Writes the diagnostic (thread name, source location, message, a hint on
// getting a stack trace) to standard error, then throws Failure.
[[noreturn]] void fail_at(const char* file, int line, std::string message);

// Writes one whole diagnostic to standard error.  The default writes it
// directly; a layer above may install its own (the binding layer lets go of
// the interpreter lock around the write, which may block on a full pipe).
using DiagnosticWriter = void (*)(const char* text, std::size_t size);
void set_diagnostic_writer(DiagnosticWriter writer) noexcept;
void write_to_stderr(const char* text, std::size_t size) noexcept;

// Message texts shared by several layers.
inline constexpr const char* kIncompatibleShapes =
    "a result required to be valid held an error: IncompatibleShape: incompatible shapes";
inline constexpr const char* kCapacityOverflow = "capacity overflow";
inline constexpr const char* kRemainderByZero =
    "attempt to calculate the remainder with a divisor of zero";

}  // namespace vorelkan

#define VORELKAN_FAIL(message) ::vorelkan::fail_at(__FILE__, __LINE__, (message))
