#!/usr/bin/env bash
# js_package.sh LIBRARY SOURCE_DIR WORK_DIR VERSION: builds the npm package of the JavaScript
# binding into WORK_DIR with scripts/build_npm.sh, for js_node and js_tarball. Skipped (77)
# without node and npm.
set -euo pipefail
library=$1 src=$2 work=$3 version=$4
# A skipped build leaves no package behind, so that js_node and js_tarball skip as well rather
# than test an old one.
skip() {
    rm -rf "$work/package/lib" "$work"/orvik-*.tgz
    echo "$1; JavaScript tests skipped"
    exit 77
}
for tool in node npm; do
    command -v "$tool" >/dev/null 2>&1 ||
        skip "$tool is not installed (scripts/deps.sh installs nodejs and npm)"
done
# The build tools come from the npm registry (or npm's cache): where neither answers, as in a
# chroot without this network's certificates, there is nothing to test with.
if [ ! -f "$work/package/node_modules/.orvik-lock" ] &&
    ! timeout 120 npm ping --fetch-retries=0 >/dev/null 2>&1; then
    skip "the npm registry cannot be reached (npm ping failed)"
fi
bash "$src/scripts/build_npm.sh" "$library" "$work" "$version"
