"""Names the exception class that vorelkan's native code raises when it fails."""

__all__ = ["InternalFailure"]

class InternalFailure(BaseException):
    """Raised when vorelkan's native code fails.

    Like SystemExit, it derives from BaseException rather than Exception, so
    that ``except Exception:`` does not catch it. Its single argument is the
    failure's message.
    """
