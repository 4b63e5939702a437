#!/usr/bin/env bash
# js_package.sh LIBRARY SOURCE_DIR WORK_DIR VERSION: builds the npm package of the JavaScript
# binding into WORK_DIR with scripts/build_npm.sh, for js_node and js_tarball. Skipped (77)
# without node and npm.
set -euo pipefail
library=$1 src=$2 work=$3 version=$4
for tool in node npm; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is not installed (scripts/deps.sh installs nodejs and npm); JavaScript tests skipped"
        exit 77
    fi
done
# The build tools come from the npm registry (or npm's cache): where neither answers, as in a
# chroot without this network's certificates, there is nothing to test with.
if [ ! -f "$work/package/node_modules/.orvik-lock" ] && ! npm ping >/dev/null 2>&1; then
    echo "the npm registry cannot be reached (npm ping failed); JavaScript tests skipped"
    exit 77
fi
bash "$src/scripts/build_npm.sh" "$library" "$work" "$version"
