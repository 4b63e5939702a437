#!/usr/bin/env bash
# build_wheel.sh LIBRARY OUTDIR [PYTHON]: builds the platform wheel of the Python binding with
# LIBRARY (a built liborvik.so.1) inside it, next to the module, into OUTDIR. Needs pip,
# setuptools and wheel for PYTHON (default /usr/bin/python3: Debian's python3-setuptools and
# python3-wheel); nothing is fetched (no build isolation, no index).
set -euo pipefail
library=$1 outdir=$2 python=${3:-/usr/bin/python3}
src=$(cd "$(dirname "$0")/.." && pwd)/bindings/python
[ -f "$library" ] || { echo "build_wheel.sh: no library at $library" >&2; exit 1; }

stage=$(mktemp -d "${TMPDIR:-/tmp}/orvik-wheel-XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp -r "$src/orvik" "$src/pyproject.toml" "$src/README.md" "$stage/"
rm -rf "$stage/orvik/__pycache__"
cp "$library" "$stage/orvik/liborvik.so.1"
strip --strip-unneeded "$stage/orvik/liborvik.so.1" 2>/dev/null || true
# The library goes into the package, and the wheel is tagged for this platform (any Python 3:
# the module is ctypes only).
sed -i 's/^orvik = \["py.typed"\]/orvik = ["py.typed", "liborvik.so.1"]/' "$stage/pyproject.toml"
sed -i 's/^# A pure wheel of the ctypes binding.*/# The platform wheel of the ctypes binding, with liborvik.so.1 beside the module./' \
    "$stage/pyproject.toml"
cat > "$stage/setup.py" <<'PY'
from setuptools import setup
from setuptools.dist import Distribution
from wheel.bdist_wheel import bdist_wheel


class with_library(Distribution):
    def has_ext_modules(self):
        return True  # a binary inside: installed as platform code


class platform_wheel(bdist_wheel):
    def get_tag(self):
        return "py3", "none", super().get_tag()[2]


setup(distclass=with_library, cmdclass={"bdist_wheel": platform_wheel})
PY
mkdir -p "$outdir"
"$python" -m pip wheel --no-deps --no-build-isolation --no-index -q -w "$outdir" "$stage"
ls "$outdir"/orvik-*.whl
