#include "binding/errors.hpp"

#include <atomic>
#include <cstdio>

#include "binding/released_gil.hpp"

namespace vorelkan::py {
namespace {

constexpr const char* kInternalFailureDoc =
    "\nRaised when vorelkan's native code fails.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it typically propagates all the way up the stack and makes the\n"
    "interpreter exit instead of being swallowed by `except Exception:`.\n";

constexpr const char* kRuntimeModule = "vorelkan_runtime";

// Held for the rest of the process once stored.  Making the class may run
// other threads in between (a collection it triggers, or any thread at all on
// a free-threaded interpreter), so two threads can make one each: the first
// to store its class wins, and the other drops its own and uses the stored
// one.  Only the winner publishes it, after storing it, since publishing may
// run Python code that needs the class.
std::atomic<PyObject*> g_internal_failure{nullptr};

// The entry of sys.modules for the runtime module, as a strong reference: on
// a free-threaded interpreter another thread may replace or delete it at any
// time, which would free a borrowed one under us.  Null, with no error set,
// when there is none; null with an error when the lookup failed.
Ref module_in(PyObject* modules) {
  if (modules == nullptr) return Ref();
#if PY_VERSION_HEX >= 0x030D0000 && (!defined(Py_LIMITED_API) || Py_LIMITED_API + 0 >= 0x030D0000)
  PyObject* found = nullptr;
  call(PyDict_GetItemStringRef, modules, kRuntimeModule, &found);
  return Ref::steal(found);
#else
  // With the interpreter lock, nothing runs between the lookup and the
  // increment.
  return Ref::borrow(call(PyDict_GetItemString, modules, kRuntimeModule));
#endif
}

// The class is named vorelkan_runtime.InternalFailure, so that is where
// pickle and `except vorelkan_runtime.InternalFailure` look for it: it is set
// as an attribute of the module of that name in sys.modules, a plain module
// made there when there is none.  While the pure-Python vorelkan_runtime is
// being imported it is that module, and the import makes the class through
// this path.  Failing to publish does not fail the caller: the class works
// without a name to be found by, so that error is only reported.
void publish_internal_failure(PyObject* type) {
  PyObject *pending_type = nullptr, *pending_value = nullptr, *pending_traceback = nullptr;
  PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);  // moves, drops nothing
  PyObject* modules = PyImport_GetModuleDict();  // borrowed, the interpreter's own
  Ref module = module_in(modules);
  bool published = false;
  if (!module && modules != nullptr && PyErr_Occurred() == nullptr) {
    module = Ref::steal(call(PyModule_New, kRuntimeModule));
    if (module && call(PyDict_SetItemString, modules, kRuntimeModule, module.get()) != 0) module = Ref();
  }
  if (module) published = call(PyObject_SetAttrString, module.get(), "InternalFailure", type) == 0;
  if (!published) {
    if (PyErr_Occurred() == nullptr) {
      call(PyErr_SetString, PyExc_RuntimeError, "sys.modules is not available");
    }
    call(PyErr_WriteUnraisable, type);
  }
  call(PyErr_Restore, pending_type, pending_value, pending_traceback);
}

// The diagnostic of a failure is written with the interpreter lock released,
// when this thread holds it: a full pipe on standard error must block only
// this thread.  The lock is taken back through restore_thread, which parks the
// thread during finalisation.
void write_diagnostic(const char* text, std::size_t size) noexcept {
  // A thread of the interpreter's outside every ReleasedGil holds the lock;
  // one the interpreter does not know (or that released it) does not.
  const bool holds_lock = released_depth() == 0 && PyGILState_GetThisThreadState() != nullptr;
  PyThreadState* state = holds_lock ? PyEval_SaveThread() : nullptr;
  write_to_stderr(text, size);
  if (state != nullptr) restore_thread(state);
}

[[maybe_unused]] const bool g_writer_installed = (set_diagnostic_writer(&write_diagnostic), true);

}  // namespace

void publish_internal_failure_here() {
  PyObject* type = g_internal_failure.load(std::memory_order_acquire);
  if (type != nullptr) publish_internal_failure(type);
}

PyObject* internal_failure_type() {
  PyObject* stored = g_internal_failure.load(std::memory_order_acquire);
  if (stored != nullptr) return stored;
  PyObject* type = call(PyErr_NewExceptionWithDoc, "vorelkan_runtime.InternalFailure",
                        kInternalFailureDoc, PyExc_BaseException, nullptr);
  if (type == nullptr) throw_pending();
  if (!g_internal_failure.compare_exchange_strong(stored, type, std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
    decref(type);  // never seen by anyone
    return stored;
  }
  publish_internal_failure(type);
  return type;
}

void raise_internal_failure(const std::string& message) {
  PyObject* type = nullptr;
  try {
    type = internal_failure_type();
  } catch (const ErrorAlreadySet&) {
    return;  // the interpreter's own error from making the class stands
  }
  Ref text = Ref::steal(call(PyUnicode_DecodeUTF8, message.data(),
                             static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  call(PyErr_SetObject, type, text.get());
}

TakenError take_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    ensure_error_set();
    PyErr_Fetch(&type, &value, &traceback);
  }
  call(PyErr_NormalizeException, &type, &value, &traceback);
  TakenError error{Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
  if (error.value && error.traceback) {
    call(PyException_SetTraceback, error.value.get(), error.traceback.get());
  }

  PyObject* failure_type = nullptr;
  try {
    failure_type = internal_failure_type();
  } catch (const ErrorAlreadySet&) {
    // Without the class nothing can be resumed; keep the original error.
    call(PyErr_Clear);
  }
  if (failure_type != nullptr && error.is(failure_type)) {
    // Python code called from here raised our own failure: report its trace
    // and fail afresh with the same message, so the caller sees one failure.
    std::string message;
    if (!error.value || !str_of(error.value.get(), message)) message = "<unprintable InternalFailure>";
    std::fprintf(stderr, "vorelkan: resuming an internal failure raised during a Python call\n");
    std::fprintf(stderr, "vorelkan: Python stack trace of that failure:\n");
    std::fflush(stderr);
    // Displayed, not printed: printing gives a SystemExit (a class may derive
    // from both) its meaning and would end the process from inside the call.
    call(PyErr_Display, error.type.get(), error.value.get(), error.traceback.get());
    VORELKAN_FAIL(message);
  }
  return error;
}

std::string describe(TakenError& error) {
  std::string name;
  if (!error.type || !qualname_of(error.type.get(), name)) name = "<unknown error>";
  std::string message;
  if (error.value && str_of(error.value.get(), message) && !message.empty()) {
    return name + ": " + message;
  }
  return name;
}

std::string describe_pending() {
  TakenError error = take_error();
  return describe(error);
}

std::string cast_failure_message(PyObject* object, PyObject* target_type) {
  std::string target;
  if (target_type == reinterpret_cast<PyObject*>(Py_TYPE(Py_None))) {
    target = "None";
  } else if (!qualname_of(target_type, target)) {
    target = "<failed to extract type name>";
  }
  if (object == Py_None) return "'None' is not an instance of '" + target + "'";
  std::string source;
  if (!qualname_of(reinterpret_cast<PyObject*>(Py_TYPE(object)), source)) {
    source = "<failed to extract type name>";
  }
  return "'" + source + "' object is not an instance of '" + target + "'";
}

void throw_cast_failure(PyObject* object, PyObject* target_type) {
  const std::string message = cast_failure_message(object, target_type);
  call(PyErr_SetString, PyExc_TypeError, message.c_str());
  throw ErrorAlreadySet{};
}

}  // namespace vorelkan::py
