#!/usr/bin/env bash
# js_node.sh WORK_DIR SOURCE_DIR ORVIK_STAMP: runs the JavaScript binding's tests with node's own
# test runner in the package js_package built. Skipped (77) without node.
set -euo pipefail
work=$1 src=$2 cli=$3
if ! command -v node >/dev/null 2>&1; then
    echo "node is not installed (scripts/deps.sh installs nodejs); JavaScript tests skipped"
    exit 77
fi
if [ ! -f "$work/package/lib/orvik.node" ]; then
    echo "js_package built no package (it was skipped); JavaScript tests skipped"
    exit 77
fi
cd "$work/package"
export ORVIK_SOURCE_DIR=$src ORVIK_STAMP=$cli
unset ORVIK_LIBRARY
exec node --test test/*.test.js
