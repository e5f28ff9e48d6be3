"""Names the exception class that vorelkan's native code raises when it fails.

``InternalFailure`` derives from BaseException, not Exception; see its doc
string.  The class is made by the extension, once per process, on its first
need, and the extension sets it as an attribute of the module of this name.
Importing this module makes sure that it exists, so that the class can be named
(``except vorelkan_runtime.InternalFailure:``) and so that pickle, which
looks classes up by their qualified name, finds it in a process that has not
used vorelkan yet (a worker of a process pool, say).
"""
__all__ = ["InternalFailure"]


def _made_by_the_extension():
    # The extension makes the class when it first takes a Python error,
    # which its first import already does, and sets it here.
    import vorelkan  # noqa: F401

    made = globals().get("InternalFailure")
    if made is None:
        # The class was made before this module object existed: this module
        # was removed from sys.modules and imported again, or vorelkan was
        # first used in another interpreter.  It is a direct subclass of
        # BaseException under this module's name.
        for candidate in BaseException.__subclasses__():
            if candidate.__module__ == __name__ and candidate.__qualname__ == "InternalFailure":
                made = candidate
                break
    if made is None:
        raise ImportError("vorelkan did not make its InternalFailure class", name=__name__)
    return made


InternalFailure = _made_by_the_extension()
del _made_by_the_extension
