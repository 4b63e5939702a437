"""Stamp text, the date and time, a PNG/JPEG picture or a page of another PDF onto the pages
of a PDF file.

A thin ctypes binding of liborvik's job interface. :func:`stamp` and :class:`Job` reach every
option of the ``orvik-stamp`` command (``anchor="top-right"``, ``placeholders=True``).
Everything goes through :class:`Job`; :func:`stamp_text`, :func:`stamp_image` and
:func:`stamp_datetime` are short forms of it.

Inputs (the PDF, a picture, a stamp PDF) are, in every function alike, a path (``str`` or
``os.PathLike``), the file's content as ``bytes`` or ``bytearray``, or a binary file object.
Outputs are a path, written by the library (complete or not at all), a binary file object, or
``None`` to get the stamped bytes back. Defaults are the C library's. A failure raises
:class:`OrvikError`, or the subclass of its kind, with the library's message and code.
Positions and sizes are in points (1/72 inch) measured from the lower-left corner of each
page's box.

The shared library ``liborvik.so.1`` is looked up, in this order, at the path in the
environment variable ``ORVIK_LIBRARY``, next to this module, and through the system's dynamic
loader (``LD_LIBRARY_PATH``, the ldconfig cache). It is loaded at the first call. A wheel also
carries the text shaping libraries (HarfBuzz and FriBidi, their licences in ``licenses/``); the
library loads those copies first (``ORVIK_SHAPING_BUNDLE``), and the system's without them.

Calls may run in several threads at once: the library keeps its error text per thread and
ctypes releases the GIL while a stamp runs.
"""

from __future__ import annotations

import ctypes
import datetime as _datetime
import json
import os
import threading
from typing import (IO, Any, Callable, Dict, Iterable, Optional, Sequence, Tuple, Type, Union,
                    cast)

__all__ = ["OrvikError", "PasswordError", "PermissionsError", "DamagedPDFError",
           "SignedFileError", "FontError", "CancelledError", "Job", "stamp", "report",
           "options", "stamp_text", "stamp_image", "stamp_datetime", "__version__"]

__version__ = "1.0.0"

PathLike = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]
# An input: a path, the bytes of a file, or a binary file object open for reading.
Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview,
               IO[bytes]]
# An output: a path, or a binary file object open for writing.
Target = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", IO[bytes]]
# Progress: called with (pages done, pages total); returning False cancels the run.
Progress = Callable[[int, int], Optional[bool]]
OptionValue = Union[str, int, float, bool, Sequence[Union[int, float]], _datetime.date, None]

_LIBRARY_NAME = "liborvik.so.1"

# The codes of the C interface's enum orvik_error.
ERROR_USAGE, ERROR_IO, ERROR_NOT_PDF, ERROR_DAMAGED = 1, 2, 3, 4
ERROR_ENCRYPTED_PASSWORD, ERROR_PERMISSIONS, ERROR_UNSUPPORTED = 5, 6, 7
ERROR_SIGNED_REFUSED, ERROR_CANCELLED, ERROR_OUT_OF_MEMORY = 8, 9, 10
ERROR_FONT, ERROR_PICTURE, ERROR_CHANGED_DURING_CALL, ERROR_INTERNAL = 11, 12, 13, 14


class OrvikError(Exception):
    """A stamp failed. ``message`` is the library's reason, for example ``"cannot open
    in.pdf: No such file or directory"``; ``code`` its kind, one of the ``ERROR_*`` values
    (0 when the failure did not come from the library, such as a library that cannot be
    loaded)."""

    def __init__(self, message: str, code: int = 0) -> None:
        super().__init__(message)
        self.message = message
        self.code = code


class PasswordError(OrvikError):
    """The input, or the stamp PDF, is encrypted and its password is missing or wrong."""


class PermissionsError(OrvikError):
    """The input's permissions forbid changes; give the owner password."""


class DamagedPDFError(OrvikError):
    """The input is no PDF, or is too damaged to stamp."""


class SignedFileError(OrvikError):
    """The input is signed or certified in a way that the stamp would break."""


class FontError(OrvikError):
    """The stamp's font cannot be used, or cannot show the text."""


class CancelledError(OrvikError):
    """The progress callback cancelled the run."""


_ERROR_CLASSES: Dict[int, Type[OrvikError]] = {
    ERROR_ENCRYPTED_PASSWORD: PasswordError,
    ERROR_PERMISSIONS: PermissionsError,
    ERROR_NOT_PDF: DamagedPDFError,
    ERROR_DAMAGED: DamagedPDFError,
    ERROR_SIGNED_REFUSED: SignedFileError,
    ERROR_FONT: FontError,
    ERROR_CANCELLED: CancelledError,
}


