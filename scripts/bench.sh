#!/usr/bin/env bash
# bench.sh: stamps the generated benchmark inputs with orvik-stamp and with every installed peer,
# the tools taking turns within each round, and prints medians, ratios and peak RSS as a
# Markdown table; then the size and scale section (peak RSS and time against cp on big documents
# of pictures, the text job from 300 to 30 000 pages); then the codec micro-benchmarks.
#
#   scripts/bench.sh [WORKDIR]      (default /tmp/orvik-bench; inputs and outputs go there)
#
# Environment: ROUNDS (default 5), PEER_PYTHON (the Python that has fitz and pypdf; default
# /usr/bin/python3), SKIP_SLOW=1 leaves out pypdf, SKIP_PEERS=1 the table of tools and inputs,
# SKIP_SCALE=1 the size and scale section, SKIP_CODECS=1 the codec benches. PICTURES_GB (default
# "1") lists the sizes of the big documents of pictures, e.g. "1 4" for the slow 4 GB case;
# SCALE_PAGES (default "300 1000 3000 10000 30000") the page counts of the scaling curve; JOBS
# (default 8) the parallel jobs of the build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=${1:-/tmp/orvik-bench}
rounds=${ROUNDS:-5}
py=${PEER_PYTHON:-/usr/bin/python3}
peers=$root/bench/peers
mkdir -p "$work/out"
. scripts/deps.sh
orvik_install_deps
orvik_install_deps "${orvik_bench_packages[@]}"
orvik_install_js_deps

echo "== build" >&2
cmake -S . -B build-perf -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-perf -j"${JOBS:-8}" orvik-stamp >/dev/null
cmake -S . -B build-perf-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIK_BENCH=ON >/dev/null
ninja -C build-perf-bench -j"${JOBS:-8}" >/dev/null
stamp=$root/build-perf/tools/orvik-stamp
# The floor of a stamp: the input copied whole, as `cat IN > OUT`, and every page content
# stream inflated once.
floor=$root/build-perf-bench/bench/stamp_bench

echo "== inputs in $work" >&2
[ -f "$work/big-1.jpg" ] || build-perf-bench/bench/stamp_bench pictures "$work"
[ -f "$work/images-50mb.pdf" ] && [ -f "$work/text-3000.streams" ] && [ -f "$work/letterhead.pdf" ] ||
    python3 bench/make_inputs.py "$work"

have() { command -v "$1" >/dev/null 2>&1; }
have_py() { "$py" -c "import $1" >/dev/null 2>&1; }

# The stamp: one red 12 pt line at 30 % opacity.
ours_text() { "$stamp" text "$1" "$2" CONFIDENTIAL --at 50,50 --size 12 --color 255,0,0 --opacity 0.3 "${@:3}"; }
# --shared: the page's content stays in its streams and the stamp is drawn from one shared
# object, the job the mutool append script does.
shared=
"$stamp" --help | grep -- --shared >/dev/null && shared=1 || true
# --incremental: the input's bytes stay and the stamp is appended as an update.
incremental=
"$stamp" --help | grep -- --incremental >/dev/null && incremental=1 || true

