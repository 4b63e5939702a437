#!/usr/bin/env bash
# limits.sh [CASE...]: builds limits_bench (Release) and stamps each input at the limits once,
# printing the result, the wall time and the peak resident memory of the stamping process.
# Cases: pages tree big nested text pagelist headers strings (default: all). The 1 GiB case is
# skipped when the work folder has less than 4 GiB free. Environment: ORVIK_LIMITS_BUILD (build folder,
# default build-limits), ORVIK_LIMITS_DIR (work folder, default a fresh one under /tmp),
# ORVIK_LIMITS_TIMEOUT (seconds a case may take, default 900).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVIK_LIMITS_BUILD:-build-limits}
work=${ORVIK_LIMITS_DIR:-$(mktemp -d /tmp/orvik-limits-XXXXXX)}
mkdir -p "$work"
cases=("$@")
((${#cases[@]})) || cases=(pages tree big nested text pagelist headers strings)

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DORVIK_BENCH=ON \
    -DORVIK_TESTS=OFF >/dev/null
cmake --build "$build" --target limits_bench >/dev/null
bin="$build/bench/limits_bench"

printf '%-9s %10s %8s %10s  %s\n' case input_MB seconds peak_MB result
for c in "${cases[@]}"; do
    if [[ $c == big ]]; then
        free_kb=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
        if ((free_kb < 4 * 1024 * 1024)); then
            printf '%-9s skipped: less than 4 GiB free in %s\n' "$c" "$work"
            continue
        fi
    fi
    "$bin" make "$c" "$work"
    in="$work/$c.pdf"
    [[ $c == pagelist ]] && in="$work/pages.pdf"
    size=$(($(stat -c %s "$in") / 1048576))
    result=$( { /usr/bin/time -f '%e %M' -o "$work/time.txt" timeout "${ORVIK_LIMITS_TIMEOUT:-900}" "$bin" run "$c" "$work"; } \
        2>&1 || true)
    read -r secs kb < <(tail -n 1 "$work/time.txt") || { secs=? kb=0; }
    [[ -n $result ]] || result="killed after ${ORVIK_LIMITS_TIMEOUT:-900} s"
    printf '%-9s %10s %8s %10s  %s\n' "$c" "$size" "$secs" "$((kb / 1024))" "$result"
    rm -f "$work/$c.out.pdf" "$work/big.pdf"
done
[[ -n ${ORVIK_LIMITS_DIR:-} ]] || rm -rf "$work"
