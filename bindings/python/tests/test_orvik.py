# test_orvik.py: the Python binding against the real library, with the stamped files read back
# by qpdf, pdftotext and pdfimages.
import os
import pathlib
import re
import shutil
import struct
import datetime
import subprocess
import sys
import threading
import time
import zipfile
import zlib

import pytest

import orvik

HERE = pathlib.Path(__file__).resolve().parent
BINDING = HERE.parent
SOURCE = pathlib.Path(os.environ.get("ORVIK_SOURCE_DIR", BINDING.parent.parent))
SAMPLE = SOURCE / "examples" / "sample.pdf"  # three pages


def need(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")


def check_pdf(path):
    need("qpdf")
    subprocess.run(["qpdf", "--check", str(path)], check=True, stdout=subprocess.DEVNULL)


def page_text(path, page):
    need("pdftotext")
    return subprocess.run(["pdftotext", "-raw", "-f", str(page), "-l", str(page), str(path), "-"],
                          check=True, capture_output=True, text=True).stdout


def write_png(path, width, height, rgba):
    """An 8-bit RGBA PNG of the given pixels (a list of 4-tuples, rows from the top)."""
    rows = b"".join(b"\0" + bytes(c for px in rgba[y * width:(y + 1) * width] for c in px)
                    for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                     chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def images_listed(path):
    """(type, width, height) of every image pdfimages lists."""
    need("pdfimages")
    out = subprocess.run(["pdfimages", "-list", str(path)], check=True, capture_output=True,
                         text=True).stdout
    rows = [line.split() for line in out.splitlines()[2:] if line.strip()]
    return [(r[2], int(r[3]), int(r[4])) for r in rows]


def test_text_on_every_page_with_pathlib_and_non_ascii(tmp_path):
    out = tmp_path / "out.pdf"
    orvik.stamp_text(SAMPLE, out, "Geprüft: Café\nZweite Zeile", x=50, y=60, size=20,
                     color=(200, 30, 30), opacity=0.5, rotation=0)
    check_pdf(out)
    for page in (1, 2, 3):
        text = page_text(out, page)
        assert "Geprüft: Café" in text and "Zweite Zeile" in text
    assert f"Page {page}" in text  # the page's own drawing stays


def test_text_on_listed_pages_only(tmp_path):
    out = str(tmp_path / "out.pdf")
    orvik.stamp_text(str(SAMPLE), out, "Only here", pages=[3, 1, 3])
    check_pdf(out)
    assert ["Only here" in page_text(out, p) for p in (1, 2, 3)] == [True, False, True]


def test_output_may_replace_input(tmp_path):
    doc = tmp_path / "doc.pdf"
    shutil.copy(SAMPLE, doc)
    orvik.stamp_text(doc, doc, "First")
    orvik.stamp_text(doc, doc, "Second", y=40)
    check_pdf(doc)
    assert "First" in page_text(doc, 2) and "Second" in page_text(doc, 2)


def test_page_list_with_colour_and_rotation(tmp_path):
    out = tmp_path / "o.pdf"
    orvik.stamp_text(SAMPLE, out, "Turned red", pages=[2], color=(255, 0, 0), rotation=90,
                     x=100, y=100)
    check_pdf(out)
    assert ["Turned" in page_text(out, p) for p in (1, 2, 3)] == [False, True, False]
    content = subprocess.run(["qpdf", "--qdf", "--object-streams=disable", str(out), "-"],
                             check=True, capture_output=True).stdout
    assert b"1.0000 0.0000 0.0000 rg" in content
    assert b"0.000000 1.000000 -1.000000 0.000000 100.00 100.00 cm" in content


@pytest.mark.parametrize("call, message", [
    (lambda d: orvik.stamp_text(d / "missing.pdf", d / "o.pdf", "x"),
     "cannot open {d}/missing.pdf: No such file or directory"),
    (lambda d: orvik.stamp_text(SAMPLE, d / "o.pdf", "x", pages=[2, 9]),
     "page 9 is out of range (document has 3 pages)"),
    (lambda d: orvik.stamp_text(SAMPLE, d / "no-dir" / "o.pdf", "x"),
     "cannot open output file {d}/no-dir/o.pdf for writing: No such file or directory"),
    (lambda d: orvik.stamp_image(SAMPLE, d / "o.pdf", d / "logo.png"),
     "cannot open image file {d}/logo.png: No such file or directory"),
    (lambda d: orvik.stamp_image(SAMPLE, d / "o.pdf", SAMPLE),
     "unsupported image format (must be PNG or JPEG): {sample}"),
])
def test_failures_raise_the_library_message(tmp_path, call, message):
    with pytest.raises(orvik.OrvikError) as caught:
        call(tmp_path)
    expected = message.format(d=tmp_path, sample=SAMPLE)
    assert caught.value.message == expected and str(caught.value) == expected
    assert not (tmp_path / "o.pdf").exists()


@pytest.mark.parametrize("kwargs, error", [
    ({"text": b"bytes"}, TypeError),
    ({"text": "a\0b"}, ValueError),
    ({"text": "x", "x": "10"}, TypeError),
    ({"text": "x", "size": 12.5}, TypeError),
    ({"text": "x", "color": (1, 2)}, ValueError),
    ({"text": "x", "pages": []}, ValueError),
])
def test_arguments_the_library_cannot_take(tmp_path, kwargs, error):
    with pytest.raises(error):
        orvik.stamp_text(SAMPLE, tmp_path / "o.pdf", **kwargs)
    assert not (tmp_path / "o.pdf").exists()


def test_non_finite_numbers_are_refused_by_the_library(tmp_path):
    with pytest.raises(orvik.OrvikError, match="^bad value for --rotate: nan$") as e:
        orvik.stamp_text(SAMPLE, tmp_path / "o.pdf", "x", rotation=float("nan"))
    assert e.value.code == orvik.ERROR_USAGE


def test_png_with_transparency_gets_a_mask(tmp_path):
    png = tmp_path / "dot.png"
    write_png(png, 3, 2, [(255, 0, 0, 255), (0, 255, 0, 128), (0, 0, 255, 0)] * 2)
    out = tmp_path / "out.pdf"
    orvik.stamp_image(SAMPLE, out, png, x=100, y=100, scale=10, opacity=0.8)
    check_pdf(out)
    assert sorted(set(images_listed(out))) == [("image", 3, 2), ("smask", 3, 2)]


def test_jpeg_is_embedded(tmp_path):
    need("cjpeg")
    ppm = tmp_path / "grey.pgm"
    ppm.write_bytes(b"P5 16 8 255\n" + bytes(range(0, 256, 2)))
    jpg = tmp_path / "grey.jpg"
    with open(jpg, "wb") as f:
        subprocess.run(["cjpeg", str(ppm)], stdout=f, check=True)
    out = tmp_path / "out.pdf"
    orvik.stamp_image(SAMPLE, out, jpg, x=10, y=10)
    check_pdf(out)
    assert set(images_listed(out)) == {("image", 16, 8)}


def test_datetime_default_and_picture(tmp_path):
    out = tmp_path / "out.pdf"
    before = time.localtime()
    orvik.stamp_datetime(SAMPLE, out, x=300, y=20)
    check_pdf(out)
    assert re.search(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", page_text(out, 1))
    orvik.stamp_datetime(out, out, "Year YYYY", x=300, y=60, size=0)
    years = {time.strftime("%Y", before), time.strftime("%Y", time.localtime())}
    assert any(f"Year {y}" in page_text(out, 3) for y in years)


def test_threads_keep_their_own_results(tmp_path):
    errors, failures = {}, []

    def good(k):
        try:
            for round_ in range(3):
                orvik.stamp_text(SAMPLE, tmp_path / f"t{k}.pdf", f"Thread {k} round {round_}")
        except Exception as e:  # reported below, in the main thread
            failures.append(e)

    def bad(k):
        for _ in range(3):
            try:
                orvik.stamp_text(tmp_path / f"missing{k}.pdf", tmp_path / f"m{k}.pdf", "x")
            except orvik.OrvikError as e:
                errors.setdefault(k, set()).add(e.message)

    threads = [threading.Thread(target=good, args=(k,)) for k in range(6)]
    threads += [threading.Thread(target=bad, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert errors == {k: {f"cannot open {tmp_path}/missing{k}.pdf: No such file or directory"}
                      for k in range(6)}
    for k in range(6):
        check_pdf(tmp_path / f"t{k}.pdf")
        assert f"Thread {k} round 2" in page_text(tmp_path / f"t{k}.pdf", 2)


@pytest.fixture
def library_copy(tmp_path):
    built = os.environ.get("ORVIK_LIBRARY")
    if not built:
        pytest.skip("ORVIK_LIBRARY does not name the built library")
    libdir = tmp_path / "lib"
    libdir.mkdir()
    shutil.copy(built, libdir / "liborvik.so.1")
    return libdir


def run_outside(tmp_path, module_parent, env_extra):
    """Runs a stamp in a fresh interpreter with only the given library settings."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("ORVIK_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(env_extra, PYTHONPATH=str(module_parent))
    code = ("import sys, orvik\n"
            "try:\n"
            "    orvik.stamp_text(sys.argv[1], sys.argv[2], 'found')\n"
            "except orvik.OrvikError as e:\n"
            "    print(e.message); sys.exit(3)\n")
    return subprocess.run([sys.executable, "-c", code, str(SAMPLE), str(tmp_path / "o.pdf")],
                          env=env, capture_output=True, text=True, cwd=tmp_path)


def test_library_found_next_to_the_module(tmp_path, library_copy):
    shutil.copytree(BINDING / "orvik", library_copy / "orvik")
    shutil.move(str(library_copy / "liborvik.so.1"), library_copy / "orvik" / "liborvik.so.1")
    done = run_outside(tmp_path, library_copy, {})
    assert done.returncode == 0, done.stdout + done.stderr
    assert "found" in page_text(tmp_path / "o.pdf", 1)


def test_library_found_through_the_loader(tmp_path, library_copy):
    done = run_outside(tmp_path, BINDING, {"LD_LIBRARY_PATH": str(library_copy)})
    assert done.returncode == 0, done.stdout + done.stderr


def test_library_found_through_orvik_library(tmp_path, library_copy):
    done = run_outside(tmp_path, BINDING, {"ORVIK_LIBRARY": str(library_copy / "liborvik.so.1")})
    assert done.returncode == 0, done.stdout + done.stderr


def test_missing_library_is_an_orvik_error(tmp_path):
    done = run_outside(tmp_path, BINDING, {"ORVIK_LIBRARY": str(tmp_path / "nowhere.so")})
    if done.returncode == 0:
        pytest.skip("a liborvik.so.1 is installed for the system loader")
    assert done.returncode == 3 and done.stdout.startswith("cannot load liborvik.so.1")


def test_version_matches_the_header():
    header = (SOURCE / "include" / "orvik.h").read_text()
    assert f'#define ORVIK_VERSION_STRING "{orvik.__version__}"' in header
    pyproject = (BINDING / "pyproject.toml").read_text()
    assert f'version = "{orvik.__version__}"' in pyproject


def test_pure_wheel(tmp_path):
    for module in ("pip", "setuptools", "wheel"):
        if subprocess.run([sys.executable, "-c", f"import {module}"],
                          capture_output=True).returncode != 0:
            pytest.skip(f"building a wheel needs the Python module {module}")
    src = tmp_path / "src"
    shutil.copytree(BINDING, src, ignore=shutil.ignore_patterns("tests", "__pycache__"))
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
                    "--no-index", "-q", "-w", str(tmp_path / "dist"), str(src)],
                   check=True, capture_output=True)
    wheels = list((tmp_path / "dist").glob("*.whl"))
    assert [w.name for w in wheels] == [f"orvik-{orvik.__version__}-py3-none-any.whl"]
    names = zipfile.ZipFile(wheels[0]).namelist()
    assert {"orvik/__init__.py", "orvik/py.typed"} <= set(names)
    assert not [n for n in names if n.endswith(".so") or ".so." in n]


# --- The job interface: orvik.stamp and orvik.Job ---------------------------------------------

def test_stamp_keyword_options_and_report(tmp_path):
    out = tmp_path / "out.pdf"
    assert orvik.stamp(SAMPLE, out, text="Page {page} of {pages}", placeholders=True,
                       anchor="top-right", margin="5%", color=(200, 0, 0), opacity=0.5,
                       strict_text=True, pages=[1, 3]) is None
    check_pdf(out)
    assert "Page 3 of 3" in page_text(out, 3)
    assert "of 3" not in page_text(out, 2)
    r = orvik.report()
    assert r["ok"] is True and r["pages_stamped"] == 2 and r["output"] == "rewrite"
    assert set(r["repairs"]) == {"xref_rebuilt", "lengths_fixed", "page_counts_fixed",
                                 "pages_found_by_type", "balancing_added"}


def without_id(pdf):
    """An output without its trailer's /ID, whose second string is new in every output."""
    return re.sub(rb" /ID \[[^]]*\]( >>\nstartxref)", rb"\1", pdf)


def test_bytes_and_file_objects_in_and_out(tmp_path):
    data = SAMPLE.read_bytes()
    by_path = tmp_path / "p.pdf"
    orvik.stamp(SAMPLE, by_path, text="Same", at=(50, 60))
    from_bytes = orvik.stamp(data, text="Same", at=(50, 60))
    assert isinstance(from_bytes, bytes)
    assert without_id(from_bytes) == without_id(by_path.read_bytes())
    assert from_bytes != by_path.read_bytes()  # each output has an /ID of its own
    with open(SAMPLE, "rb") as f:
        assert without_id(orvik.stamp(f, text="Same", at=(50, 60))) == without_id(from_bytes)
    sink = tmp_path / "sink.pdf"
    with open(sink, "wb") as f:
        orvik.stamp(bytearray(data), f, text="Same", at=(50, 60))
    assert without_id(sink.read_bytes()) == without_id(from_bytes)
    # A picture as bytes gives what the picture's path gives.
    png = tmp_path / "dot.png"
    write_png(png, 2, 2, [(255, 0, 0, 255)] * 4)
    assert without_id(orvik.stamp(data, image=png.read_bytes(), scale=5)) == \
        without_id(orvik.stamp(data, image=png, scale=5))


@pytest.mark.parametrize("kwargs, message", [
    (dict(text="x", anchor="middle"), "bad value for --anchor: middle (one of top-left, top, "
     "top-right, left, center, right, bottom-left, bottom, bottom-right)"),
    (dict(datetime=True, time="noon"), "bad value for --time: noon (one of 2027-01-01, "
     "2027-01-01T09:30:00, 2027-01-01T09:30:00Z, 2027-01-01T09:30:00+01:00, @SECONDS)"),
    (dict(text="x", bogus=1), "unknown option --bogus"),
    (dict(text="x", format="YYYY"), "--format applies to datetime only"),
    (dict(image=b"GIF89a..."), "unsupported image format (must be PNG or JPEG): <memory>"),
    (dict(), "nothing to stamp: choose text, datetime, image or pdf"),
])
def test_the_error_class_carries_the_library_message(kwargs, message):
    with pytest.raises(orvik.OrvikError) as e:
        orvik.stamp(SAMPLE.read_bytes(), **kwargs)
    assert e.value.message == message and str(e.value) == message


def test_progress_and_cancel(tmp_path):
    seen = []
    orvik.stamp(SAMPLE, tmp_path / "o.pdf", text="x", progress=lambda d, t: seen.append((d, t)))
    assert seen == [(1, 3), (2, 3), (3, 3)]
    with pytest.raises(orvik.OrvikError, match="^cancelled$"):
        orvik.stamp(SAMPLE, tmp_path / "c.pdf", text="x", progress=lambda d, t: d < 2)
    assert not (tmp_path / "c.pdf").exists()
    assert orvik.report()["ok"] is False

    def boom(done, total):
        raise KeyError("from the callback")
    with pytest.raises(KeyError):
        orvik.stamp(SAMPLE, tmp_path / "k.pdf", text="x", progress=boom)
    assert not (tmp_path / "k.pdf").exists()


def test_threads_give_the_same_bytes_and_progress_in_order(tmp_path):
    one = orvik.stamp(SAMPLE, text="Page {page}", placeholders=True, time="2026-06-01")
    seen = []
    many = orvik.stamp(SAMPLE, text="Page {page}", placeholders=True, time="2026-06-01",
                       threads=4, progress=lambda d, t: seen.append((d, t)))
    assert without_id(many) == without_id(one)
    assert seen == [(1, 3), (2, 3), (3, 3)]
    with pytest.raises(orvik.OrvikError, match=r"^bad value for --threads: 0"):
        orvik.stamp(SAMPLE, text="x", threads=0)


def test_job_reuse_and_datetime():
    with orvik.Job(datetime="YYYY", size=8) as job:
        first = job.run(SAMPLE)
        assert job.report["pages_stamped"] == 3
        job.set("under", True).set("at", (10, 10))
        second = job.run(first)
        assert second != first and job.report["ok"]
    with pytest.raises(ValueError):
        orvik.Job(text="a", datetime=True)


@pytest.mark.parametrize("when, want", [
    ("2031-06-15T12:00:00Z", "15.06.2031 12:00"),
    (datetime.datetime(2031, 6, 15, 9, 5, 7, 999, tzinfo=datetime.timezone.utc),
     "15.06.2031 09:05"),
    (datetime.datetime(2031, 6, 15, 9, 5,
                       tzinfo=datetime.timezone(datetime.timedelta(hours=-3))), "15.06.2031 12:05"),
    (datetime.date(2031, 6, 15), "15.06.2031 00:00"),
])
def test_time_pins_the_moment(tmp_path, monkeypatch, when, want):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    out = tmp_path / "o.pdf"
    orvik.stamp(SAMPLE, out, datetime="DD.MM.YYYY HH:mm", time=when)
    assert want in page_text(out, 2)


def test_incremental_keeps_the_input_bytes():
    data = SAMPLE.read_bytes()
    out = orvik.stamp(data, text="Appended", incremental=True)
    assert out.startswith(data) and len(out) > len(data)
    assert orvik.report()["output"] == "incremental"
    assert orvik.stamp(data, text="Whole", rewrite=True)[:len(data)] != data
    assert orvik.report()["output"] == "rewrite"


def needs_option(name):
    lib = orvik._library()
    if lib.orvik_option_kind(name.encode()) < 0:
        pytest.skip(f"this library has no --{name}")


CORPUS = pathlib.Path(os.environ.get("ORVIK_CORPUS", SOURCE.parent / "shared" / "corpus"))


def test_password_opens_an_encrypted_input(tmp_path):
    needs_option("password")
    locked = CORPUS / "pdf" / "user-password-003.pdf"  # opens with "Hello"
    if not locked.exists():
        pytest.skip("no corpus")
    out = orvik.stamp(locked, text="Unlocked", password="Hello")
    assert orvik.report()["encryption_kept"] is True
    (tmp_path / "o.pdf").write_bytes(out)
    need("qpdf")
    subprocess.run(["qpdf", "--password=Hello", "--check", str(tmp_path / "o.pdf")], check=True,
                   stdout=subprocess.DEVNULL)
    with pytest.raises(orvik.OrvikError) as e:
        orvik.stamp(locked, text="x", password="Zq7-not-it")
    assert "Zq7" not in e.value.message  # a password never appears in a message


def test_a_page_of_another_pdf(tmp_path):
    needs_option("stamp-page")
    out = tmp_path / "o.pdf"
    orvik.stamp(SAMPLE, out, pdf=SAMPLE, stamp_page=2, fit=True, opacity=0.5, pages=[1])
    check_pdf(out)
    assert orvik.report()["pages_stamped"] == 1
    # Page 1 now also shows what page 2 holds.
    second = set(page_text(SAMPLE, 2).split())
    assert second <= set(page_text(out, 1).split())


def test_a_font_file(tmp_path):
    needs_option("font")
    font = pathlib.Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
    if not font.exists():
        pytest.skip("fonts-dejavu-core is not installed")
    out = tmp_path / "o.pdf"
    orvik.stamp(SAMPLE, out, text="Жёлтый ☺", font=str(font), size=20, pages="1")
    check_pdf(out)
    assert "Жёлтый" in page_text(out, 1)


@pytest.mark.parametrize("make, kwargs, cls, code", [
    (None, dict(text="x", anchor="middle"), orvik.OrvikError, orvik.ERROR_USAGE),
    ("locked", dict(text="x"), orvik.PasswordError, orvik.ERROR_ENCRYPTED_PASSWORD),
    ("fixed", dict(text="x"), orvik.PermissionsError, orvik.ERROR_PERMISSIONS),
    ("junk", dict(text="x"), orvik.DamagedPDFError, orvik.ERROR_NOT_PDF),
    (None, dict(text="x", font="/nonexistent.ttf"), orvik.FontError, orvik.ERROR_FONT),
    (None, dict(text="x", progress=lambda d, t: False), orvik.CancelledError,
     orvik.ERROR_CANCELLED),
])
def test_error_classes_carry_the_code(tmp_path, make, kwargs, cls, code):
    src = tmp_path / "in.pdf"
    if make == "locked":
        subprocess.run(["qpdf", "--encrypt", "u", "o", "256", "--", str(SAMPLE), str(src)],
                       check=True)
    elif make == "fixed":
        subprocess.run(["qpdf", "--encrypt", "", "o", "256", "--modify=none", "--", str(SAMPLE),
                        str(src)], check=True)
    elif make == "junk":
        src.write_bytes(b"not a PDF at all")
    else:
        shutil.copy(SAMPLE, src)
    with pytest.raises(cls) as e:
        orvik.stamp(src, tmp_path / "o.pdf", **kwargs)
    assert type(e.value) is cls and e.value.code == code and e.value.message
    assert not (tmp_path / "o.pdf").exists()


def test_inputs_and_defaults_are_the_same_everywhere(tmp_path):
    data = SAMPLE.read_bytes()
    # bytes are content in every function; the default size is the C library's 24.
    by_path = without_id(orvik.stamp_text(SAMPLE, None, "Same"))
    assert without_id(orvik.stamp_text(data, None, "Same")) == by_path
    assert without_id(orvik.stamp_text(bytearray(data), None, "Same")) == by_path
    with open(SAMPLE, "rb") as f:
        assert without_id(orvik.stamp_text(f, None, "Same")) == by_path
    assert without_id(orvik.stamp(SAMPLE, text="Same", size=24)) == by_path
    # A stamp PDF as bytes draws what its path draws.
    assert without_id(orvik.stamp(SAMPLE, pdf=data, opacity=0.5)) == \
        without_id(orvik.stamp(SAMPLE, pdf=SAMPLE, opacity=0.5))
    with pytest.raises(TypeError):
        orvik.stamp_text(b"/not/a/path.pdf", tmp_path / "o.pdf", 12)


def test_bytes_into_a_path_are_written_by_the_library(tmp_path):
    out = tmp_path / "o.pdf"
    data = SAMPLE.read_bytes()
    # Many threads writing the same output: each write is whole, none collides with another.
    errors = []

    def write(k):
        try:
            orvik.stamp(data, out, text=f"writer {k}")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=write, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    check_pdf(out)
    assert re.search(r"writer \d", page_text(out, 1))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["o.pdf"]  # no temporary left
    with pytest.raises(orvik.OrvikError) as e:
        orvik.stamp(data, tmp_path / "no-dir" / "o.pdf", text="x")
    assert e.value.code == orvik.ERROR_IO


def test_clone_check_and_options(tmp_path):
    with orvik.Job(text="Cloned", anchor="top-right", size=10) as job:
        copy = job.clone()
        job.set("anchor", "bottom-left")
        assert without_id(copy.run(SAMPLE)) != without_id(job.run(SAMPLE))
        assert without_id(copy.run(SAMPLE)) == without_id(
            orvik.stamp(SAMPLE, text="Cloned", anchor="top-right", size=10))
        copy.close()
        job.check()
        job.set("format", "YYYY")
        with pytest.raises(orvik.OrvikError, match="^--format applies to datetime only$"):
            job.check()
        job.check("datetime")
    names = orvik.options()
    assert names["time"].startswith("--time WHEN") and "anchor" in names and "font" in names
    assert "top-left" in names["anchor"]
