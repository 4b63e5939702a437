"""Stamp text, the date and time, a PNG/JPEG picture or a page of another PDF onto the pages
of a PDF file.

A thin ctypes binding of liborvik. :func:`stamp` and :class:`Job` reach every option of the
``orvik-stamp`` command (``anchor="top-right"``, ``placeholders=True``), take paths, bytes or
binary file objects, and return the stamped bytes when no output is given; a failure raises
:class:`OrvikError` with the library's message. :func:`stamp_text`, :func:`stamp_image` and
:func:`stamp_datetime` are the simple calls of the first version. Positions and sizes are in
points (1/72 inch) measured from the lower-left corner of each page's box.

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
import json
from typing import IO, Any, Callable, Dict, Iterable, Optional, Sequence, Tuple, Union

__all__ = ["OrvikError", "Job", "stamp", "report", "stamp_text", "stamp_image",
           "stamp_datetime", "__version__"]

__version__ = "0.2.0"

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# An input: a path, the bytes of a file, or a binary file object open for reading.
Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview,
               IO[bytes]]
# An output: a path, or a binary file object open for writing.
Target = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", IO[bytes]]
# Progress: called with (pages done, pages total); returning False cancels the run.
Progress = Callable[[int, int], Optional[bool]]
OptionValue = Union[str, int, float, bool, Sequence[Union[int, float]], None]

_LIBRARY_NAME = "liborvik.so.1"


class OrvikError(Exception):
    """A stamp failed; ``message`` is the library's reason, for example
    ``"cannot open in.pdf: No such file or directory"``."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


_PROGRESS_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64)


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
    # The job interface (0.2.0); a library without it still serves the functions above.
    if not hasattr(lib, "orvik_job_new"):
        return
    job, c_void, c_size = ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t
    signatures = {
        "orvik_job_new": ([], job),
        "orvik_job_free": ([job], None),
        "orvik_job_set": ([job, c_str, c_str], ctypes.c_int),
        "orvik_option_kind": ([c_str], ctypes.c_int),
        "orvik_job_stamp_text": ([job, c_str], ctypes.c_int),
        "orvik_job_stamp_datetime": ([job], ctypes.c_int),
        "orvik_job_stamp_image": ([job, c_str], ctypes.c_int),
        "orvik_job_stamp_image_data": ([job, ctypes.c_char_p, c_size], ctypes.c_int),
        "orvik_job_stamp_pdf": ([job, c_str], ctypes.c_int),
        "orvik_job_progress": ([job, _PROGRESS_FN, c_void], None),
        "orvik_job_run": ([job, c_str, c_str], ctypes.c_int),
        "orvik_job_run_memory": ([job, ctypes.c_char_p, c_size, ctypes.POINTER(c_void),
                                  ctypes.POINTER(c_size)], ctypes.c_int),
        "orvik_job_report": ([job], c_str),
        "orvik_job_error": ([job], c_str),
        "orvik_free": ([c_void], None),
    }
    for name, (args, res) in signatures.items():
        fn = getattr(lib, name, None)
        if fn is not None:
            fn.argtypes, fn.restype = args, res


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


# --- The job interface -----------------------------------------------------------------------

_last = threading.local()


def _option_text(name: str, value: OptionValue) -> Optional[bytes]:
    """The command line's value text of a keyword argument."""
    if isinstance(value, bool):
        return b"1" if value else b"0"
    if isinstance(value, (int, float)):
        return repr(value).encode()
    if isinstance(value, str):
        return _text(value, name)
    if isinstance(value, (list, tuple, range)):
        # at=(10, 20), color=(255, 0, 0), pages=[1, 3, 5]
        return ",".join(str(v) for v in value).encode()
    raise TypeError(f"{name} must be a str, number, bool or sequence, not {type(value).__name__}")


def _is_path(value: Any) -> bool:
    return isinstance(value, (str, os.PathLike))


def _input_bytes(value: Any, what: str) -> bytes:
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if hasattr(value, "read"):
        data = value.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError(f"{what} must be opened in binary mode")
        return bytes(data)
    if _is_path(value):
        with open(value, "rb") as f:
            return f.read()
    raise TypeError(f"{what} must be a path, bytes or a binary file object, "
                    f"not {type(value).__name__}")


