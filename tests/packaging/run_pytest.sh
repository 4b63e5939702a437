#!/usr/bin/env bash
# run_pytest.sh BINDING_DIR LIBRARY SOURCE_DIR
# Runs the Python binding's tests against the built library with the first interpreter that has
# pytest; without one the test is skipped (exit 77) with a message saying what to install.
set -euo pipefail
binding=$1 library=$2 src=$3

for python in python3 /usr/bin/python3; do
    if command -v "$python" >/dev/null 2>&1 && "$python" -c 'import pytest' 2>/dev/null; then
        export ORVIK_LIBRARY=$library ORVIK_SOURCE_DIR=$src
        export PYTHONPATH=$binding${PYTHONPATH:+:$PYTHONPATH}
        export PYTHONDONTWRITEBYTECODE=1
        exec "$python" -m pytest -q -p no:cacheprovider "$binding/tests"
    fi
done
echo "pytest is not installed (Debian: apt-get install python3-pytest); Python tests skipped"
exit 77
