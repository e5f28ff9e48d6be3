#include "binding/python_ref.hpp"

#include <cstdio>

#include "core/failure.hpp"

namespace vorelkan::py {

void throw_pending() {
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  throw ErrorAlreadySet{};
}

namespace {

// The UTF-8 text of a str (new reference, possibly null); false, with the
// error cleared, when there is none.
bool utf8_of(Ref text, std::string& out) {
  const char* utf8 = nullptr;
  Py_ssize_t size = 0;
  if (text && PyUnicode_Check(text.get())) utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

bool str_of(PyObject* object, std::string& out) {
  return utf8_of(Ref::steal(PyObject_Str(object)), out);
}

bool qualname_of(PyObject* type, std::string& out) {
  return utf8_of(Ref::steal(PyObject_GetAttrString(type, "__qualname__")), out);
}

void once_slot_reentered() {
  VORELKAN_FAIL("a process-wide object was requested again while this thread was making it");
}

}  // namespace vorelkan::py
