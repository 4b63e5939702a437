"""Stamp text, the date and time or a PNG/JPEG picture onto the pages of a PDF file.

A thin ctypes binding of liborvik: every function reads ``input`` whole, writes the stamped
document to ``output`` (which may be the same file) and returns ``None``; a failure raises
:class:`OrvikError` with the library's message. Positions and sizes are in points (1/72 inch)
measured from the lower-left corner of each page's box.

The shared library ``liborvik.so.1`` is looked up, in this order, at the path in the
environment variable ``ORVIK_LIBRARY``, next to this module, and through the system's dynamic
loader (``LD_LIBRARY_PATH``, the ldconfig cache). It is loaded at the first call.

Calls may run in several threads at once: the library keeps its error text per thread and
ctypes releases the GIL while a stamp runs.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Iterable, Optional, Sequence, Tuple, Union

__all__ = ["OrvikError", "stamp_text", "stamp_image", "stamp_datetime", "__version__"]

__version__ = "0.2.0"

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_LIBRARY_NAME = "liborvik.so.1"


class OrvikError(Exception):
    """A stamp failed; ``message`` is the library's reason, for example
    ``"cannot open in.pdf: No such file or directory"``."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


def _candidates() -> Sequence[str]:
    found = []
    env = os.environ.get("ORVIK_LIBRARY")
    if env:
        found.append(env)
    found.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAME))
    found.append(_LIBRARY_NAME)  # the dynamic loader's own search
    return found


def _declare(lib: ctypes.CDLL) -> None:
    c_str, c_f, c_i = ctypes.c_char_p, ctypes.c_float, ctypes.c_int32
    lib.orvik_text.argtypes = [c_str, c_str, c_str, c_f, c_f, c_i, c_i, c_i, c_i, c_f, c_f]
    lib.orvik_text_pages.argtypes = [c_str, c_str, c_str, c_f, c_f, c_i, c_f,
                                     ctypes.POINTER(c_i), c_i]
    lib.orvik_image.argtypes = [c_str, c_str, c_str, c_f, c_f, c_f, c_f]
    lib.orvik_datetime.argtypes = [c_str, c_str, c_str, c_f, c_f, c_i]
    for name in ("orvik_text", "orvik_text_pages", "orvik_image", "orvik_datetime"):
        getattr(lib, name).restype = ctypes.c_int
    lib.orvik_last_error.argtypes = []
    lib.orvik_last_error.restype = ctypes.c_char_p


def _library() -> ctypes.CDLL:
    global _lib
    with _lib_lock:
        if _lib is None:
            tried = []
            for path in _candidates():
                # A bare name goes to the loader; a path must name an existing file.
                if os.sep in path and not os.path.exists(path):
                    tried.append(f"{path}: no such file")
                    continue
                try:
                    lib = ctypes.CDLL(path)
                except OSError as e:
                    tried.append(str(e))
                    continue
                _declare(lib)
                _lib = lib
                break
            else:
                raise OrvikError("cannot load " + _LIBRARY_NAME + " (" + "; ".join(tried) + ")")
        return _lib


def _path(value: PathLike, what: str) -> bytes:
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{what} must be a str, bytes or os.PathLike, not {type(value).__name__}")
    raw = os.fsencode(value)
    if b"\0" in raw:
        raise ValueError(f"{what} contains a NUL character")
    return raw


