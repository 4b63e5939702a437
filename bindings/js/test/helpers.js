'use strict';
// What the tests share: the repository's files, temporary folders, the readers that check an
// output (qpdf, pdftotext) and a generator of many-page documents.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The repository: ORVIK_SOURCE_DIR, or the tree this package sits in.
const SOURCE = process.env.ORVIK_SOURCE_DIR || path.resolve(__dirname, '../../..');
const SAMPLE = path.join(SOURCE, 'examples', 'sample.pdf'); // 3 pages of text
// orvik-stamp, for tests that compare the binding's output with the command line's.
const CLI = process.env.ORVIK_STAMP || '';

function tempDir(t) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-js-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    return dir;
}

function run(cmd, args, options = {}) {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

// Writes bytes to a file in dir and returns its path.
function put(dir, name, bytes) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    return file;
}

// Asserts that the PDF (a path or bytes) passes qpdf --check and returns its text.
function checkPdf(pdf, { password } = {}) {
    let file = pdf;
    let dir = null;
    if (typeof pdf !== 'string') {
        dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-js-check-'));
        file = put(dir, 'check.pdf', pdf);
    }
    try {
        const pw = password === undefined ? [] : [`--password=${password}`];
        run('qpdf', [...pw, '--check', file]);
        const upw = password === undefined ? [] : ['-upw', password];
        return run('pdftotext', [...upw, file, '-']);
    } finally {
        if (dir) fs.rmSync(dir, { recursive: true, force: true });
    }
}

function pageCount(file) {
    return Number(run('qpdf', ['--show-npages', file]).trim());
}

// A PDF of `pages` pages, each showing "Page N" in Helvetica: uncompressed, one content
// stream per page, a classic cross-reference table.
function makePdf(pages) {
    const objects = ['<< /Type /Catalog /Pages 2 0 R >>', null,
                     '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'];
    const kids = [];
    for (let k = 1; k <= pages; ++k) {
        const content = `BT /F1 18 Tf 72 720 Td (Page ${k}) Tj ET`;
        objects.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
        const contentNum = objects.length;
        objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] ` +
                     `/Resources << /Font << /F1 3 0 R >> >> /Contents ${contentNum} 0 R >>`);
        kids.push(`${objects.length} 0 R`);
    }
    objects[1] = `<< /Type /Pages /Count ${pages} /Kids [${kids.join(' ')}] >>`;
    const parts = ['%PDF-1.4\n'];
    let length = parts[0].length;
    const offsets = [];
    objects.forEach((body, k) => {
        const text = `${k + 1} 0 obj\n${body}\nendobj\n`;
        offsets.push(length);
        parts.push(text);
        length += text.length;
    });
    let xref = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
    for (const off of offsets) xref += `${String(off).padStart(10, '0')} 00000 n \n`;
    parts.push(xref, `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${length}\n%%EOF\n`);
    return Buffer.from(parts.join(''), 'latin1');
}

// The number of times `needle` occurs in `text`.
function count(text, needle) {
    return text.split(needle).length - 1;
}

// Whether two outputs are the same file but for their trailer's /ID, whose second string is
// new in every output, and the moments the pages record of their stamps.
function sameOutput(a, b) {
    const normal = (x) => Buffer.from(x).toString('latin1')
        .replace(/ \/ID \[[^\]]*\]( >>\nstartxref)/, '$1')
        .replace(/\(D:\d{14}Z\)/g, '(D:00000000000000Z)');
    return a != null && b != null && normal(a) === normal(b);
}

module.exports = {
    assert, SOURCE, SAMPLE, CLI, tempDir, run, put, checkPdf, pageCount, makePdf, count, sameOutput,
};