def _error(message: str, code: int) -> OrvikError:
    return _ERROR_CLASSES.get(code, OrvikError)(message, code)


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
    job, c_void, c_size, c_str = ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p
    c_int = ctypes.c_int
    signatures: Dict[str, Tuple[Sequence[Any], Any]] = {
        "orvik_version": ([], c_str),
        "orvik_job_new": ([], job),
        "orvik_job_clone": ([job], job),
        "orvik_job_free": ([job], None),
        "orvik_job_set": ([job, c_str, c_str], c_int),
        "orvik_option_kind": ([c_str], c_int),
        "orvik_options_usage": ([], c_str),
        "orvik_job_stamp_text": ([job, c_str], c_int),
        "orvik_job_stamp_datetime": ([job], c_int),
        "orvik_job_remove": ([job], c_int),
        "orvik_job_stamp_image": ([job, c_str], c_int),
        "orvik_job_stamp_image_data": ([job, ctypes.c_char_p, c_size], c_int),
        "orvik_job_stamp_pdf": ([job, c_str], c_int),
        "orvik_job_stamp_pdf_data": ([job, ctypes.c_char_p, c_size], c_int),
        "orvik_job_check": ([job, c_str], c_int),
        "orvik_job_progress": ([job, _PROGRESS_FN, c_void], None),
        "orvik_job_run": ([job, c_str, c_str], c_int),
        "orvik_job_run_memory": ([job, ctypes.c_char_p, c_size, ctypes.POINTER(c_void),
                                  ctypes.POINTER(c_size)], c_int),
        "orvik_job_run_memory_to_file": ([job, ctypes.c_char_p, c_size, c_str], c_int),
        "orvik_job_report": ([job], c_str),
        "orvik_job_error": ([job], c_str),
        "orvik_job_error_code": ([job], c_int),
        "orvik_last_error": ([], c_str),
        "orvik_last_error_code": ([], c_int),
        "orvik_free": ([c_void], None),
    }
    for name, (args, res) in signatures.items():
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = args, res


def _use_bundled_shaping() -> None:
    # The library reads the folder when it first shapes a text, after this.
    here = os.path.dirname(os.path.abspath(__file__))
    if "ORVIK_SHAPING_BUNDLE" not in os.environ and os.path.exists(
            os.path.join(here, "libharfbuzz.so.0")):
        os.environ["ORVIK_SHAPING_BUNDLE"] = here


def _library() -> ctypes.CDLL:
    global _lib
    with _lib_lock:
        if _lib is None:
            _use_bundled_shaping()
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
                if not hasattr(lib, "orvik_job_run_memory_to_file"):
                    tried.append(f"{path}: a liborvik older than {__version__}")
                    continue
                _declare(lib)
                _lib = lib
                break
            else:
                raise OrvikError("cannot load " + _LIBRARY_NAME + " (" + "; ".join(tried) + ")")
        return _lib


def _path(value: Any, what: str) -> bytes:
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{what} must be a str or os.PathLike, not {type(value).__name__}")
    raw = os.fsencode(value)
    if b"\0" in raw:
        raise ValueError(f"{what} contains a NUL character")
    return raw


