"""The binding calls into the interpreter, NumPy and other modules' hold
registries only through py::call, which parks a thread that the interpreter
ends at exit before its unwinding reaches the module's frames.  A direct call
anywhere would bring back the abort at exit from that place; only calls that
can run no Python code (they allocate nothing, drop no reference, set no
error and wait for nothing) are made directly."""

import re
from pathlib import Path

BINDING = Path(__file__).resolve().parent.parent / "src" / "binding"

DIRECT = {
    # Type tests and reads of fields.
    "Py_TYPE", "Py_REFCNT", "PyLong_Check", "PyUnicode_Check", "PyList_Check", "PyModule_Check",
    "PyType_IsSubtype", "PyType_GetSlot", "PyErr_GivenExceptionMatches", "PyErr_ExceptionMatches",
    "PyErr_Occurred", "PyTuple_Size", "PyTuple_GetItem", "PyImport_GetModuleDict",
    "PyGILState_GetThisThreadState", "PyException_GetCause", "PyModuleDef_Init",
    # New references, and the pending error moved out.
    "Py_INCREF", "Py_XINCREF", "PyErr_Fetch",
    # Letting locks go never ends the thread; taking them back may.
    "PyEval_SaveThread", "PyCriticalSection_End",
}
DEFINED_HERE = {"PyInit_vorelkan"}
# py::decref drops a reference directly when it is not the last one.
DIRECT_IN = {"exit_parking.hpp": {"Py_DECREF"}}

INTERPRETER_CALL = re.compile(r"\b(_?Py\w*)\s*\(")
# NumPy's table, registry records and a type's slots reach Python code too.
POINTER_CALL = re.compile(
    r"(\bapi\.\w+|(?:\.|->)(?:acquire|release)_(?:shared|exclusive)|\b(?:alloc|free_slot))\s*\(")
COMMENT_OR_TEXT = re.compile(r'//[^\n]*|"(?:\\.|[^"\\\n])*"')


def test_the_binding_calls_the_interpreter_only_parked():
    direct = []
    for source in sorted(BINDING.glob("*.[ch]pp")):
        code = COMMENT_OR_TEXT.sub('""', source.read_text())
        for number, line in enumerate(code.splitlines(), 1):
            allowed = DIRECT | DEFINED_HERE | DIRECT_IN.get(source.name, set())
            names = [name for name in INTERPRETER_CALL.findall(line) if name not in allowed]
            names += POINTER_CALL.findall(line)
            direct += [f"{source.name}:{number}: {name}" for name in names]
    assert not direct, "call these through py::call:\n" + "\n".join(direct)
