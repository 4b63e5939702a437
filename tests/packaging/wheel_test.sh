#!/usr/bin/env bash
# wheel_test.sh LIBRARY SOURCE_DIR: builds the platform wheel with scripts/build_wheel.sh,
# installs it into a fresh venv of Debian's /usr/bin/python3 and stamps from there, with no
# library anywhere else: no ORVIK_LIBRARY, no LD_LIBRARY_PATH, no source tree on the path.
set -euo pipefail
library=$1 src=$2
python=/usr/bin/python3
for module in pip setuptools wheel venv; do
    if ! "$python" -c "import $module" 2>/dev/null; then
        echo "the wheel test needs $python with $module (scripts/deps.sh)"
        exit 77
    fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/orvik-wheel-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

bash "$src/scripts/build_wheel.sh" "$library" "$work/dist" "$python" >/dev/null
wheel=$(ls "$work"/dist/orvik-*-py3-none-linux_*.whl)
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --no-index --no-deps -q "$wheel"
cp "$src/examples/sample.pdf" "$work/in.pdf"
cd "$work"
env -i PATH=/usr/bin:/bin HOME="$work" "$work/venv/bin/python" - <<'PY'
import os, sys
import orvik
out = orvik.stamp("in.pdf", text="From the wheel", anchor="center", size=30)
assert out.startswith(b"%PDF-") and orvik.report()["pages_stamped"] == 3, orvik.report()
open("out.pdf", "wb").write(out)
lib = orvik._library()._name
here = os.path.dirname(orvik.__file__)
assert os.path.dirname(os.path.abspath(lib)) == here, (lib, here)
assert here.startswith(os.path.abspath("venv")), here
PY
if command -v qpdf >/dev/null; then qpdf --check out.pdf >/dev/null; fi
if command -v pdftotext >/dev/null; then pdftotext out.pdf - | grep -q "From the wheel"; fi

# The wheel's own shaping libraries: Arabic is shaped with the system's hidden from the
# library (its lookup pointed at an empty folder), and the copies it loaded are the wheel's.
font=/usr/share/fonts/opentype/fonts-hosny-amiri/Amiri-Regular.ttf
if [ -f "$font" ]; then
    mkdir "$work/no-libs"
    for lib in libharfbuzz.so.0 libfribidi.so.0 licenses/libharfbuzz0b.copyright \
        licenses/libfribidi0.copyright; do
        [ -f "$work/venv/lib/python3"*/site-packages/orvik/$lib ] || { echo "wheel lacks $lib"; exit 1; }
    done
    # liborvik itself still needs nothing but the C library and libm (a preload such as
    # faketime's is not the library's need).
    env -u LD_PRELOAD ldd "$work/venv/lib/python3"*/site-packages/orvik/liborvik.so.1 | awk '{print $1}' |
        grep -Ev '^(linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|/lib64/ld-linux-x86-64\.so\.2|/lib/ld-linux-aarch64\.so\.1)$' &&
        { echo "liborvik.so.1 needs more than libc and libm"; exit 1; }
    for lib in "$work/venv/lib/python3"*/site-packages/orvik/lib*.so*; do
        case "$(basename "$lib")" in liborvik.so.1) continue ;; esac
        [ "$(patchelf --print-soname "$lib")" = "$(basename "$lib")" ] || { echo "$lib: SONAME"; exit 1; }
        [ "$(patchelf --print-rpath "$lib")" = '$ORIGIN' ] || { echo "$lib: run path"; exit 1; }
    done
    env -i PATH=/usr/bin:/bin HOME="$work" ORVIK_SHAPING_LIBDIR="$work/no-libs" FONT="$font" \
        "$work/venv/bin/python" - <<'PY'
import os
import orvik
out = orvik.stamp("in.pdf", text="مرحبا بالعالم", font=os.environ["FONT"], size=30)
open("arabic.pdf", "wb").write(out)
here = os.path.dirname(orvik.__file__)
maps = open("/proc/self/maps").read()
for lib in ("libharfbuzz.so.0", "libfribidi.so.0"):
    assert os.path.join(here, lib) in maps, lib
PY
    pdftotext arabic.pdf - | grep -q "مرحبا بالعالم"
    # Without the bundle (and with the system's hidden) the same text fails with the reason.
    if env -i PATH=/usr/bin:/bin HOME="$work" ORVIK_SHAPING_LIBDIR="$work/no-libs" \
        ORVIK_SHAPING_BUNDLE="$work/no-libs" FONT="$font" "$work/venv/bin/python" -c '
import os, orvik
orvik.stamp("in.pdf", text="مرحبا", font=os.environ["FONT"])' 2>"$work/err.txt"; then
        echo "shaped without any shaping library"; exit 1
    fi
    grep -q "libharfbuzz0b" "$work/err.txt"
fi
echo "wheel $(basename "$wheel") installs, stamps and shapes with its own libraries"