def _text(value: Any, what: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    raw = value.encode("utf-8")
    if b"\0" in raw:
        raise ValueError(f"{what} contains a NUL character")
    return raw


def _is_path(value: Any) -> bool:
    return isinstance(value, (str, os.PathLike))


def _content(value: Any, what: str) -> bytes:
    """The bytes of an input given as content or as a binary file object."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if hasattr(value, "read"):
        data = value.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError(f"{what} must be opened in binary mode")
        return bytes(data)
    raise TypeError(f"{what} must be a path, bytes or a binary file object, "
                    f"not {type(value).__name__}")


def _option_text(name: str, value: OptionValue) -> Optional[bytes]:
    """The command line's value text of a keyword argument."""
    if isinstance(value, bool):
        return b"1" if value else b"0"
    if isinstance(value, _datetime.datetime):
        # time=datetime(...): a naive one is local time, an aware one keeps its offset.
        return value.replace(microsecond=0).isoformat().encode()
    if isinstance(value, _datetime.date):
        return value.isoformat().encode()
    if isinstance(value, (int, float)):
        return repr(value).encode()
    if isinstance(value, str):
        return _text(value, name)
    if isinstance(value, (list, tuple, range)):
        # at=(10, 20), color=(255, 0, 0), pages=[1, 3, 5]
        return ",".join(str(v) for v in value).encode()
    raise TypeError(f"{name} must be a str, number, bool or sequence, not {type(value).__name__}")


_last = threading.local()


class Job:
    """A reusable stamp: options and what to stamp, run on any number of inputs.

    ``Job(text="Draft", anchor="top-right", opacity=0.5)``; exactly one of ``text``,
    ``image`` (a picture), ``pdf`` (a PDF whose page is stamped) or ``datetime`` (``True``,
    or a layout such as ``"DD.MM.YYYY HH:mm"``) chooses the stamp. The other keyword
    arguments are the options of ``orvik-stamp`` with ``_`` for ``-``: a flag takes
    ``True``/``False``, ``at`` and ``color`` take tuples, ``pages`` a list or a text such as
    ``"1,3-5"``, ``time`` a ``datetime``. ``password`` opens an encrypted input.
    ``progress(done, total)`` is called after every page; returning ``False`` (or raising)
    cancels the run, which then raises :class:`CancelledError` (or re-raises the exception).

    A job may be used by one thread at a time; jobs in different threads are independent
    (:meth:`clone` gives each thread its own).
    """

    def __init__(self, *, text: Optional[str] = None, image: Optional[Source] = None,
                 pdf: Optional[Source] = None, datetime: Union[bool, str, None] = None,
                 password: Optional[str] = None, progress: Optional[Progress] = None,
                 **options: OptionValue) -> None:
        self._lib = _library()
        self._job: Optional[int] = self._lib.orvik_job_new()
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
                data = _content(image, "image")
                self._check(self._lib.orvik_job_stamp_image_data(self._job, data, len(data)))
        elif pdf is not None:
            if _is_path(pdf):
                self._check(self._lib.orvik_job_stamp_pdf(self._job, _path(pdf, "pdf")))
            else:
                data = _content(pdf, "pdf")
                self._check(self._lib.orvik_job_stamp_pdf_data(self._job, data, len(data)))
        elif datetime is not None and datetime is not False:
            if isinstance(datetime, str):
                self.set("format", datetime)
            self._check(self._lib.orvik_job_stamp_datetime(self._job))
        self.progress = progress

    def _handle(self) -> int:
        if self._job is None:
            raise ValueError("the job is closed")
        return self._job

    def remove(self) -> "Job":
        """Makes the job remove stamps instead of adding one: every stamp, or with the
        ``name`` option those of one label. A run that finds none raises; the return value
        is the job itself."""
        self._check(self._lib.orvik_job_remove(self._handle()))
        return self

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
        self._check(self._lib.orvik_job_set(self._handle(), raw, text))
        return self

    def check(self, command: Optional[str] = None) -> None:
        """Raises :class:`OrvikError` when the options do not fit what the job stamps, or
        what it would stamp for ``command`` (``"text"``, ``"datetime"``, ``"image"``,
        ``"pdf"``): ``"--format applies to datetime only"``."""
        raw = None if command is None else _text(command, "command")
        self._check(self._lib.orvik_job_check(self._handle(), raw))

    def clone(self) -> "Job":
        """A new job with the same options, stamp and progress callback."""
        copy = Job.__new__(Job)
        copy._lib = self._lib
        copy._job = self._lib.orvik_job_clone(self._handle())
        if not copy._job:
            raise MemoryError("orvik_job_clone")
        copy._progress = None
        copy._progress_error = None
        copy._callback = _PROGRESS_FN(copy._on_progress)
        copy._report = {}
        copy.progress = self._progress
        return copy

    @property
    def progress(self) -> Optional[Progress]:
        return self._progress

    @progress.setter
    def progress(self, fn: Optional[Progress]) -> None:
        if fn is not None and not callable(fn):
            raise TypeError("progress must be callable")
        self._progress = fn
        if fn is None:
            self._lib.orvik_job_progress(self._handle(), _PROGRESS_FN(0), None)  # NULL: none
        else:
            self._lib.orvik_job_progress(self._handle(), self._callback, None)

    def _on_progress(self, _user: Any, done: int, total: int) -> int:
        try:
            return 1 if self._progress is not None and self._progress(done, total) is False else 0
        except BaseException as e:  # re-raised once the run is over
            self._progress_error = e
            return 1

    def _check(self, ok: int) -> None:
        if not ok:
            message = self._lib.orvik_job_error(self._job).decode("utf-8", "replace")
            raise _error(message, self._lib.orvik_job_error_code(self._job))

    def run(self, input: Source, output: Optional[Target] = None) -> Optional[bytes]:
        """Stamps ``input`` (a path, bytes or a binary file object) into ``output`` (a path
        or a binary file object). Without ``output`` the stamped document is returned as bytes.
        A path is written by the library and replaced only once complete; it may name the
        input."""
        job = self._handle()
        self._progress_error = None
        result = b""
        try:
            to_path = output is not None and _is_path(output)
            if _is_path(input) and to_path:
                ok = self._lib.orvik_job_run(job, _path(input, "input"), _path(output, "output"))
                self._finish(ok)
                return None
            if _is_path(input):
                with open(cast(PathLike, input), "rb") as f:
                    data = f.read()
            else:
                data = _content(input, "input")
            if to_path:
                ok = self._lib.orvik_job_run_memory_to_file(job, data, len(data),
                                                            _path(output, "output"))
                self._finish(ok)
                return None
            out = ctypes.c_void_p()
            n = ctypes.c_size_t()
            ok = self._lib.orvik_job_run_memory(job, data, len(data), ctypes.byref(out),
                                                ctypes.byref(n))
            try:
                self._finish(ok)
                result = ctypes.string_at(out, n.value) if out.value and n.value else b""
            finally:
                self._lib.orvik_free(out)
        finally:
            _last.report = self._report
        if output is None:
            return result
        if not hasattr(output, "write"):
            raise TypeError(f"output must be a path or a binary file object, "
                            f"not {type(output).__name__}")
        cast(IO[bytes], output).write(result)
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
        (``"rewrite"`` or ``"incremental"``), ``signatures_broken``, ``certification_broken``,
        ``encryption_kept``, ``permissions_altered``, ``dry_run``, ``pages_total``, ``signed``,
        ``encrypted``, ``pdfa``, ``notes`` and ``repairs``, a dict of ``xref_rebuilt``,
        ``lengths_fixed``, ``page_counts_fixed``,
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
          image: Optional[Source] = None, pdf: Optional[Source] = None,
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


def options() -> Dict[str, str]:
    """Every option of the job, by its command-line name, with the help text that
    ``orvik-stamp --help`` gives it."""
    usage = _library().orvik_options_usage().decode("utf-8")
    found: Dict[str, str] = {}
    name = ""
    for line in usage.splitlines():
        if line.startswith("  --"):
            name = line.split()[0][2:]
            found[name] = line.strip()
        elif name:
            found[name] += " " + line.strip()
    return found


def _at(x: float, y: float) -> Tuple[float, float]:
    for value, what in ((x, "x"), (y, "y")):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    return (x, y)


def _size(size: int) -> Optional[int]:
    if isinstance(size, bool) or not isinstance(size, int):
        raise TypeError(f"size must be an int, not {type(size).__name__}")
    return size if size > 0 else None  # 0 or less: the default, 24


def stamp_text(input: Source, output: Optional[Target], text: str, *, x: float = 0,
               y: float = 0, size: int = 24, color: Tuple[int, int, int] = (0, 0, 0),
               opacity: float = 1.0, rotation: float = 0.0,
               pages: Optional[Iterable[int]] = None) -> Optional[bytes]:
    """Stamps ``text`` onto the pages of ``input``: ``Job(text=...)`` with the first line's
    baseline at (``x``, ``y``). ``size``: font size in points (0 or less means 24).
    ``color``: red, green, blue, each 0 to 255. ``opacity``: 0 (invisible) to 1 (opaque).
    ``rotation``: degrees counter-clockwise about (``x``, ``y``). ``pages``: 1-based page
    numbers to stamp, or ``None`` for every page."""
    if len(color) != 3:
        raise ValueError("color must be three numbers (red, green, blue)")
    page_list = None if pages is None else list(pages)
    if page_list is not None and not page_list:
        raise ValueError("pages must list at least one page")
    return stamp(input, output, text=text, at=_at(x, y), size=_size(size), color=tuple(color),
                 opacity=opacity, rotate=rotation, pages=page_list)


def stamp_image(input: Source, output: Optional[Target], image: Source, *, x: float = 0,
                y: float = 0, scale: float = 1.0, opacity: float = 1.0) -> Optional[bytes]:
    """Stamps the PNG or JPEG picture ``image`` onto every page of ``input``, its lower-left
    corner at (``x``, ``y``); each pixel is ``scale`` points wide and high (0 or less means
    1). PNG transparency is kept; a JPEG is embedded unchanged."""
    return stamp(input, output, image=image, at=_at(x, y), scale=scale, opacity=opacity)


def stamp_datetime(input: Source, output: Optional[Target], format: Optional[str] = None, *,
                   x: float = 0, y: float = 0, size: int = 24,
                   time: Optional[_datetime.date] = None) -> Optional[bytes]:
    """Stamps the local date and time (or ``time``) in black onto every page of ``input``.
    ``format`` is a strftime format when it contains ``"%"``, else a picture in which YYYY,
    YY, MM, DD, HH, mm and ss stand for year, month, day, hour, minute and second
    (``"DD.MM.YYYY HH:mm"``); ``None`` means ``"%Y-%m-%d %H:%M:%S"``."""
    return stamp(input, output, datetime=True if not format else format, at=_at(x, y),
                 size=_size(size), time=time)
