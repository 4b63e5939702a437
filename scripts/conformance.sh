#!/usr/bin/env bash
# conformance.sh [--side-by-side] [FOLDER]: stamps every PDF of FOLDER (default the shared
# corpus, ../shared/corpus/pdf from the repository root) five ways with orvik-stamp and checks
# each output with three independent readers: qpdf --check, pdftotext and mutool, plus a
# pixel comparison by pdftoppm of the opacity-0 stamp; every call has 60 s. Prints one line
# per file and "N passed, M failed", and writes the results table into docs/conformance.md.
#
#   ORVIK_STAMP            the tool (default build/tools/orvik-stamp)
#   ORVIK_CONFORMANCE_DOC  the document to write (default docs/conformance.md)
#   ORVIK_CONFORMANCE_FAILURES  also write the evidence of every failure to this file
#   ORVIK_CONFORMANCE_JOBS files checked at once (default: the number of processors)
#
# --side-by-side also stamps three corpus files with qpdf --overlay for comparison and puts
# their rendered first pages into docs/img/.
#
# Exit status: 0 every file passed, 1 a file failed, 77 skipped (no corpus folder or a
# reader missing), 2 bad usage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

side_by_side=0
folder=
for arg in "$@"; do
    case $arg in
    --side-by-side) side_by_side=1 ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "conformance: unknown option $arg" >&2; exit 2 ;;
    *) folder=$arg ;;
    esac
done
folder=${folder:-$root/../shared/corpus/pdf}
tool=${ORVIK_STAMP:-$root/build/tools/orvik-stamp}

if [ ! -d "$folder" ]; then
    echo "conformance: skipped: no folder $folder"
    exit 77
fi
for reader in qpdf pdftotext pdftoppm pdfinfo mutool python3; do
    if ! command -v "$reader" >/dev/null 2>&1; then
        echo "conformance: skipped: $reader is not installed (scripts/deps.sh installs it)"
        exit 77
    fi
done
if [ ! -x "$tool" ]; then
    echo "conformance: no orvik-stamp at $tool (build first or set ORVIK_STAMP)" >&2
    exit 2
fi
folder=$(cd "$folder" && pwd)
corpus=$(dirname "$folder")
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")

work=$(mktemp -d "${TMPDIR:-/tmp}/orvik-conformance.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/results"

# The picture with an alpha channel; a small one is drawn here when the corpus has none.
png=$corpus/png/rgba-003.png
if [ ! -f "$png" ]; then
    png=$work/alpha.png
    python3 - "$png" <<'EOF'
import struct, sys, zlib
w = h = 48
rows = b"".join(b"\0" + b"".join(bytes((200, 40 + 4 * x, 60, 5 * y)) for x in range(w))
                for y in range(h))
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
EOF
fi

export ORVIK_STAMP=$tool
export CONF_WORK=$work
export CONF_PNG=$png
export CONF_MANIFEST=
[ -f "$corpus/MANIFEST.tsv" ] && CONF_MANIFEST=$corpus/MANIFEST.tsv
export CONF_DOC=${ORVIK_CONFORMANCE_DOC:-$root/docs/conformance.md}
export CONF_FAILURES=${ORVIK_CONFORMANCE_FAILURES:-}
export CONF_IMG=$(dirname "$CONF_DOC")/img
mkdir -p "$(dirname "$CONF_DOC")"
check=$root/scripts/conformance_check.py
jobs=${ORVIK_CONFORMANCE_JOBS:-$(nproc 2>/dev/null || echo 4)}

# The library revision the table describes (when run from a git checkout).
CONF_REVISION=
if rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null); then
    CONF_REVISION=$rev
    git -C "$root" diff --quiet HEAD -- orvik flate inflate png jpeg include tools 2>/dev/null ||
        CONF_REVISION="$rev with uncommitted changes"
fi
export CONF_REVISION

start=$(date +%s)
# Largest files first, so the long ones do not finish last.
find "$folder" -maxdepth 1 -type f -iname '*.pdf' -printf '%s\t%p\n' | sort -rn | cut -f2- |
    tr '\n' '\0' | xargs -0 -r -n 1 -P "$jobs" python3 "$check" file
export CONF_WALL=$(($(date +%s) - start))

status=0
python3 "$check" report || status=$?

if [ "$side_by_side" = 1 ]; then
    picks=()
    for f in mediabox-offset-005.pdf rotated-001.pdf objstm-025.pdf; do
        [ -f "$folder/$f" ] && picks+=("$folder/$f")
    done
    [ ${#picks[@]} -gt 0 ] && python3 "$check" side-by-side "${picks[@]}"
fi
exit $status
