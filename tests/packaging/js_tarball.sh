#!/usr/bin/env bash
# js_tarball.sh WORK_DIR SOURCE_DIR: installs the packed orvik-*.tgz with `npm install --offline`
# into a fresh folder, as a user would, and stamps the bundled sample from there with nothing
# else on hand: no ORVIK_LIBRARY, no LD_LIBRARY_PATH, no source tree. Skipped (77) without node.
set -euo pipefail
work=$1 src=$2
for tool in node npm; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is not installed (scripts/deps.sh installs nodejs and npm); JavaScript tests skipped"
        exit 77
    fi
done
tarball=$(ls "$work"/orvik-*.tgz 2>/dev/null || true)
if [ -z "$tarball" ]; then
    echo "js_package built no package (it was skipped); JavaScript tests skipped"
    exit 77
fi
app=$(mktemp -d "${TMPDIR:-/tmp}/orvik-npm-test-XXXXXX")
trap 'rm -rf "$app"' EXIT
cp "$src/examples/sample.pdf" "$app/in.pdf"
cd "$app"
# A project of its own, so that npm installs here whatever folders above hold.
echo '{ "name": "orvik-user", "version": "1.0.0", "private": true }' > package.json
# An empty cache: whatever the tarball needs at install time must be inside it.
env -i PATH=/usr/bin:/bin HOME="$app" npm_config_cache="$app/.npm-cache" \
    npm install --offline --no-audit --no-fund --loglevel=error "$tarball" >/dev/null
env -i PATH=/usr/bin:/bin HOME="$app" node - <<'JS'
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const orvik = require('orvik');
(async () => {
    const here = path.join(process.cwd(), 'node_modules', 'orvik', 'lib', 'liborvik.so.1');
    assert.equal(orvik.library(), here);
    const out = await orvik.stamp('in.pdf', { text: 'From the tarball', anchor: 'center', size: 30 });
    fs.writeFileSync('out.pdf', out);
    await orvik.stamp(fs.readFileSync('in.pdf'), { text: 'To a file', output: 'out2.pdf' });
})().catch((e) => { console.error(e); process.exit(1); });
JS
qpdf --check out.pdf >/dev/null
qpdf --check out2.pdf >/dev/null
[ "$(pdftotext out.pdf - | grep -c 'From the tarball')" = 3 ]
[ "$(pdftotext out2.pdf - | grep -c 'To a file')" = 3 ]
echo "$(basename "$tarball") installs offline and stamps"