def _text(value: str, what: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    raw = value.encode("utf-8")
    if b"\0" in raw:
        raise ValueError(f"{what} contains a NUL character")
    return raw


def _int32(value: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not -2**31 <= value < 2**31:
        raise ValueError(f"{what} is out of range: {value}")
    return value


def _float(value: float, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    return float(value)  # NaN and infinity are refused by the library itself


def _check(ok: int, lib: ctypes.CDLL) -> None:
    if not ok:
        # The error text belongs to this thread, so no other call can have replaced it.
        raise OrvikError(lib.orvik_last_error().decode("utf-8", "replace"))


def stamp_text(input: PathLike, output: PathLike, text: str, *, x: float = 0, y: float = 0,
               size: int = 12, color: Tuple[int, int, int] = (0, 0, 0), opacity: float = 1.0,
               rotation: float = 0.0, pages: Optional[Iterable[int]] = None) -> None:
    """Stamp ``text`` onto the pages of ``input`` and write the result to ``output``.

    ``text`` may hold several lines separated by ``"\\n"``; characters up to U+00FF are shown
    (Helvetica, WinAnsi), control characters are dropped. ``x``, ``y``: start of the first
    line's baseline in points from the lower-left corner of the page box. ``size``: font size
    in points (0 or less means 24). ``color``: red, green, blue, each 0 to 255.
    ``opacity``: 0 (invisible) to 1 (opaque). ``rotation``: degrees counter-clockwise about
    (``x``, ``y``). ``pages``: 1-based page numbers to stamp, or ``None`` for every page; the
    library stamps a page list in black and unrotated only, so ``pages`` cannot be combined
    with a colour or a rotation.

    Raises :class:`OrvikError` when the stamp fails, ``ValueError`` or ``TypeError`` for
    arguments that cannot be passed to the library.
    """
    lib = _library()
    src, dst, txt = _path(input, "input"), _path(output, "output"), _text(text, "text")
    size = _int32(size, "size")
    if len(color) != 3:
        raise ValueError("color must be three numbers (red, green, blue)")
    r, g, b = (_int32(c, "color") for c in color)
    x, y = _float(x, "x"), _float(y, "y")
    opacity, rotation = _float(opacity, "opacity"), _float(rotation, "rotation")
    if pages is None:
        _check(lib.orvik_text(src, dst, txt, x, y, size, r, g, b, opacity, rotation), lib)
        return
    if (r, g, b) != (0, 0, 0) or rotation != 0:
        raise ValueError("a page list is stamped in black and unrotated: "
                         "leave color and rotation at their defaults")
    numbers = [_int32(p, "pages") for p in pages]
    array = (ctypes.c_int32 * max(len(numbers), 1))(*numbers)
    _check(lib.orvik_text_pages(src, dst, txt, x, y, size, opacity, array, len(numbers)), lib)


def stamp_image(input: PathLike, output: PathLike, image: PathLike, *, x: float = 0,
                y: float = 0, scale: float = 1.0, opacity: float = 1.0) -> None:
    """Stamp the PNG or JPEG file ``image`` onto every page of ``input``.

    The picture's lower-left corner is placed at (``x``, ``y``) points from the lower-left
    corner of the page box; each pixel is ``scale`` points wide and high (0 or less means 1).
    PNG transparency is kept; a JPEG is embedded unchanged. ``opacity``: 0 to 1.
    """
    lib = _library()
    _check(lib.orvik_image(_path(input, "input"), _path(output, "output"),
                           _path(image, "image"), _float(x, "x"), _float(y, "y"),
                           _float(scale, "scale"), _float(opacity, "opacity")), lib)


def stamp_datetime(input: PathLike, output: PathLike, format: Optional[str] = None, *,
                   x: float = 0, y: float = 0, size: int = 12) -> None:
    """Stamp the current local date and time in black onto every page of ``input``.

    ``format`` is a strftime format when it contains ``"%"``, else a picture in which YYYY,
    YY, MM, DD, HH, mm and ss stand for year, month, day, hour, minute and second
    (``"DD.MM.YYYY HH:mm"``); ``None`` or ``""`` means ``"%Y-%m-%d %H:%M:%S"``.
    ``size``: font size in points (0 or less means 24).
    """
    lib = _library()
    fmt = None if format is None else _text(format, "format")
    _check(lib.orvik_datetime(_path(input, "input"), _path(output, "output"), fmt,
                              _float(x, "x"), _float(y, "y"), _int32(size, "size")), lib)
