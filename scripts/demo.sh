#!/usr/bin/env bash
# demo.sh: builds orvik and stamps the bundled sample PDF into out/sample-stamped.pdf.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
orvik_install_deps

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target orvik orvik-stamp -j"$(nproc)" >/dev/null

mkdir -p out
build/tools/orvik-stamp text examples/sample.pdf out/sample-stamped.pdf \
    $'APPROVED\nby orvik' --at 60,60 --size 36 --color 200,30,30 --opacity 0.6 --rotate 20
echo "stamped: out/sample-stamped.pdf"
if command -v pdftoppm >/dev/null 2>&1; then
    pdftoppm -png -r 60 -f 1 -l 1 -singlefile out/sample-stamped.pdf out/sample-stamped
    echo "first page: out/sample-stamped.png"
fi
