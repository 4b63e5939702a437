#!/usr/bin/env bash
# test.sh: checks the sources' format, builds and runs every test twice, a Release build and
# an AddressSanitizer + UndefinedBehaviorSanitizer build, the tests of many threads once more
# under ThreadSanitizer, then runs each fuzz harness for 30 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
orvik_install_deps
orvik_install_js_deps

# The sources follow the project's .clang-format.
bash scripts/check_format.sh

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
jobs=$(nproc)

run_suite() {
    local dir=$1
    shift
    echo "== $dir: configure and build"
    cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
    cmake --build "$dir" -j"$jobs" >/dev/null
    echo "== $dir: tests"
    (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

run_suite build -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_SANITIZE=ON

# Calls and jobs from many threads at once, under ThreadSanitizer.
echo "== build-tsan: configure and build"
cmake -S . -B build-tsan "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target test_concurrency test_job >/dev/null
echo "== build-tsan: tests"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" \
    -R '^(test_concurrency|test_job)$')

# Every fuzz harness for 30 seconds (clang's libFuzzer): a crash fails the run.
if command -v clang++ >/dev/null 2>&1; then
    ORVIK_FUZZ_PARALLEL=${ORVIK_FUZZ_PARALLEL:-4} bash scripts/fuzz.sh 30
else
    echo "== fuzz: clang++ is not installed; the harnesses were not run" >&2
fi
