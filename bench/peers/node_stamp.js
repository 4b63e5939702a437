// node node_stamp.js orvik|pdf-lib IN OUT [ROUNDS]
// The benchmark's text stamp (one red 12 pt line at 30 % opacity at 50,50 on every page) in
// Node, with orvik's package or with pdf-lib, whose time includes loading and saving the
// document and a StandardFonts.Helvetica text drawn on each page. ORVIK_JS_PACKAGE is the folder
// of the built package (scripts/build_npm.sh OUTDIR puts it in OUTDIR/package); pdf-lib comes
// from its node_modules (bindings/js/package-lock.json). With ROUNDS > 1 the stamp runs that
// often in one process and prints the first run's milliseconds (cold: a fresh process, code not
// yet compiled) and the median (warm).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

const [tool, input, output, roundsText] = process.argv.slice(2);
const pkg = process.env.ORVIK_JS_PACKAGE;
if (!['orvik', 'pdf-lib'].includes(tool) || !input || !output || !pkg) {
    console.error('usage: ORVIK_JS_PACKAGE=DIR node node_stamp.js orvik|pdf-lib IN OUT [ROUNDS]');
    process.exit(2);
}
const load = createRequire(path.join(path.resolve(pkg), 'index.js'));

async function withOrvik() {
    const { stamp } = load('./index.js');
    await stamp(input, { text: 'CONFIDENTIAL', at: [50, 50], size: 12, color: [255, 0, 0],
                         opacity: 0.3, output });
}

async function withPdfLib() {
    const { PDFDocument, StandardFonts, rgb } = load('pdf-lib');
    const doc = await PDFDocument.load(await fs.promises.readFile(input));
    const font = await doc.embedFont(StandardFonts.Helvetica);
    for (const page of doc.getPages()) {
        page.drawText('CONFIDENTIAL', { x: 50, y: 50, size: 12, font, color: rgb(1, 0, 0), opacity: 0.3 });
    }
    await fs.promises.writeFile(output, await doc.save());
}

(async () => {
    const once = tool === 'orvik' ? withOrvik : withPdfLib;
    const rounds = Math.max(1, Number(roundsText || 1));
    const times = [];
    for (let k = 0; k < rounds; ++k) {
        // A new file each round, as scripts/bench.sh runs it: replacing a file costs orvik an
        // fsync that a first write does not.
        fs.rmSync(output, { force: true });
        const t0 = process.hrtime.bigint();
        await once();
        times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    if (rounds > 1) {
        const first = times[0];
        times.sort((a, b) => a - b);
        const median = times[Math.floor((rounds - 1) / 2)];
        console.log(`${tool} ${path.basename(input)}: first ${first.toFixed(1)} ms, median ` +
                    `${median.toFixed(1)} ms of ${rounds}`);
    }
})().catch((e) => {
    console.error(e);
    process.exit(1);
});
