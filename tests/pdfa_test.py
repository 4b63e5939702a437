#!/usr/bin/env python3
"""pdfa_test.py ORVIK_STAMP SOURCE_DIR [CORPUS_PDF_DIR]: PDF/A inputs stay PDF/A after a stamp.

Inputs: examples/sample.pdf made PDF/A-1b, -2b and -3b by Ghostscript with an sRGB output
intent, and -1b and -2b with a CMYK intent; a letter made PDF/A-1a (tagged), -2b and -3b by
LibreOffice, where it is installed; and the corpus's files that claim PDF/A. Each is
stamped with text in a standard face and in a TrueType font, with a half-opaque text, with a
picture with alpha, an opaque RGB picture and a page of another PDF. Every stamp either keeps
the level, checked by pdfa_rules.py (no rule the input meets fails in the output, and the
claim stays), or fails naming the rule, with nothing written. `--pdfa drop` stamps anything
and the output claims nothing. Skips (77) without Ghostscript, qpdf or fontTools.
"""
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pdfa_rules  # noqa: E402

tool, src = sys.argv[1], pathlib.Path(sys.argv[2])
corpus = pathlib.Path(sys.argv[3]) if len(sys.argv) > 3 else None
for need in ("gs", "qpdf"):
    if not shutil.which(need):
        print(f"pdfa test: {need} is not installed; skipped")
        sys.exit(77)
try:
    import fontTools  # noqa: F401
except ImportError:
    print("pdfa test: fontTools is not installed; skipped")
    sys.exit(77)

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
ICC = "/usr/share/color/icc/ghostscript"
failures = []
ran = 0


def png(path, w, h, alpha):
    rows = b"".join(b"\0" + b"".join(bytes([x * 40 % 256, y * 60 % 256, 90] +
                                           ([128] if alpha else [])) for x in range(w))
                    for y in range(h))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 6 if alpha else 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                     chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make_pdfa(work, part, model):
    profile = {"RGB": "srgb.icc", "CMYK": "default_cmyk.icc"}[model]
    gs_def = next(pathlib.Path("/usr/share/ghostscript").glob("*/lib/PDFA_def.ps"))
    d = work / f"def_{model}.ps"
    d.write_text(gs_def.read_text().replace("(srgb.icc)", f"({ICC}/{profile})"))
    out = work / f"pdfa{part}b_{model.lower()}.pdf"
    subprocess.run(["gs", "-q", f"-dPDFA={part}", "-dBATCH", "-dNOPAUSE", "-dNOSAFER",
                    f"-sColorConversionStrategy={model}", "-sDEVICE=pdfwrite",
                    "-dPDFACompatibilityPolicy=1", f"-sOutputFile={out}", str(d),
                    str(src / "examples" / "sample.pdf")], check=True)
    return out


def make_libreoffice(work):
    """PDF/A-1a (tagged), 2b and 3b written by LibreOffice from a small text; none without it."""
    soffice = shutil.which("soffice")
    if not soffice:
        return []
    text = work / "letter.txt"
    text.write_text("Quarterly report\n\nRevenue grew in every region this quarter.\n")
    made = []
    for version in (1, 2, 3):
        out = work / f"lo{version}"
        f = ('pdf:writer_pdf_Export:{"SelectPdfVersion":{"type":"long","value":"%d"}}'
                           % version)
        subprocess.run([soffice, "--headless", "--convert-to", f, "--outdir", str(out), str(text)],
                       env=dict(os.environ, HOME=str(work)), capture_output=True, timeout=300)
        pdf = out / "letter.pdf"
        if pdf.exists():
            named = work / f"libreoffice{version}.pdf"
            pdf.rename(named)
            made.append(named)
    return made


def ok_rules(path):
    return {r for r, why in pdfa_rules.check(str(path)).items() if why is None}