def _write_atomic(path: Any, data: bytes) -> None:
    """Writes data to path the way the library writes its files: complete or not at all."""
    target = os.path.realpath(os.fsdecode(path))
    directory = os.path.dirname(target) or "."
    tmp = os.path.join(directory, f".{os.path.basename(target)}.{os.getpid()}.tmp")
    try:
        with open(tmp, "wb") as f:
            f.write(data)
            if os.path.exists(target):
                f.flush()
                os.fsync(f.fileno())
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class Job:
    """A reusable stamp: options and what to stamp, run on any number of inputs.

    ``Job(text="Draft", anchor="top-right", opacity=0.5)``; exactly one of ``text``,
    ``image`` (a path, the picture's bytes or a binary file object), ``pdf`` (the path of a
    PDF whose page is stamped) or ``datetime`` (``True``, or a layout such as
    ``"DD.MM.YYYY HH:mm"``) chooses the stamp. The other keyword arguments are the options of
    ``orvik-stamp`` with ``_`` for ``-``: a flag takes ``True``/``False``, ``at`` and ``color``
    take tuples, ``pages`` a list or a text such as ``"1,3-5"``. ``password`` opens an
    encrypted input. ``progress(done, total)`` is called after every page; returning
    ``False`` (or raising) cancels the run, which then raises :class:`OrvikError`
    ``"cancelled"`` (or re-raises the exception).

    A job may be used by one thread at a time; jobs in different threads are independent.
    """

    def __init__(self, *, text: Optional[str] = None, image: Optional[Source] = None,
                 pdf: Optional[PathLike] = None, datetime: Union[bool, str, None] = None,
                 password: Optional[str] = None, progress: Optional[Progress] = None,
                 **options: OptionValue) -> None:
        self._lib = _library()
        if not hasattr(self._lib, "orvik_job_new"):
            raise OrvikError("the loaded liborvik has no job interface (version 0.2.0 or later)")
        self._job = self._lib.orvik_job_new()
        if not self._job:
            raise MemoryError("orvik_job_new")
        self._progress: Optional[Progress] = None
        self._progress_error: Optional[BaseException] = None
        self._callback = _PROGRESS_FN(self._on_progress)
        self._report: Dict[str, Any] = {}
        chosen = [k for k, v in (("text", text), ("image", image), ("pdf", pdf),
                                 ("datetime", datetime)) if v is not None and v is not False]
        if len(chosen) > 1:
            raise ValueError("choose one of text, image, pdf and datetime, not " +
                             " and ".join(chosen))
        if password is not None:
            self.set("password", password)
        for name, value in options.items():
            self.set(name, value)
        if text is not None:
            self._check(self._lib.orvik_job_stamp_text(self._job, _text(text, "text")))
        elif image is not None:
            if _is_path(image):
                self._check(self._lib.orvik_job_stamp_image(self._job, _path(image, "image")))
            else:
                data = _input_bytes(image, "image")
                self._check(self._lib.orvik_job_stamp_image_data(self._job, data, len(data)))
        elif pdf is not None:
            if getattr(self._lib, "orvik_job_stamp_pdf", None) is None:
                raise OrvikError("the loaded liborvik cannot stamp PDF pages")
            self._check(self._lib.orvik_job_stamp_pdf(self._job, _path(pdf, "pdf")))
        elif datetime is not None and datetime is not False:
            if isinstance(datetime, str):
                self.set("format", datetime)
            self._check(self._lib.orvik_job_stamp_datetime(self._job))
        self.progress = progress

    def set(self, name: str, value: OptionValue = True) -> "Job":
        """Sets one option by its command-line name (``"anchor"``, ``"strict_text"``).
        ``None`` leaves the option as it is; the return value is the job itself."""
        if value is None:
            return self
        if not isinstance(name, str):
            raise TypeError("option names are str")
        raw = _text(name.replace("_", "-"), "option name")
        kind = self._lib.orvik_option_kind(raw)
        if kind == 0 and value is True:
            text = None  # a flag as the command line gives it
        else:
            text = _option_text(name, value)
        self._check(self._lib.orvik_job_set(self._job, raw, text))
        return self

    @property
    def progress(self) -> Optional[Progress]:
        return self._progress

    @progress.setter
    def progress(self, fn: Optional[Progress]) -> None:
        if fn is not None and not callable(fn):
            raise TypeError("progress must be callable")
        self._progress = fn
        if fn is None:
            self._lib.orvik_job_progress(self._job, _PROGRESS_FN(), None)
        else:
            self._lib.orvik_job_progress(self._job, self._callback, None)

    def _on_progress(self, _user: Any, done: int, total: int) -> int:
        try:
            return 1 if self._progress is not None and self._progress(done, total) is False else 0
        except BaseException as e:  # re-raised once the run is over
            self._progress_error = e
            return 1

    def _check(self, ok: int) -> None:
        if not ok:
            raise OrvikError(self._lib.orvik_job_error(self._job).decode("utf-8", "replace"))

    def run(self, input: Source, output: Optional[Target] = None) -> Optional[bytes]:
        """Stamps ``input`` (a path, bytes or a binary file object) into ``output`` (a path
        or a binary file object). Without ``output`` the stamped document is returned as bytes.
        A path written is replaced only once complete; it may name the input."""
        if self._job is None:
            raise ValueError("the job is closed")
        self._progress_error = None
        try:
            if _is_path(input) and output is not None and _is_path(output):
                ok = self._lib.orvik_job_run(self._job, _path(input, "input"),
                                             _path(output, "output"))
                self._finish(ok)
                return None
            data = _input_bytes(input, "input")
            out = ctypes.c_void_p()
            n = ctypes.c_size_t()
            ok = self._lib.orvik_job_run_memory(self._job, data, len(data), ctypes.byref(out),
                                                ctypes.byref(n))
            try:
                self._finish(ok)
                result = ctypes.string_at(out.value, n.value) if n.value else b""
            finally:
                self._lib.orvik_free(out)
        finally:
            _last.report = self._report
        if output is None:
            return result
        if hasattr(output, "write"):
            output.write(result)
        else:
            _write_atomic(_path(output, "output"), result)
        return None

    def _finish(self, ok: int) -> None:
        raw = self._lib.orvik_job_report(self._job).decode("utf-8", "replace")
        self._report = json.loads(raw)
        if self._progress_error is not None:
            error, self._progress_error = self._progress_error, None
            raise error
        self._check(ok)

    @property
    def report(self) -> Dict[str, Any]:
        """The report of the last run: ``ok``, ``error``, ``pages_stamped``, ``output``
        (``"rewrite"`` or ``"incremental"``), ``signatures_broken``, ``certification_broken``, ``encryption_kept`` and
        ``repairs``, a dict of ``xref_rebuilt``, ``lengths_fixed``, ``page_counts_fixed``,
        ``pages_found_by_type`` and ``balancing_added``."""
        return dict(self._report)

    def close(self) -> None:
        """Releases the job now rather than when it is collected."""
        if getattr(self, "_job", None):
            self._lib.orvik_job_free(self._job)
            self._job = None

    def __enter__(self) -> "Job":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def stamp(input: Source, output: Optional[Target] = None, *, text: Optional[str] = None,
          image: Optional[Source] = None, pdf: Optional[PathLike] = None,
          datetime: Union[bool, str, None] = None, password: Optional[str] = None,
          progress: Optional[Progress] = None, **options: OptionValue) -> Optional[bytes]:
    """Stamps ``input`` once: ``orvik.stamp("in.pdf", "out.pdf", text="Draft",
    anchor="top-right")``. The arguments are those of :class:`Job` and :meth:`Job.run`;
    without ``output`` the stamped bytes are returned. :func:`report` then gives the run's
    report."""
    with Job(text=text, image=image, pdf=pdf, datetime=datetime, password=password,
             progress=progress, **options) as job:
        return job.run(input, output)


def report() -> Dict[str, Any]:
    """The report of the last :func:`stamp` (or :meth:`Job.run`) in this thread, or ``{}``."""
    return dict(getattr(_last, "report", {}))
