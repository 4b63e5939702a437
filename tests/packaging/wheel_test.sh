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
echo "wheel $(basename "$wheel") installs and stamps"
