// Python's headers, included here alone, with the size type the module's
// calls use.  Only the binding layer includes this.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