# One timed run: prints "seconds rss_kb"; a failed run prints "fail".
run_one() {
    local cmd=$1 in=$2 out=$3
    cmd=${cmd//IN/$in}
    cmd=${cmd//OUT/$out}
    local t0 t1 rss
    rm -f "$out"
    t0=$(date +%s%N)
    if ! /usr/bin/time -f %M -o "$work/rss" bash -c "$(declare -f ours_text); stamp=$stamp; $cmd" \
        >/dev/null 2>"$work/err"; then
        echo fail
        return
    fi
    t1=$(date +%s%N)
    rss=$(tail -1 "$work/rss")
    echo "$(( (t1 - t0) / 1000 )) $rss"
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print ""}'; }

# The peers: every tool on every input, the table of medians and the targets against them.
if [ "${SKIP_PEERS:-0}" != 1 ]; then
    # case name | tool name | command (IN and OUT are substituted)
    cases=()
    add() { cases+=("$1|$2|$3"); }
    for doc in text-300 text-3000 text-3000-objstm; do
        add "$doc" orvik "ours_text IN OUT"
        add "$doc" floor "$floor floor IN OUT"
        [ -n "$shared" ] && add "$doc" "orvik --shared" "ours_text IN OUT --shared"
        [ -n "$incremental" ] && add "$doc" "orvik --incremental" "ours_text IN OUT --incremental"
        have mutool && add "$doc" "mutool append" "mutool run $peers/mutool_append.js IN OUT"
        have mutool && add "$doc" "mutool same job" "mutool run $peers/mutool_same.js IN OUT"
        have qpdf && add "$doc" "qpdf --overlay" "qpdf IN --overlay $work/stamp.pdf --repeat=1 -- OUT"
        have_py fitz && add "$doc" PyMuPDF "$py $peers/pymupdf_stamp.py text IN OUT"
        have pdftk && add "$doc" pdftk "pdftk IN stamp $work/stamp.pdf output OUT"
        [ "${SKIP_SLOW:-0}" = 1 ] || { have_py pypdf && add "$doc" pypdf "$py $peers/pypdf_stamp.py IN $work/stamp.pdf OUT"; }
    done
    # The Node package against pdf-lib in Node (bench/peers/node_stamp.js; pdf-lib from the
    # package's lock file), when node and npm are here.
    if have node && have npm; then
        ninja -C build-perf -j"${JOBS:-8}" orvik >/dev/null
        if bash scripts/build_npm.sh build-perf/liborvik.so.1 "$work/js" >/dev/null 2>"$work/js-build.log"; then
            node_stamp="ORVIK_JS_PACKAGE=$work/js/package node $peers/node_stamp.js"
            add text-3000 "orvik (Node)" "$node_stamp orvik IN OUT"
            add text-3000 "pdf-lib (Node)" "$node_stamp pdf-lib IN OUT"
        else
            echo "   the Node package did not build ($work/js-build.log); Node left out" >&2
        fi
    fi
    # A text in an embedded font, subset to the glyphs it draws: the font is read, subset and written
    # once per call, so on 3000 pages it should cost little more than the Helvetica stamp.
    subset_font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
    [ -f "$subset_font" ] && add text-3000 "orvik --font subset" "ours_text IN OUT --font $subset_font"
    # Encrypted copies of text-3000 (empty user password, AES-128 and AES-256): the stamp decrypts
    # each page's content and encrypts its own objects.
    for bits in 128 256; do
        aes=(--use-aes=y)
        [ "$bits" = 256 ] && aes=() # AES is the only method of 256-bit keys
        [ -f "$work/text-3000-aes$bits.pdf" ] ||
            qpdf --encrypt '' owner "$bits" "${aes[@]}" -- "$work/text-3000.pdf" "$work/text-3000-aes$bits.pdf"
        add "text-3000-aes$bits" orvik "ours_text IN OUT"
    done
    add images-50mb orvik "ours_text IN OUT"
    [ -n "$shared" ] && add images-50mb "orvik --shared" "ours_text IN OUT --shared"
    [ -n "$incremental" ] && add images-50mb "orvik --incremental" "ours_text IN OUT --incremental"
    have mutool && add images-50mb "mutool append" "mutool run $peers/mutool_append.js IN OUT"
    add images-50mb cp "cp IN OUT"
    for pic in png jpeg; do
        file=$work/picture.$([ $pic = png ] && echo png || echo jpg)
        add "picture-$pic" orvik "$stamp image $work/text-3000.pdf OUT $file --scale 0.25"
        [ -n "$shared" ] && add "picture-$pic" "orvik --shared" "$stamp image $work/text-3000.pdf OUT $file --scale 0.25 --shared"
        have_py fitz && add "picture-$pic" PyMuPDF "$py $peers/pymupdf_stamp.py $pic $work/text-3000.pdf OUT $file"
    done
    # A page of another PDF: the one-page vector letterhead under every page of the 3000-page
    # document, against the overlay tools given the same file.
    if "$stamp" --help | grep -q "orvik-stamp pdf"; then
        add letterhead-3000 orvik "$stamp pdf $work/text-3000.pdf OUT $work/letterhead.pdf"
        have qpdf && add letterhead-3000 "qpdf --overlay" "qpdf $work/text-3000.pdf --overlay $work/letterhead.pdf --repeat=1 -- OUT"
        have pdftk && add letterhead-3000 pdftk "pdftk $work/text-3000.pdf stamp $work/letterhead.pdf output OUT"
    fi
    if true; then # batch mode of orvik-stamp
        mkdir -p "$work/batch-in"
        for k in $(seq 1 64); do cp "$work/text-300.pdf" "$work/batch-in/copy-$k.pdf"; done
        add batch-64x300 "orvik --jobs 1" "$stamp text $work/batch-in/*.pdf --out-dir $work/out/batch CONFIDENTIAL --jobs 1 --quiet"
        add batch-64x300 "orvik --jobs 8" "$stamp text $work/batch-in/*.pdf --out-dir $work/out/batch CONFIDENTIAL --jobs 8 --quiet"
    fi

    input_of() {
        case $1 in
        picture-* | letterhead-*) echo "$work/text-3000.pdf" ;;
        batch-*) echo "$work/batch-in/copy-1.pdf" ;;
        *) echo "$work/$1.pdf" ;;
        esac
    }


    declare -A times rss
    echo "== $rounds rounds of ${#cases[@]} runs" >&2
    for r in $(seq 1 "$rounds"); do
        echo "   round $r" >&2
        for c in "${cases[@]}"; do
            IFS='|' read -r name tool cmd <<<"$c"
            res=$(run_one "$cmd" "$(input_of "$name")" "$work/out/$name-${tool//[^a-zA-Z0-9]/_}.pdf")
            if [ "$res" = fail ]; then
                echo "   $name / $tool failed: $(head -c 300 "$work/err")" >&2
                continue
            fi
            times[$c]+="${res% *} "
            rss[$c]+="${res#* } "
        done
    done


    echo
    echo "| input | tool | median s | runs | x orvik (peer time / ours) | peak RSS MB | output MB |"
    echo "|---|---|---:|---:|---:|---:|---:|"
    declare -A ours med floors
    : >"$work/bench.tsv"
    for c in "${cases[@]}"; do
        IFS='|' read -r name tool cmd <<<"$c"
        [ -n "${times[$c]:-}" ] || { echo "| $name | $tool | failed | 0 | | | |"; continue; }
        m=$(echo "${times[$c]}" | median)
        med[$name/$tool]=$m
        n=$(echo "${times[$c]}" | wc -w)
        mr=$(echo "${rss[$c]}" | median)
        out=$work/out/$name-${tool//[^a-zA-Z0-9]/_}.pdf
        size=$(stat -c %s "$out" 2>/dev/null || echo 0)
        [ -n "${ours[$name]:-}" ] || ours[$name]=$m
        [ "$tool" != floor ] || floors[$name]=$m
        printf '%s\t%s\t%s\n' "$name" "$tool" "$m" >>"$work/bench.tsv"
        awk -v m="$m" -v o="${ours[$name]}" -v r="$mr" -v name="$name" -v tool="$tool" -v n="$n" \
            -v s="$size" \
            'BEGIN { printf "| %s | %s | %.3f | %d | %.2f | %.1f | %.2f |\n", name, tool, m / 1e6, n, m / o, r / 1024, s / 1048576 }'
    done
    echo
    # The update's own targets: against the append script and cp, and its growth per page.
    if [ -n "$incremental" ]; then
        ratio() { # ratio NAME NUMERATOR-TOOL DENOMINATOR-TOOL
            local a=${med[$1/$2]:-} b=${med[$1/$3]:-}
            [ -n "$a" ] && [ -n "$b" ] && awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }' || echo n/a
        }
        echo "--incremental: text-3000 $(ratio text-3000 "mutool append" "orvik --incremental")x faster than mutool append (target >= 3);" \
            "images-50mb $(ratio images-50mb "orvik --incremental" cp)x the time of cp (target <= 1.3);" \
            "growth per page: $(awk -v o="$(stat -c %s "$work/out/text-3000-orvik___incremental.pdf" 2>/dev/null || echo 0)" \
                -v i="$(stat -c %s "$work/text-3000.pdf")" 'BEGIN { printf "%.0f", (o - i) / 3000 }') bytes (target <= 400)"
        echo
    fi
    if [ -n "${med[letterhead-3000/orvik]:-}" ]; then
        for peer in "qpdf --overlay" pdftk; do
            [ -n "${med[letterhead-3000/$peer]:-}" ] && awk -v a="${med[letterhead-3000/$peer]}" \
                -v b="${med[letterhead-3000/orvik]}" -v p="$peer" \
                'BEGIN { printf "pdf page stamp: letterhead-3000 %.2fx faster than %s (target >= 4)\n", a / b, p }'
        done
        echo
    fi
    # What encryption costs: the encrypted documents' stamp against the same document unencrypted.
    for bits in 128 256; do
        e=${med[text-3000-aes$bits/orvik]:-} u=${med[text-3000/orvik]:-}
        [ -n "$e" ] && [ -n "$u" ] &&
            awk -v e="$e" -v u="$u" -v b="$bits" 'BEGIN { printf "text-3000 with AES-%s: %.2fx the unencrypted stamp (target <= 1.3)\n", b, e / u }'
    done
    echo
    for name in "${!floors[@]}"; do
        awk -v o="${ours[$name]}" -v f="${floors[$name]}" -v name="$name" \
            'BEGIN { printf "%s: orvik takes %.2f times the floor; ", name, o / f }'
    done
    echo
    if "$py" -c "import matplotlib" >/dev/null 2>&1; then
        "$py" scripts/bench_chart.py "$work/bench.tsv" "$work/bench.png" && echo "chart: $work/bench.png"
    fi
    for f in text-300 text-3000 text-3000-objstm images-50mb; do
        awk -v s="$(stat -c %s "$work/$f.pdf")" -v f="$f" 'BEGIN { printf "%s: %.1f MB; ", f, s / 1048576 }'
    done
    echo

    # The job interface: the 3000-page text stamp as a file run and as a memory run (the input's
    # bytes already in memory, the output's handed back).
    echo
    build-perf-bench/bench/job_bench "$work/text-3000.pdf" "$work/out/job-3000.pdf" "$rounds"

    # The Node package against pdf-lib within one Node process each (no start-up of node), and the
    # WebAssembly build in headless Chromium against the native library, with the .wasm's size.
    if [ -n "${node_stamp:-}" ]; then
        echo
        for tool in orvik pdf-lib; do
            ORVIK_JS_PACKAGE=$work/js/package node "$peers/node_stamp.js" "$tool" "$work/text-3000.pdf" \
                "$work/out/node-$tool.pdf" "$rounds"
        done
        [ -f "$work/js/package/wasm/orvik_wasm.wasm" ] &&
            ORVIK_JS_PACKAGE=$work/js/package node "$peers/browser_stamp.js" "$work/text-3000.pdf" "$rounds"
    fi
