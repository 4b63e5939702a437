#!/usr/bin/env bash
# build_npm.sh LIBRARY OUTDIR [VERSION]: builds the npm package of the JavaScript binding in
# OUTDIR/package, with the Node-API addon (compiled here with the system's compiler against the
# running node's headers) and LIBRARY (a built liborvik.so.1) in its lib/, and the WebAssembly
# build of the browser entry in its wasm/ (scripts/build_wasm.sh, where emscripten is installed
# and ORVIK_NO_WASM is not set), and packs it into OUTDIR/orvik-VERSION.tgz. VERSION (default:
# package.json's) is written into the package.
# The build tools come from bindings/js/package-lock.json through `npm ci`; the tarball itself
# needs nothing at install time.
set -euo pipefail
library=$1 outdir=$2 version=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/bindings/js
[ -f "$library" ] || { echo "build_npm.sh: no library at $library" >&2; exit 1; }
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
stage=$outdir/package

# The headers of the node that runs: /usr/include/node for Debian's libnode-dev and for node
# packages that carry their headers.
node_include=$(node -p 'require("path").resolve(process.execPath, "../../include/node")')
[ -f "$node_include/node_api.h" ] ||
    { echo "build_npm.sh: no node_api.h in $node_include (Debian: apt-get install libnode-dev)" >&2; exit 1; }

# The package's own files, then its build tools, installed again only when the lock changed.
mkdir -p "$stage/lib"
cp "$src/package.json" "$src/package-lock.json" "$src/index.js" "$src/index.d.ts" \
    "$src/browser.mjs" "$src/browser.d.ts" "$src/worker.mjs" "$src/wasm_job.mjs" \
    "$src/README.md" "$src/tsconfig.json" "$stage/"
rm -rf "$stage/test"
cp -r "$src/test" "$stage/test"
if ! cmp -s "$src/package-lock.json" "$stage/node_modules/.orvik-lock" 2>/dev/null; then
    (cd "$stage" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
    cp "$src/package-lock.json" "$stage/node_modules/.orvik-lock"
fi
[ -n "$version" ] && (cd "$stage" && npm pkg set version="$version")

cmake -S "$src" -B "$outdir/addon-build" -DCMAKE_BUILD_TYPE=Release \
    -DNODE_INCLUDE_DIR="$node_include" \
    -DNODE_ADDON_API_DIR="$stage/node_modules/node-addon-api" >/dev/null
cmake --build "$outdir/addon-build" >/dev/null
cp "$outdir/addon-build/orvik.node" "$stage/lib/orvik.node"
cp "$library" "$stage/lib/liborvik.so.1"
strip --strip-unneeded "$stage/lib/orvik.node" "$stage/lib/liborvik.so.1" 2>/dev/null || true

rm -rf "$stage/wasm"
if [ -z "${ORVIK_NO_WASM:-}" ] && command -v emcmake >/dev/null 2>&1; then
    bash "$root/scripts/build_wasm.sh" "$outdir/wasm-build" >/dev/null
    mkdir -p "$stage/wasm"
    cp "$outdir/wasm-build/orvik_wasm.mjs" "$outdir/wasm-build/orvik_wasm.wasm" "$stage/wasm/"
fi

rm -f "$outdir"/orvik-*.tgz
(cd "$stage" && npm pack --pack-destination "$outdir" --loglevel=error >/dev/null)
ls "$outdir"/orvik-*.tgz
