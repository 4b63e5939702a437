#!/usr/bin/env bash
# bench_shaping.sh: the cost of shaping. A 3000-page PDF is stamped with Latin, Arabic and
# Devanagari text of the same length, each in a Noto face of the same kind, once with the same
# text on every page and once with a page number that changes it; then the file size a Latin
# stamp adds with shaping (kerning, ligatures) and without it (the libraries hidden).
#
#   scripts/bench_shaping.sh [WORKDIR]   (default /tmp/orvik-bench-shaping)
#
# Environment: RUNS (default 15) for hyperfine.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-/tmp/orvik-bench-shaping}
runs=${RUNS:-15}
mkdir -p "$work"
cmake -S . -B build-perf -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-perf orvik-stamp >/dev/null
stamp=$PWD/build-perf/tools/orvik-stamp
noto=/usr/share/fonts/truetype/noto
python3 - "$work/pages.pdf" <<'PY'
import sys
n = 3000
objs = ["<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % (3 + i) for i in range(n)), n)]
objs += ["<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"] * n
out, offs = "%PDF-1.7\n", []
for i, o in enumerate(objs):
    offs.append(len(out))
    out += "%d 0 obj\n%s\nendobj\n" % (i + 1, o)
x = len(out)
out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + "".join("%010d 00000 n \n" % o for o in offs)
out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
open(sys.argv[1], "w").write(out)
PY
cases=(
    "latin|$noto/NotoSans-Regular.ttf|Confidential draft v2|Page {page} of {pages}"
    "arabic|$noto/NotoSansArabic-Regular.ttf|سري مسودة الإصدار٢|صفحة {page} من {pages}"
    "devanagari|$noto/NotoSansDevanagari-Regular.ttf|गोपनीय मसौदा संस्करण|पृष्ठ {page} / {pages}"
)
cmds=()
for c in "${cases[@]}"; do
    IFS='|' read -r name font same varying <<<"$c"
    cmds+=("$stamp text $work/pages.pdf $work/$name.pdf '$same' --font $font")
    cmds+=("$stamp text $work/pages.pdf $work/$name-pages.pdf '$varying' --placeholders --font $font")
done
hyperfine -N -w 2 -r "$runs" --export-markdown "$work/times.md" "${cmds[@]}" >/dev/null
cat "$work/times.md"
text="The quick brown fox jumps over the lazy dog; office affairs, final figures"
for font in "$noto/NotoSans-Regular.ttf" /usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf; do
    "$stamp" text "$work/pages.pdf" "$work/shaped.pdf" "$text" --font "$font" --pages 1
    ORVIK_SHAPING_LIBDIR=/nonexistent "$stamp" text "$work/pages.pdf" "$work/plain.pdf" "$text" \
        --font "$font" --pages 1
    base=$(stat -c %s "$work/pages.pdf")
    echo "$(basename "$font"): added $(( $(stat -c %s "$work/shaped.pdf") - base )) bytes shaped," \
         "$(( $(stat -c %s "$work/plain.pdf") - base )) without shaping"
done
