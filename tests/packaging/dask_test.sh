#!/usr/bin/env bash
# dask_test.sh LIBRARY ORVIK_STAMP SOURCE_DIR: examples/dask_stamp.py with 4 worker processes
# on 64 files, every output checked with qpdf and pdftotext. Debian's Dask runs under
# /usr/bin/python3, which need not be the first python3 on the PATH.
set -euo pipefail
library=$1 tool=$2 src=$3
python=/usr/bin/python3
if ! "$python" -c 'import dask, distributed' 2>/dev/null; then
    echo "the Dask test needs python3-dask and python3-distributed (scripts/deps.sh)"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/orvik-dask-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
# 64 inputs that differ: each carries its own number, so that each output can be told apart.
for k in $(seq 1 64); do
    "$tool" text "$src/examples/sample.pdf" "$work/in/doc-$k.pdf" "input $k" --at 30,30
done
export ORVIK_LIBRARY=$library PYTHONPATH=$src/bindings/python PYTHONDONTWRITEBYTECODE=1
"$python" "$src/examples/dask_stamp.py" "$work/in" "$work/out" --workers 4 --text "Dask stamp" \
    --option anchor=top-right --option size=18 >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
grep -q "stamped 64 of 64 files (192 pages)" "$work/log" || { cat "$work/log"; exit 1; }
for k in $(seq 1 64); do
    out=$work/out/doc-$k.pdf
    qpdf --check "$out" >/dev/null
    text=$(pdftotext -f 3 -l 3 "$out" -)
    grep -q "input $k\$" <<<"$text" || { echo "doc-$k.pdf lost its own text"; exit 1; }
    grep -q "Dask stamp" <<<"$text" || { echo "doc-$k.pdf has no stamp"; exit 1; }
done
echo "64 files stamped by 4 Dask workers, each checked"
