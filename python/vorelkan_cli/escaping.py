"""File names as they are shown in messages.

A name is any bytes but "/" and NUL: a newline in one could forge a line of
the log (a summary that says all went well), and an escape sequence could
rewrite the terminal. Such names are shown quoted as a shell reads them
back, as `ls` and `find -printf %q` do: 'a'$'\\n''b' for a newline between
a and b. Names without them are shown as they are.
"""

from __future__ import annotations

import os
import re
import unicodedata

# C0 and C1 controls and DEL, and the bytes that were not UTF-8 (Python
# keeps them as lone surrogates).
_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\ud800-\udfff]")
_NAMED = {"\a": "a", "\b": "b", "\t": "t", "\n": "n", "\v": "v", "\f": "f", "\r": "r", "\x1b": "e"}


def _unsafe(char: str) -> bool:
    # Besides the controls, the characters that change the direction or
    # the look of a line without showing themselves (bidirectional
    # overrides, zero-width joiners, line and paragraph separators).
    return bool(_UNSAFE.match(char)) or unicodedata.category(char) in ("Cf", "Zl", "Zp")


def _escaped(char: str) -> str:
    if char in _NAMED:
        return "\\" + _NAMED[char]
    code = ord(char)
    if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8
        return f"\\x{code - 0xDC00:02x}"
    if code < 0x80:
        return f"\\x{code:02x}"
    return "".join(f"\\x{byte:02x}" for byte in char.encode("utf-8", "surrogatepass"))


def shown(path: str | os.PathLike[str]) -> str:
    """`path` as it is safe to print: unchanged, or quoted as a shell
    reads it back when it carries characters a line cannot show."""
    text = os.fspath(path)
    if "'" not in text and not any(_unsafe(char) for char in text):
        return text
    parts: list[str] = []
    plain: list[str] = []
    for char in text:
        if _unsafe(char):
            if plain:
                parts.append("'" + "".join(plain) + "'")
                plain = []
            parts.append("$'" + _escaped(char) + "'")
        elif char == "'":
            if plain:
                parts.append("'" + "".join(plain) + "'")
                plain = []
            parts.append("\\'")
        else:
            plain.append(char)
    if plain:
        parts.append("'" + "".join(plain) + "'")
    return "".join(parts)


def one_line(text: str) -> str:
    """`text` with any character a line cannot show escaped, as a last
    guard for messages that carry text from elsewhere (a decoder's error)."""
    if not any(_unsafe(char) for char in text):
        return text
    return "".join(_escaped(char) if _unsafe(char) else char for char in text)
