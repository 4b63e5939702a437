#!/usr/bin/env bash
# deb_test.sh BUILD_DIR VERSION
# Builds the Debian packages with cpack and checks their file lists, their dependencies and that
# the packaged binaries need nothing but the C library.
set -euo pipefail
build=$1 version=$2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvik-deb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "deb test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)

contents() { # the files and links of a package, without directories
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort
}
check_package() { # check_package NAME DEPENDS-PATTERN FILE...
    local name=$1 depends=$2
    shift 2
    local deb=$tmp/${name}_${version}_${arch}.deb
    [ -f "$deb" ] || fail "no $deb; made: $(ls "$tmp")"
    local expected actual
    expected=$(printf '%s\n' "$@" "usr/share/doc/$name/copyright" | sort)
    actual=$(contents "$deb")
    [ "$actual" = "$expected" ] ||
        fail "$name files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
    [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$name: Package field"
    dpkg-deb -f "$deb" Depends | grep -Ex "$depends" >/dev/null ||
        fail "$name depends on '$(dpkg-deb -f "$deb" Depends)'"
    dpkg-deb -x "$deb" "$tmp/root"
}

libc='libc6( \(>= [0-9]+(\.[0-9]+)+\))?'
check_package liborvik1 "$libc" usr/lib/liborvik.so.1 usr/lib/liborvik.so.1.0.0
check_package liborvik-dev "liborvik1 \(= ${version//./\\.}\)" usr/include/orvik.h \
    usr/lib/liborvik.so usr/lib/pkgconfig/orvik.pc usr/lib/cmake/orvik/orvikConfig.cmake \
    usr/lib/cmake/orvik/orvikConfigVersion.cmake usr/lib/cmake/orvik/orvikTargets.cmake \
    "$(contents "$tmp/liborvik-dev_${version}_${arch}.deb" | grep 'orvikTargets-[a-z]*\.cmake')"
check_package orvik-tools "$libc" usr/bin/orvik-stamp usr/share/man/man1/orvik-stamp.1

dpkg-deb -I "$tmp/liborvik1_${version}_${arch}.deb" shlibs | grep -x "liborvik 1 liborvik1 (= $version)" >/dev/null ||
    fail "liborvik1 has no shlibs entry for liborvik.so.1"

# libc6 is the only dependency, so the binaries may need nothing outside it.
for elf in "$tmp/root/usr/lib/liborvik.so.1.0.0" "$tmp/root/usr/bin/orvik-stamp"; do
    needed=$(readelf -d "$elf" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
    for lib in $needed; do
        case $lib in
        libc.so.6 | libm.so.6 | ld-linux-*.so.*) ;;
        *) fail "$(basename "$elf") needs $lib, which libc6 does not provide" ;;
        esac
    done
done
[ "$("$tmp/root/usr/bin/orvik-stamp" --version)" = "orvik-stamp $version" ] ||
    fail "the packaged orvik-stamp does not run"
echo "deb test: ok"
