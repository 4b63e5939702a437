'use strict';
// index.d.ts against the calls of types.ts, with the TypeScript compiler in strict mode.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { run } = require('./helpers');

const root = path.join(__dirname, '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

test('the types accept what a user writes and refuse the wrong calls',
     { skip: !fs.existsSync(tsc) && 'typescript is not installed (npm ci)' }, () => {
    run(process.execPath, [tsc, '-p', path.join(root, 'tsconfig.json')]);
});
