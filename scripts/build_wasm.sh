#!/usr/bin/env bash
# build_wasm.sh OUTDIR: builds the library to WebAssembly with Debian's emscripten into
# OUTDIR/orvik_wasm.mjs (an ES module whose default export, createOrvik, instantiates it) and
# OUTDIR/orvik_wasm.wasm, for the JavaScript package's browser entry. The module exports the
# job interface of orvik.h and reads from no file but those put into its memory file system.
set -euo pipefail
outdir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/bindings/js/src
command -v emcmake >/dev/null 2>&1 ||
    { echo "build_wasm.sh: emscripten is not installed (Debian: apt-get install emscripten)" >&2; exit 1; }
# emscripten's JavaScript passes need Debian's node-acorn, in Debian's folder of node modules,
# which a node not built by Debian does not search by itself.
[ -d /usr/share/nodejs ] && export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
build=$outdir/build
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
emcmake cmake -S "$root" -B "$build" "${generator[@]}" -Wno-dev -DCMAKE_BUILD_TYPE=Release -DORVIK_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-include $src/charconv_compat.h" >"$outdir/configure.log" 2>&1 ||
    { cat "$outdir/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target orvik_core >/dev/null
emcc -O3 -Wall -Wextra -Werror -c "$src/wasm_shim.c" -o "$build/wasm_shim.o"

exports=$(sed -n 's/^ORVIK_API [^(]*[ *]\(orvik_job_[a-z_]*\|orvik_option_kind\|orvik_options_usage\|orvik_free\)(.*/"_\1"/p' \
    "$root/include/orvik.h" | grep -v '"_orvik_job_run"\|"_orvik_job_stamp_image"' | paste -sd, -)
em++ -O3 -o "$outdir/orvik_wasm.mjs" "$build/wasm_shim.o" "$build/liborvik_core.a" \
    -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createOrvik -sENVIRONMENT=web,worker \
    -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=4GB -sALLOW_TABLE_GROWTH=1 -sWASM_BIGINT=1 \
    "-sEXPORTED_FUNCTIONS=[$exports,\"_malloc\",\"_free\"]" \
    '-sEXPORTED_RUNTIME_METHODS=["UTF8ToString","stringToUTF8","lengthBytesUTF8","FS","addFunction","removeFunction","HEAPU8"]'
ls "$outdir/orvik_wasm.mjs" "$outdir/orvik_wasm.wasm"