fi

# Size and scale: the peak RSS and the time of the stamp against cp on documents of pictures
# (images-50mb and PICTURES_GB, made by bench/make_big_inputs.py in the work folder), and the
# text job from 300 to 30 000 pages. Every output is removed after its run, so the disk needs
# room for one big input and one output at a time.
if [ "${SKIP_SCALE:-0}" != 1 ]; then
    # Runs the cases of the array named $1 ("input file|tool|command", IN and OUT substituted)
    # $rounds times, the cases taking turns within each round; the medians go to stime and srss
    # (microseconds, KB) under "input file|tool".
    declare -A stime srss
    measure() {
        local -n list=$1
        local -A ts=() rs=()
        local r c in tool cmd out res
        for r in $(seq 1 "$rounds"); do
            echo "   round $r" >&2
            for c in "${list[@]}"; do
                IFS='|' read -r in tool cmd <<<"$c"
                out=$work/out/size-${tool//[^a-zA-Z0-9]/_}.pdf
                res=$(run_one "$cmd" "$work/$in" "$out")
                rm -f "$out"
                if [ "$res" = fail ]; then
                    echo "   $in / $tool failed: $(head -c 300 "$work/err")" >&2
                    continue
                fi
                ts[$in|$tool]+="${res% *} "
                rs[$in|$tool]+="${res#* } "
            done
        done
        for c in "${!ts[@]}"; do
            stime[$c]=$(echo "${ts[$c]}" | median)
            srss[$c]=$(echo "${rs[$c]}" | median)
        done
    }
    seconds() { awk -v m="${stime[$1]:-}" 'BEGIN { if (m == "") print "failed"; else printf "%.3f", m / 1e6 }'; }
    ratio_of() { # ratio_of CASE-A CASE-B: the time of A over that of B
        awk -v a="${stime[$1]:-}" -v b="${stime[$2]:-}" 'BEGIN { if (a == "" || b == "") print "n/a"; else printf "%.2f", a / b }'
    }
    # The object count of a classic file: its trailer's /Size.
    objects_of() { tail -c 4096 "$1" | grep -ao '/Size [0-9]*' | tail -1 | awk '{ print $2 }'; }
    free_bytes() { df --output=avail -B1 "$work" | tail -1 | tr -d ' '; }

    echo
    echo "== size: documents of pictures" >&2
    docs=(images-50mb)
    for gb in ${PICTURES_GB:-1}; do
        f=$work/pictures-${gb}gb.pdf
        need=$(awk -v g="$gb" 'BEGIN { printf "%.0f", g * 2.2 * 1073741824 }')
        if [ ! -f "$f" ] && [ "$(free_bytes)" -lt "$need" ]; then
            echo "pictures-${gb}gb: left out, $(free_bytes) bytes free in $work, $need needed (the input and one output)"
            continue
        fi
        [ -f "$f" ] || python3 bench/make_big_inputs.py "$work" pictures "$gb"
        docs+=("pictures-${gb}gb")
    done
    size_cases=()
    for d in "${docs[@]}"; do
        size_cases+=("$d.pdf|cp|cp IN OUT" "$d.pdf|orvik|ours_text IN OUT"
            "$d.pdf|orvik --shared|ours_text IN OUT --shared"
            "$d.pdf|orvik --incremental|ours_text IN OUT --incremental")
    done
    measure size_cases
    echo "| input | MB | objects | tool | median s | x cp | peak RSS MB | RSS target MB (64 + 48 B per object) |"
    echo "|---|---:|---:|---|---:|---:|---:|---:|"
    for d in "${docs[@]}"; do
        objs=$(objects_of "$work/$d.pdf")
        mb=$(awk -v s="$(stat -c %s "$work/$d.pdf")" 'BEGIN { printf "%.0f", s / 1048576 }')
        for tool in cp orvik "orvik --shared" "orvik --incremental"; do
            k="$d.pdf|$tool"
            awk -v n="$d" -v mb="$mb" -v o="$objs" -v t="$tool" -v s="$(seconds "$k")" \
                -v x="$(ratio_of "$k" "$d.pdf|cp")" -v r="${srss[$k]:-0}" \
                'BEGIN { printf "| %s | %s | %s | %s | %s | %s | %.1f | %.1f |\n", n, mb, o, t, s, x, r / 1024, 64 + 48 * o / 1048576 }'
        done
    done
    big=${docs[${#docs[@]}-1]}

    echo
    echo "== scale: the text job from 300 to 30 000 pages" >&2
    scale_pages=(${SCALE_PAGES:-300 1000 3000 10000 30000})
    threads=
    "$stamp" --help | grep -- --threads >/dev/null && threads=1 || true
    scale_cases=()
    for n in "${scale_pages[@]}"; do
        [ -f "$work/text-$n.pdf" ] || python3 bench/make_big_inputs.py "$work" text "$n"
        scale_cases+=("text-$n.pdf|orvik|ours_text IN OUT")
        if [ -n "$threads" ] && { [ "$n" = 3000 ] || [ "$n" = 30000 ]; }; then
            scale_cases+=("text-$n.pdf|orvik --threads 1|ours_text IN OUT --threads 1"
                "text-$n.pdf|orvik --threads 4|ours_text IN OUT --threads 4")
        fi
    done
    measure scale_cases
    echo
    echo "| pages | tool | median s | x the time of ${scale_pages[0]} pages | exponent from the size before (1: linear) | peak RSS MB |"
    echo "|---:|---|---:|---:|---:|---:|"
    : >"$work/scale.tsv"
    prev=
    for n in "${scale_pages[@]}"; do
        for tool in orvik "orvik --threads 1" "orvik --threads 4"; do
            k="text-$n.pdf|$tool"
            [ -n "${stime[$k]:-}" ] || continue
            printf '%s\t%s\t%s\n' "$n" "$tool" "${stime[$k]}" >>"$work/scale.tsv"
            e=
            [ "$tool" = orvik ] && [ -n "$prev" ] && e=$(awk -v a="${stime[$k]}" -v b="${stime[text-$prev.pdf|orvik]}" \
                -v n="$n" -v p="$prev" 'BEGIN { printf "%.2f", log(a / b) / log(n / p) }')
            awk -v n="$n" -v t="$tool" -v s="$(seconds "$k")" -v x="$(ratio_of "$k" "text-${scale_pages[0]}.pdf|orvik")" \
                -v e="$e" -v r="${srss[$k]:-0}" 'BEGIN { printf "| %s | %s | %s | %s | %s | %.1f |\n", n, t, s, x, e, r / 1024 }'
        done
        prev=$n
    done
    if "$py" -c "import matplotlib" >/dev/null 2>&1; then
        "$py" scripts/bench_chart.py --scaling "$work/scale.tsv" "$work/scaling.png" && echo "chart: $work/scaling.png"
    fi

    # The targets of size and scale, from the medians above.
    first=${scale_pages[0]} last=${scale_pages[${#scale_pages[@]}-1]}
    bobjs=$(objects_of "$work/$big.pdf")
    echo
    echo "| target | measured | holds |"
    echo "|---|---|---|"
    for tool in orvik "orvik --shared" "orvik --incremental"; do
        awk -v r="${srss[$big.pdf|$tool]:-0}" -v o="$bobjs" -v t="$tool" -v b="$big" \
            'BEGIN { lim = 64 + 48 * o / 1048576; printf "| peak RSS of %s on %s at most 64 MB + 48 B per object (%.1f MB) | %.1f MB | %s |\n", t, b, lim, r / 1024, (r / 1024 <= lim ? "yes" : "no") }'
    done
    holds() { awk -v x="$1" -v l="$2" 'BEGIN { print (x != "n/a" && x <= l) ? "yes" : "no" }'; }
    x=$(ratio_of "images-50mb.pdf|orvik --incremental" "images-50mb.pdf|cp")
    echo "| --incremental on images-50mb at most 1.1x cp | ${x}x | $(holds "$x" 1.1) |"
    x=$(ratio_of "$big.pdf|orvik --incremental" "$big.pdf|cp")
    echo "| --incremental on $big at most 1.2x cp | ${x}x | $(holds "$x" 1.2) |"
    x=$(ratio_of "$big.pdf|orvik" "$big.pdf|cp")
    echo "| full rewrite of $big at most 1.5x cp | ${x}x | $(holds "$x" 1.5) |"
    x=$(ratio_of "text-$last.pdf|orvik" "text-$first.pdf|orvik")
    f=$(awk -v a="$last" -v b="$first" 'BEGIN { printf "%.3g", a / b }')
    echo "| text job from $first to $last pages: time at most ${f}x (doubling as pages double) | ${x}x | $(holds "$x" "$f") |"
fi

if [ "${SKIP_CODECS:-0}" != 1 ]; then
    echo
    for b in flate_bench png_bench jpeg_bench crypt_bench cff_bench; do
        exe=build-perf-bench/bench/$b
        [ -x "$exe" ] || continue
        echo "### $b"
        echo '```'
        "$exe" 2>&1
        # The page content streams of text-3000, one call each, as the stamp compresses them.
        [ "$b" != flate_bench ] || "$exe" streams "$work/text-3000.streams" 2>&1
        echo '```'
    done
fi