def run(args):
    global ran
    ran += 1
    return subprocess.run([tool] + args, capture_output=True, text=True)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        inputs = [make_pdfa(work, p, m) for p, m in ((1, "RGB"), (2, "RGB"), (3, "RGB"),
                                                     (1, "CMYK"), (2, "CMYK"))]
        inputs += make_libreoffice(work)
        if corpus and corpus.is_dir():
            for f in sorted(corpus.glob("*.pdf")):
                try:
                    if pdfa_rules.File(str(f)).claim()[0]:
                        inputs.append(f)
                except (SystemExit, Exception):  # a file qpdf cannot read claims nothing here
                    continue
        png(work / "alpha.png", 6, 4, True)
        png(work / "opaque.png", 6, 4, False)
        stamps = {
            "text": ["text", "IN", "OUT", "APPROVED", "--color", "200,30,30"],
            "gray": ["text", "IN", "OUT", "COPY"],
            "ttf": ["text", "IN", "OUT", "Geprüft", "--font", DEJAVU],
            "half": ["text", "IN", "OUT", "DRAFT", "--opacity", "0.5"],
            "alpha": ["image", "IN", "OUT", str(work / "alpha.png"), "--scale", "10"],
            "rgb": ["image", "IN", "OUT", str(work / "opaque.png"), "--scale", "10"],
            "page": ["pdf", "IN", "OUT", str(src / "examples" / "sample.pdf"), "--scale", "0.3"],
            "pdfa page": ["pdf", "IN", "OUT", "SAME", "--scale", "0.3"],
        }
        # What each input's level must refuse, by stamp: a page of a file that is no PDF/A
        # always, a page of the file itself never (but under PDF/A-1's transparency rule).
        must_refuse = {(p.stem, "page") for p in inputs} | {
            ("pdfa1b_rgb", "half"), ("pdfa1b_rgb", "alpha"), ("pdfa1b_cmyk", "half"),
            ("pdfa1b_cmyk", "alpha"), ("pdfa1b_cmyk", "rgb"), ("pdfa2b_cmyk", "rgb"),
            ("pdfa2b_cmyk", "alpha"), ("libreoffice1", "half"), ("libreoffice1", "alpha"),
        }
        must_keep = {
            ("pdfa1b_rgb", "text"), ("pdfa1b_rgb", "gray"), ("pdfa1b_rgb", "ttf"),
            ("pdfa2b_rgb", "half"), ("pdfa2b_rgb", "alpha"), ("pdfa3b_rgb", "text"),
            ("pdfa2b_cmyk", "text"), ("pdfa1b_cmyk", "gray"), ("pdfa2b_rgb", "pdfa page"),
            ("pdfa1b_cmyk", "pdfa page"), ("libreoffice1", "gray"), ("libreoffice1", "text"),
            ("libreoffice2", "half"), ("libreoffice3", "alpha"),
        }
        for pdf in inputs:
            before = ok_rules(pdf)
            part = pdfa_rules.File(str(pdf)).claim()[0]
            for name, args in stamps.items():
                out = work / f"{pdf.stem}.{name}.pdf"
                subst = {"IN": str(pdf), "OUT": str(out), "SAME": str(pdf)}
                r = run([subst.get(a, a) for a in args])
                key = (pdf.stem, name)
                where = f"{pdf.name} {name}"
                if r.returncode != 0:
                    if key in must_keep:
                        failures.append(f"{where}: refused, but the level allows it: {r.stderr}")
                    if " is PDF/A-" not in r.stderr or not ("forbids" in r.stderr or
                                                           "requires" in r.stderr):
                        failures.append(f"{where}: refused without naming the rule: {r.stderr}")
                    if out.exists():
                        failures.append(f"{where}: refused, yet an output was written")
                    continue
                if key in must_refuse:
                    failures.append(f"{where}: stamped, but the level forbids it")
                after_file = pdfa_rules.check(str(out))
                lost = sorted(r for r in before if after_file[r] is not None)
                if lost:
                    failures.append(f"{where}: rules the input met fail in the output: " +
                                    "; ".join(f"{r}: {after_file[r]}" for r in lost))
                if pdfa_rules.File(str(out)).claim()[0] != part:
                    failures.append(f"{where}: the output no longer claims PDF/A-{part}")
            # --pdfa drop: anything is stamped, and the claim is gone.
            out = work / f"{pdf.stem}.drop.pdf"
            r = run(["text", str(pdf), str(out), "DRAFT", "--opacity", "0.5", "--pdfa", "drop"])
            if r.returncode != 0:
                failures.append(f"{pdf.name} drop: {r.stderr}")
            elif pdfa_rules.File(str(out)).claim()[0] != 0:
                failures.append(f"{pdf.name} drop: the output still claims PDF/A")
            elif "no longer claims PDF/A" not in r.stderr:
                failures.append(f"{pdf.name} drop: no note says the claim is gone")
    for f in failures:
        print("pdfa test:", f)
    print(f"pdfa test: {ran} stamps, {len(failures)} problems")
    sys.exit(1 if failures else 0)


main()
