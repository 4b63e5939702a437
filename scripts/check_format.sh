#!/usr/bin/env bash
# check_format.sh: lists the C++ sources that differ from the project's .clang-format; exit 1
# when there are any. The public C header keeps the C style of its own, and the tables that
# scripts/gen_standard_faces.py writes ("Do not edit by hand") keep its layout: both are left
# out.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
    echo "== format: clang-format is not installed; not checked" >&2
    exit 0
fi
bad=()
while IFS= read -r f; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
        bad+=("$f")
    fi
done < <(git ls-files '*.cpp' '*.h' '*.cc' | grep -v '^include/' |
    grep -v -x -e orvik/stamp/glyph_ink.h -e orvik/stamp/standard_faces.h)
if [ ${#bad[@]} -gt 0 ]; then
    echo "== format: ${#bad[@]} files differ from .clang-format (clang-format -i them):"
    printf '  %s\n' "${bad[@]}"
    exit 1
fi
echo "== format: every C++ source follows .clang-format"
