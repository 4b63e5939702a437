#!/usr/bin/env bash
# build_wheel.sh LIBRARY OUTDIR [PYTHON]: builds the platform wheel of the Python binding with
# LIBRARY (a built liborvik.so.1) inside it, next to the module, into OUTDIR. Needs pip,
# setuptools and wheel for PYTHON (default /usr/bin/python3: Debian's python3-setuptools and
# python3-wheel); nothing is fetched (no build isolation, no index). The shaping libraries
# (libharfbuzz.so.0, libfribidi.so.0) go in beside it with the libraries they need that a
# Linux system cannot be expected to have, each with its SONAME and an $ORIGIN run path
# (patchelf), and the copyright file of each one's Debian package in orvik/licenses/.
# ORVIK_WHEEL_NO_SHAPING=1 leaves them out.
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

# The shaping libraries and what they load, found by the loader as liborvik would find them.
# The C library, the loader, libgcc_s, libstdc++ and GLib are the system's (a wheel relies on
# them); every other library comes along.
bundle_shaping() {
    local libs=() lib path name pkg
    for lib in libharfbuzz.so.0 libfribidi.so.0; do
        path=$(/sbin/ldconfig -p | awk -v n="$lib" '$1 == n && /x86-64|x86_64|aarch64|AArch64/ {print $NF; exit}')
        [ -n "$path" ] || path=$(/sbin/ldconfig -p | awk -v n="$lib" '$1 == n {print $NF; exit}')
        [ -n "$path" ] || { echo "build_wheel.sh: $lib not found (install libharfbuzz0b and libfribidi0)" >&2; return 1; }
        libs+=("$path")
        libs+=($(ldd "$path" | awk '$2 == "=>" && $3 ~ /^\// {print $3}'))
    done
    command -v patchelf >/dev/null || { echo "build_wheel.sh: patchelf missing (scripts/deps.sh)" >&2; return 1; }
    mkdir -p "$stage/orvik/licenses"
    for path in $(printf '%s\n' "${libs[@]}" | sort -u); do
        name=$(basename "$path")
        case "$name" in
            libc.so.*|libm.so.*|libdl.so.*|libpthread.so.*|librt.so.*|ld-linux*|libgcc_s.so.*|\
            libstdc++.so.*|libglib-2.0.so.*|libgobject-2.0.so.*|libgthread-2.0.so.*) continue ;;
        esac
        # Copied under the name the loader asks for (the SONAME), its run path the package.
        cp -L "$path" "$stage/orvik/$name"
        chmod u+w "$stage/orvik/$name"
        strip --strip-unneeded "$stage/orvik/$name" 2>/dev/null || true
        patchelf --set-rpath '$ORIGIN' "$stage/orvik/$name"
        # The package that holds the file, under /usr or not (merged /usr).
        pkg=$(dpkg-query -S "*/$(basename "$(readlink -f "$path")")" 2>/dev/null |
            head -n1 | cut -d: -f1)
        if [ -n "$pkg" ] && [ -f "/usr/share/doc/$pkg/copyright" ]; then
            cp "/usr/share/doc/$pkg/copyright" "$stage/orvik/licenses/$pkg.copyright"
        else
            echo "build_wheel.sh: no copyright file for $name" >&2
            return 1
        fi
        shipped+=("$name")
    done
}
shipped=("liborvik.so.1")
if [ "${ORVIK_WHEEL_NO_SHAPING:-0}" != 1 ]; then
    bundle_shaping
    shipped+=("licenses/*")
fi

# The libraries go into the package, and the wheel is tagged for this platform (any Python 3:
# the module is ctypes only).
data=$(printf '"%s", ' "${shipped[@]}")
sed -i "s|^orvik = \\[\"py.typed\"\\]|orvik = [\"py.typed\", ${data%, }]|" "$stage/pyproject.toml"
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
