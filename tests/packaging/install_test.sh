#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR VERSION C_COMPILER CMAKE_GENERATOR
# Installs the build into a fresh prefix, moves the prefix elsewhere (the package files must not
# depend on where they were installed), then builds examples/stamp.c against it through
# pkg-config and through find_package(orvik), runs both and checks the PDFs they write.
set -euo pipefail
build=$1 src=$2 version=$3 cc=$4 generator=$5

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvik-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/first" >/dev/null
mv "$tmp/first" "$tmp/prefix"
p=$tmp/prefix

# Exactly these files: the static core library and anything else of the build stay out.
actual=$(cd "$p" && find . \( -type f -o -type l \) | sed 's|^\./||;s|orvikTargets-[a-z]*\.cmake|orvikTargets-CONFIG.cmake|' | sort)
expected=$(sort <<'LIST'
bin/orvik-stamp
include/orvik.h
lib/cmake/orvik/orvikConfig.cmake
lib/cmake/orvik/orvikConfigVersion.cmake
lib/cmake/orvik/orvikTargets-CONFIG.cmake
lib/cmake/orvik/orvikTargets.cmake
lib/liborvik.so
lib/liborvik.so.1
lib/liborvik.so.1.0.0
lib/pkgconfig/orvik.pc
share/doc/orvik/LICENSE
share/man/man1/orvik-stamp.1
LIST
)
[ "$actual" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
[ "$(readlink "$p/lib/liborvik.so.1")" = liborvik.so.1.0.0 ] || fail "liborvik.so.1 is not a link to liborvik.so.1.0.0"
[ "$(readlink "$p/lib/liborvik.so")" = liborvik.so.1 ] || fail "liborvik.so is not a link to liborvik.so.1"
readelf -d "$p/lib/liborvik.so.1.0.0" | grep 'Library soname: \[liborvik.so.1\]' >/dev/null ||
    fail "soname is not liborvik.so.1"

# The header's version macros, the tool and the package files all carry the project version.
[ "$("$p/bin/orvik-stamp" --version)" = "orvik-stamp $version" ] || fail "orvik-stamp --version"
export PKG_CONFIG_PATH=$p/lib/pkgconfig
[ "$(pkg-config --modversion orvik)" = "$version" ] || fail "pkg-config --modversion orvik"

check_output() { # check_output PDF TEXT: a valid file with the text on page 1 and page 3
    qpdf --check "$1" >/dev/null || fail "qpdf --check $1"
    pdftotext -raw -f 1 -l 1 "$1" - | grep "$2" >/dev/null || fail "no '$2' on page 1 of $1"
    pdftotext -raw -f 3 -l 3 "$1" - | grep "$2" >/dev/null || fail "no '$2' on page 3 of $1"
}

# 1. pkg-config
cd "$tmp"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags orvik) \
    "$src/examples/stamp.c" $(pkg-config --libs orvik) -o stamp-pc
[ "$(LD_LIBRARY_PATH=$p/lib ./stamp-pc --version)" = "$version" ] || fail "ORVIK_VERSION_STRING"
LD_LIBRARY_PATH=$p/lib ldd ./stamp-pc | grep "$p/lib/liborvik.so.1" >/dev/null ||
    fail "stamp-pc does not load the installed library"
LD_LIBRARY_PATH=$p/lib ./stamp-pc "$src/examples/sample.pdf" pc.pdf "Checked by pkg-config"
check_output pc.pdf "Checked by pkg-config"

# 2. find_package(orvik); the build tree's run path finds the library without help.
cmake -S "$src/examples/cmake-consumer" -B consumer -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$p" >/dev/null
cmake --build consumer >/dev/null
ldd consumer/stamp | grep "$p/lib/liborvik.so.1" >/dev/null || fail "consumer does not load the installed library"
consumer/stamp "$src/examples/sample.pdf" cmake.pdf "Checked by CMake"
check_output cmake.pdf "Checked by CMake"

# 3. The installed command.
"$p/bin/orvik-stamp" text "$src/examples/sample.pdf" tool.pdf "Checked by the tool"
check_output tool.pdf "Checked by the tool"
echo "install test: ok"
