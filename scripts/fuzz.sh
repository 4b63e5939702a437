#!/usr/bin/env bash
# fuzz.sh SECONDS: builds the libFuzzer harnesses with clang and runs each harness in fuzz/ for
# SECONDS, then prints its executions, executions per second and crashes. The stamp harness's
# outputs are afterwards checked with qpdf --check. Exits 1 when any harness found a crash.
#
# Environment: ORVIK_FUZZ_BUILD (build folder, default build-fuzz), ORVIK_FUZZ_PARALLEL (how many
# harnesses run at once, default 1), ORVIK_FUZZ_ONLY (space-separated harness names to run),
# ORVIK_FUZZ_KEEP_GOING=1 (run each harness in a forked child that carries on past crashes,
# for long runs; by default a harness stops at its first crash).
# The growing corpus of each harness is kept in the build folder, so later runs continue.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${1:?usage: scripts/fuzz.sh SECONDS}
build=${ORVIK_FUZZ_BUILD:-build-fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac
parallel=${ORVIK_FUZZ_PARALLEL:-1}
corpus=${ORVIK_CORPUS:-$root/../shared/corpus}

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
echo "== $build: configure and build the harnesses"
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVIK_FUZZ=ON -DORVIK_TESTS=OFF \
    >/dev/null
harnesses=()
if [[ -n ${ORVIK_FUZZ_ONLY:-} ]]; then
    read -r -a harnesses <<<"$ORVIK_FUZZ_ONLY"
else
    for src in fuzz/fuzz_*.cc; do
        harnesses+=("$(basename "$src" .cc)")
    done
fi

# Seed folders of a harness: its own under fuzz/seeds and fuzz/corpus, plus the shared files of
# its kind no larger than the harness's input limit (copied into the build folder).
seed_dirs() {
    local name=$1 kind="" limit=1048576 d
    case $name in
    fuzz_load | fuzz_xref | fuzz_crypt) kind=pdf ;;
    fuzz_stamp | fuzz_import | fuzz_object) kind=pdf limit=262144 ;;
    fuzz_png) kind=png ;;
    fuzz_jpeg*) kind=jpeg ;;
    esac
    for d in "fuzz/seeds/${name#fuzz_}" "fuzz/seeds/$kind" "fuzz/corpus/${name#fuzz_}" \
        "fuzz/corpus/$kind"; do
        [[ -n $kind || $d != */ ]] && [[ -d $d ]] && echo "$root/$d"
    done
    if [[ -n $kind && -d $corpus/$kind ]]; then
        local shared="$build/seeds/$name"
        if [[ ! -d $shared ]]; then
            mkdir -p "$shared"
            find "$corpus/$kind" -type f -size -"$((limit / 1024))"k -exec cp {} "$shared" \;
        fi
        echo "$shared"
    fi
}

run_one() {
    local name=$1 bin="$build/fuzz/$1"
    local work="$build/corpus/$name" art="$build/crashes/$name"
    mkdir -p "$work" "$art"
    local extra=()
    # Small documents mutate faster; the larger seeds still lend their first 64 KiB.
    case $name in fuzz_load | fuzz_xref | fuzz_object | fuzz_stamp | fuzz_import) extra=(-dict="$root/fuzz/pdf.dict" -max_len=65536) ;; esac
    [[ ${ORVIK_FUZZ_KEEP_GOING:-0} == 1 ]] &&
        extra+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    mapfile -t seeds < <(seed_dirs "$name" | sort -u)
    "$bin" "$work" "${seeds[@]}" "${extra[@]}" -max_total_time="$secs" -timeout=20 \
        -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$art/" \
        >"$build/$name.log" 2>&1 || true
}

# Only the harnesses: the shared library is not meant to be linked with the fuzzer's runtime.
cmake --build "$build" -j"$(nproc)" --target "${harnesses[@]}" >/dev/null

echo "== fuzzing ${#harnesses[@]} harnesses for $secs s each, $parallel at a time"
running=0
for h in "${harnesses[@]}"; do
    run_one "$h" &
    running=$((running + 1))
    if ((running >= parallel)); then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

status=0
printf '%-16s %14s %10s %8s\n' harness executions exec/s crashes
for h in "${harnesses[@]}"; do
    log="$build/$h.log"
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{print $2}' | tail -1 || true)
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | awk '{print $2}' | tail -1 || true)
    crashes=$(find "$build/crashes/$h" -type f | wc -l)
    if [[ -z $execs ]]; then # a crash or the forked mode: the last status line has the count
        execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#' || true)
        rate=$(grep -o 'exec/s:\? [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
    fi
    printf '%-16s %14s %10s %8s\n' "$h" "${execs:-?}" "${rate:-?}" "$crashes"
    ((crashes == 0)) || status=1
    # A harness that never ran found nothing, and must not pass as clean.
    [[ -n $execs ]] || { echo "  $h did not run: see $log"; status=1; }
done
find "$build/crashes" -type f -printf '  %p\n'

# The outputs of the stamp harness's corpus, each checked by qpdf next to its input. Outputs
# with errors from inputs in which qpdf found none are listed for a look (broken inputs keep
# their faults, and qpdf's repair of an input can hide what our cross-reference table shows);
# they do not fail the run.
if [[ " ${harnesses[*]} " == *" fuzz_stamp "* ]] && command -v qpdf >/dev/null; then
    out="$build/stamp-outputs"
    rm -rf "$out" && mkdir -p "$out"
    find "$build/corpus/fuzz_stamp" -type f | head -n 2000 |
        ORVIK_FUZZ_KEEP_OUTPUT="$out" xargs -r "$build/fuzz/fuzz_stamp" >/dev/null 2>&1 || true
    total=0 bad=0 worse=0
    for f in "$out"/*.out.pdf; do
        [[ -e $f ]] || continue
        total=$((total + 1))
        rc=0
        qpdf --check "$f" >/dev/null 2>&1 || rc=$?
        ((rc == 2)) || continue
        bad=$((bad + 1))
        in_rc=0
        qpdf --check "${f%.out.pdf}.in.pdf" >/dev/null 2>&1 || in_rc=$?
        if ((in_rc != 2)); then
            worse=$((worse + 1))
            echo "  qpdf errors in the output only: $f"
        fi
    done
    echo "qpdf --check on $total stamp outputs: $bad with errors, $worse of them from inputs" \
        "without errors"
fi
exit $status
