#!/usr/bin/env python3
"""conformance_check.py: the checks behind scripts/conformance.sh.

  conformance_check.py file PDF       stamp one PDF five ways, check the outputs with qpdf,
                                      pdftotext, mutool and pdftoppm, write a JSON result
  conformance_check.py report         gather the results: summary line, failure evidence and
                                      the table in the conformance document
  conformance_check.py side-by-side PDF...
                                      our stamp against `qpdf --overlay` of the same stamp:
                                      rendered first pages, sizes and times

Settings come from the environment that conformance.sh sets: ORVIK_STAMP (the tool),
CONF_WORK (a scratch folder), CONF_MANIFEST (MANIFEST.tsv or ""), CONF_PNG (the picture),
CONF_DOC (the document to write), CONF_FAILURES (the evidence file), CONF_IMG (PNG folder).
Standard library only.
"""
import collections
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

TIMEOUT = 60  # seconds per external call

# Parentheses and a backslash must be escaped in the content stream; the second line needs
# the Latin-1 letters of the font's encoding.
TEXT_LINES = ["Orvik (conformance) stamp \\ 100%", "Zweite Zeile: äöü ß 0123"]
TEXT = "\n".join(TEXT_LINES)
TEXT_AT = (36, 100)
TEXT_SIZE = 12
DATE_FORMAT = "%d.%m.%Y %H:%M"
# The message of a stamp refused because it would break the input's PDF/A level.
PDFA_REFUSAL = re.compile(r" is PDF/A-\w+, which (forbids|requires) ")
# The moment the date stamp shows (2026-03-14 15:09:26 UTC), pinned so that the run does not
# depend on the clock.
DATE_MOMENT = 1773500966
DATE_AT = (36, 60)
DATE_SIZE = 10
# The two-line text needs about this much room from the box's lower-left corner; on a smaller
# page readers drop the clipped letters, so the stamp text there may or may not be extracted.
TEXT_ROOM = (260, 120)
DATE_ROOM = (140, 75)
PIXEL_PAGES = 5

CHECKS = ["stamp", "qpdf", "text", "render", "pixels", "pages"]


def env(name, default=""):
    return os.environ.get(name, default)


def run(cmd, timeout=TIMEOUT):
    """Runs cmd; returns (rc, stdout bytes, stderr text, seconds). rc None means timed out."""
    t0 = time.monotonic()
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace"), time.monotonic() - t0
    except subprocess.TimeoutExpired as e:
        out = e.stdout or b""
        err = (e.stderr or b"").decode("utf-8", "replace")
        return None, out, err, time.monotonic() - t0


def short(text, limit=400):
    text = text.strip()
    return text if len(text) <= limit else text[:limit] + " ..."


# ---------------------------------------------------------------------------------------------
# What we know about an input


def read_manifest():
    rows = {}
    path = env("CONF_MANIFEST")
    if not path or not os.path.exists(path):
        return rows
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            cells = line.rstrip("\n").split("\t")
            row = dict(zip(header, cells))
            rows[os.path.basename(row.get("file", ""))] = row
    return rows


FEATURE_NAMES = [
    ("objstm", "object streams"),
    ("xref-stream", "xref stream"),
    ("incremental", "incremental"),
    ("broken-xref", "broken xref"),
    ("rotated", "rotated pages"),
    ("mediabox-offset", "non-zero origin"),
]


def guess_features(data, qpdf_messages):
    """Features of a file the manifest does not list, from its bytes."""
    feats = set()
    if b"/ObjStm" in data:
        feats.add("objstm")
    if re.search(rb"/Type\s*/XRef\b", data):
        feats.add("xref-stream")
    if data.count(b"startxref") > 1:
        feats.add("incremental")
    if "reconstruct" in qpdf_messages:
        feats.add("broken-xref")
    if re.search(rb"/Rotate\s+-?[1-9]", data):
        feats.add("rotated")
    if re.search(rb"/MediaBox\s*\[\s*(-?[0-9.]+)\s+(-?[0-9.]+)", data):
        for m in re.finditer(rb"/MediaBox\s*\[\s*(-?[0-9.]+)\s+(-?[0-9.]+)", data):
            if float(m.group(1)) != 0 or float(m.group(2)) != 0:
                feats.add("mediabox-offset")
    return feats


def manifest_features(row):
    feats = set(row.get("features", "").split(","))
    if feats & {"xref-reconstructed", "broken"}:
        feats.add("broken-xref")
    return feats


def qpdf_check(path, label=None):
    rc, out, err, _ = run(["qpdf", "--check", path])
    text = out.decode("utf-8", "replace") + err
    if label:
        text = text.replace(path, label)
    warnings = [l for l in text.splitlines() if l.startswith("WARNING")]
    errors = [l for l in text.splitlines()
              if l.startswith("qpdf:") and "succeeded with warnings" not in l
              or l.startswith("ERROR")]
    return {"rc": rc, "warnings": warnings, "errors": errors, "text": text}


REPROCESS = "stream will be re-processed without filtering"


def normalise_qpdf(line, path):
    line = line.replace(path, "FILE")
    line = re.sub(r"\((?:object \d+ \d+, )?offset \d+\)|\(object \d+ \d+\)", "", line)
    return line


def qpdf_page_count(path):
    """Pages qpdf finds walking the page tree (its JSON page list); else its /Count answer."""
    rc, out, _, _ = run(["qpdf", "--json", "--json-key=pages", path])
    if rc in (0, 3):
        try:
            return len(json.loads(out)["pages"])
        except (ValueError, KeyError, TypeError):
            pass
    rc, out, _, _ = run(["qpdf", "--show-npages", path])
    if rc in (0, 3) and re.fullmatch(rb"\s*\d+\s*", out):
        return int(out)
    return None


def page_boxes(path):
    """Width and height of every page's crop box, by pdfinfo (None when unknown)."""
    rc, out, _, _ = run(["pdfinfo", "-box", "-f", "1", "-l", "1000000", path])
    boxes = {}
    if rc is None:
        return boxes
    for m in re.finditer(r"Page\s+(\d+) CropBox:\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)",
                         out.decode("latin-1")):
        x1, y1, x2, y2 = (float(v) for v in m.groups()[1:])
        boxes[int(m.group(1))] = (abs(x2 - x1), abs(y2 - y1))
    return boxes


def page_texts(path):
    """Each page's text by pdftotext as a list (None when pdftotext failed), and its messages."""
    rc, out, err, _ = run(["pdftotext", "-enc", "UTF-8", path, "-"])
    if rc is None or rc != 0:
        return None, short(err) if rc is not None else "pdftotext timed out"
    pages = out.decode("utf-8", "replace").split("\f")
    if pages and pages[-1].strip() == "":
        pages = pages[:-1]
    return pages, err


# poppler stops reading a page's content at an operator with too few operands, so whatever
# follows such a fault of the input's own content (our stamp, too) is lost to pdftotext.
POPPLER_ABORTS = re.compile(r"Too few \(\d+\) args to '[^']*' operator")


def mutool_page_text(path, page):
    rc, out, _, _ = run(["mutool", "draw", "-q", "-F", "txt", "-o", "-", path, str(page)])
    # mutool answers 1 after syntax errors in the content, but still writes what it read
    return out.decode("utf-8", "replace") if rc is not None and out.strip() else None


# Direction marks that pdftotext adds around runs of right-to-left text: where a stamp's
# left-to-right line lands among them changes how many it writes, not the page's text.
BIDI_MARKS = set("\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")


def char_bag(text):
    return collections.Counter(c for c in text if not c.isspace() and c not in BIDI_MARKS)


def bag_diff(want, got):
    """A short description of how two character multisets differ, or ""."""
    missing = want - got
    extra = got - want
    parts = []
    if missing:
        parts.append("missing " + show_bag(missing))
    if extra:
        parts.append("extra " + show_bag(extra))
    return "; ".join(parts)


def show_bag(bag, limit=60):
    items = sorted(bag.items(), key=lambda kv: (-kv[1], kv[0]))
    text = " ".join(f"{c!r}x{n}" if n > 1 else repr(c) for c, n in items[:limit])
    if len(items) > limit:
        text += f" ... ({sum(bag.values())} chars in all)"
    return text


# mutool's complaints about stream data it cannot decode, and about what it then reads
DECODE_ERRORS = re.compile(r"zlib error|inflate|read error|syntax error in content stream|"
                           r"mutool exit status")


def mutool_errors(path):
    """Error lines of mutool rendering every page (the file's name removed); None on timeout."""
    rc, _, err, _ = run(["mutool", "draw", "-q", "-r", "24", "-F", "pnm", "-o", "/dev/null",
                         path])
    if rc is None:
        return None, "mutool timed out"
    lines = [l.replace(path, "FILE") for l in err.splitlines() if l.startswith("error")]
    if rc != 0:
        lines.append(f"mutool exit status {rc}")
    return lines, ""


# Room each visible stamp needs from the box's corner: (a) the text, (c) the picture of
# 200 x 150 pixels at 0.4 pt each placed at (200, 150), (e) the turned text at (120, 200).
VISIBLE_ROOM = {"a": TEXT_ROOM, "c": (290, 220), "e": (200, 260)}


def first_page_picture(path, prefix, way):
    """The first page at 50 dpi as bytes, drawn by mutool (way 0) or by poppler without
    annotations (way 1); None when it could not be drawn."""
    if way == 0:
        out = prefix + "-mu.pnm"
        rc, _, _, _ = run(["mutool", "draw", "-q", "-r", "50", "-o", out, path, "1"])
    else:
        out = prefix + "-pp.ppm"
        rc, _, _, _ = run(["pdftoppm", "-r", "50", "-f", "1", "-l", "1", "-singlefile",
                           "-hide-annotations", path, prefix + "-pp"])
    if rc is None or not os.path.exists(out):
        return None
    return open(out, "rb").read()


def render_pages(path, folder):
    os.makedirs(folder, exist_ok=True)
    rc, _, err, _ = run(["pdftoppm", "-r", "50", "-f", "1", "-l", str(PIXEL_PAGES), path,
                         os.path.join(folder, "p")])
    if rc is None:
        return None, "pdftoppm timed out"
    files = sorted(os.listdir(folder), key=lambda n: int(re.sub(r"\D", "", n) or 0))
    return [os.path.join(folder, n) for n in files], err


def poppler_messages(err, path):
    """poppler's complaints, without the file name and byte offsets."""
    return {re.sub(r"\(\d+\)", "", l.replace(path, "FILE")).strip()
            for l in err.splitlines() if l.strip()}


def rerenders_match(pdf, out, page, folder, tries=4):
    """Renders one page of both files again: pdftoppm sometimes substitutes a missing font
    differently when several run at once, so one differing picture is not yet a fault: the
    page passes when one of the output's pictures equals one of the input's."""
    seen = {"in": set(), "out": set()}
    for t in range(tries):
        for tag, path in (("in", pdf), ("out", out)):
            d = os.path.join(folder, f"{page}-{t}-{tag}")
            os.makedirs(d, exist_ok=True)
            run(["pdftoppm", "-r", "50", "-f", str(page), "-l", str(page), "-singlefile", path,
                 os.path.join(d, "p")])
            pic = os.path.join(d, "p.ppm")
            if os.path.exists(pic):
                seen[tag].add(hashlib.sha256(open(pic, "rb").read()).hexdigest())
        if seen["in"] & seen["out"]:
            return True
    return False


def read_ppm(path):
    data = open(path, "rb").read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m:
        return None
    w, h = int(m.group(1)), int(m.group(2))
    return w, h, data[m.end():]


def compare_ppm(a, b):
    """"" when identical, else what differs."""
    pa, pb = read_ppm(a), read_ppm(b)
    if pa is None or pb is None:
        return "unreadable picture"
    if pa[:2] != pb[:2]:
        return f"size {pa[0]}x{pa[1]} became {pb[0]}x{pb[1]}"
    if pa[2] == pb[2]:
        return ""
    w, h = pa[0], pa[1]
    ra, rb = pa[2], pb[2]
    count = 0
    xs, ys = [], []
    for i in range(0, min(len(ra), len(rb)), 3):
        if ra[i:i + 3] != rb[i:i + 3]:
            count += 1
            p = i // 3
            xs.append(p % w)
            ys.append(p // w)
    return (f"{count} of {w * h} pixels differ, within x {min(xs)}-{max(xs)}, "
            f"y {min(ys)}-{max(ys)} (from the top, at 50 dpi)")


def stamp(tool, args):
    rc, _, err, secs = run([tool] + args)
    return rc, err.strip(), secs


# ---------------------------------------------------------------------------------------------
# One file


# The messages that refuse an encrypted file.
ENCRYPTION_REFUSALS = (
    "PDF permissions do not allow changes to",
    "PDF is encrypted; the password is missing or wrong",
    "unsupported PDF encryption",
    "damaged PDF encryption data",
)


def check_file(pdf):
    t_start = time.monotonic()
    name = os.path.basename(pdf)
    work = os.path.join(env("CONF_WORK"), "files", name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    tool = env("ORVIK_STAMP")
    data = open(pdf, "rb").read()
    row = read_manifest().get(name)

    qin = qpdf_check(pdf)
    rc_enc, _, _, _ = run(["qpdf", "--is-encrypted", pdf])
    encrypted = rc_enc == 0 or (row is not None and "encrypted" in row.get("features", ""))
    rc_np, _, _, _ = run(["qpdf", "--show-npages", pdf])
    qpdf_reads = rc_np in (0, 3)
    qpdf_in_pages = qpdf_page_count(pdf) if qpdf_reads else None
    expected = None
    if row is not None and re.fullmatch(r"\d+", row.get("pages_or_WxH", "")):
        expected = int(row["pages_or_WxH"])
    elif qpdf_in_pages is not None:
        expected = qpdf_in_pages
    feats = manifest_features(row) if row is not None else guess_features(data, qin["text"])

    res = {
        "file": name, "size": len(data), "pages": expected,
        "features": [k for k, _ in FEATURE_NAMES if k in feats],
        "checks": {}, "evidence": [], "kind": "normal",
    }
    checks = res["checks"]
    evidence = res["evidence"]

    def fail(check, text):
        checks[check] = "FAIL"
        evidence.append(f"{check}: {text}")

    def ok(check):
        checks.setdefault(check, "ok")

    if encrypted:
        res["kind"] = "encrypted"
    elif not qpdf_reads:
        res["kind"] = "unreadable"
    elif expected == 0 or qpdf_in_pages == 0:
        res["kind"] = "no-pages"

    n = expected if expected else 1
    last = max(n, 1)
    date_pages = "1" if last == 1 else f"1,{last}"
    png = env("CONF_PNG")
    outs = {
        "a": ["text", pdf, os.path.join(work, "a.pdf"), TEXT, "--at", "%d,%d" % TEXT_AT,
              "--size", str(TEXT_SIZE), "--color", "200,30,30", "--opacity", "0.5"],
        "b": ["text", pdf, os.path.join(work, "b.pdf"), TEXT, "--at", "%d,%d" % TEXT_AT,
              "--size", str(TEXT_SIZE), "--color", "200,30,30", "--opacity", "0"],
        "c": ["image", pdf, os.path.join(work, "c.pdf"), png, "--at", "200,150",
              "--scale", "0.4", "--opacity", "0.8"],
        "d": ["datetime", pdf, os.path.join(work, "d.pdf"), "--format", DATE_FORMAT,
              "--time", "@%d" % DATE_MOMENT, "--at", "%d,%d" % DATE_AT, "--size", str(DATE_SIZE), "--pages", date_pages],
        "e": ["text", pdf, os.path.join(work, "e.pdf"), TEXT, "--at", "120,200",
              "--size", "18", "--color", "20,60,200", "--opacity", "0.7", "--rotate", "30"],
    }
    written = {}
    refusals = []
    for key, args in outs.items():
        rc, err, _ = stamp(tool, args)
        out_path = args[2]
        if rc is None:
            fail("stamp", f"({key}) hangs: no answer within {TIMEOUT} s")
        elif rc == 0:
            if not os.path.exists(out_path):
                fail("stamp", f"({key}) reported success but wrote no file")
            else:
                written[key] = out_path
        elif rc == 1 and err:
            refusals.append((key, err))
            if os.path.exists(out_path):
                fail("stamp", f"({key}) refused ({err}) but left an output file behind")
        else:
            fail("stamp", f"({key}) crashed or failed without a message: exit status {rc}"
                 + (f", stderr: {short(err)}" if err else ""))
            if os.path.exists(out_path):
                os.remove(out_path)

    # A trailer may name /Encrypt where qpdf, rebuilding a broken cross-reference table, does
    # not look: refusing such a file as encrypted is right too.
    if (res["kind"] != "encrypted" and refusals and not written
            and all(any(m in err for m in ENCRYPTION_REFUSALS) for _, err in refusals)
            and re.search(rb"/Encrypt\s+\d+\s+\d+\s+R", data)):
        res["kind"] = "encrypted"
        evidence.append("note: qpdf does not call it encrypted, but the file names an "
                        "/Encrypt dictionary")

    # Refusals: right for encrypted and page-less files, allowed for files qpdf cannot read.
    # Encrypted files open with the empty password or are refused for the password, their
    # permissions or their handler; an output keeps the input's encryption and is sound.
    if res["kind"] == "encrypted":
        for key, err in refusals:
            if not any(m in err for m in ENCRYPTION_REFUSALS):
                fail("stamp", f"({key}) refused with the wrong reason: {err}")
        enc_in = run(["qpdf", "--show-encryption", pdf])[1]
        for key, path in written.items():
            rc, out, _, _ = run(["qpdf", "--check", path])
            if rc not in (0, 3) or b"No syntax or stream encoding errors" not in out:
                fail("qpdf", f"({key}) qpdf --check fails on the encrypted output")
            if run(["qpdf", "--show-encryption", path])[1] != enc_in:
                fail("stamp", f"({key}) the output's encryption differs from the input's")
        if "stamp" not in checks:
            checks["stamp"] = "refused" if not written else "ok"
            res["note"] = ("refused: " + refusals[0][1]) if refusals else "stamped, encryption kept"
        return finish(res, t_start)
    if res["kind"] == "no-pages":
        # Refusing is right. Stamping is right only when the library found pages the readers
        # miss and every output then has them for qpdf and poppler alike (checked below like
        # the outputs of a file qpdf cannot read); a stamp on pages no reader reaches is not.
        found = set()
        for key, path in written.items():
            rc, out, _, _ = run(["pdfinfo", path])
            m = re.search(rb"Pages:\s+(\d+)", out)
            ours, poppler = qpdf_page_count(path), int(m.group(1)) if m else None
            if not ours or ours != poppler:
                fail("stamp", f"({key}) stamped a file whose page tree has no pages (qpdf "
                     f"finds {qpdf_in_pages} in the input, {ours} in the output; pdfinfo "
                     f"{'?' if poppler is None else poppler} in the output)")
            found.add(ours)
        if not written or "stamp" in checks:
            if "stamp" not in checks:
                checks["stamp"] = "refused"
                res["note"] = "refused: " + (refusals[0][1] if refusals else "")
            return finish(res, t_start)
        res["kind"] = "recovered"
        evidence.append(f"note: qpdf finds no page in the input, the outputs have "
                        f"{', '.join(str(n) for n in sorted(found))} for qpdf and poppler alike")
        for key, err in refusals:
            fail("stamp", f"({key}) refused what the other stamps took: {err}")
    if res["kind"] == "unreadable" and not written:
        if "stamp" not in checks:
            checks["stamp"] = "refused"
            res["note"] = "qpdf cannot read it; refused: " + (refusals[0][1] if refusals else "")
        return finish(res, t_start)
    if res["kind"] == "unreadable":
        for key, err in refusals:
            evidence.append(f"note: ({key}) refused: {err}")
    elif res["kind"] == "normal":
        for key, err in refusals:
            # A PDF/A file keeps its level: a stamp that would break it (transparency in
            # PDF/A-1, device colour its output intent does not cover) is refused, naming
            # the rule, and nothing is written.
            if PDFA_REFUSAL.search(err) and not os.path.exists(outs[key][2]):
                evidence.append(f"note: ({key}) refused to keep the PDF/A level: {err}")
                continue
            fail("stamp", f"({key}) refused a readable file: {err}")
    ok("stamp")
    # Outputs of a file whose input the readers cannot take as it is: only the checks that
    # need no comparison with the input's pages.
    compare_pages = res["kind"] == "normal"

    # qpdf --check: no errors, no more warnings than the input gets. An error the input's own
    # check reports (the same words, another file name and offsets) is the input's, carried
    # over unchanged; so is a stream qpdf cannot decode in the input either (a page the input
    # hides from qpdf may show it only in the output).
    broken_streams = {}

    def carried_over(line):
        refs = re.findall(r"object (\d+) (\d+)", line)
        for ref in refs:
            if ref not in broken_streams:
                rc, _, err, _ = run(["qpdf", f"--show-object={ref[0]},{ref[1]}",
                                     "--filtered-stream-data", pdf])
                broken_streams[ref] = rc != 0 and "error decoding stream data" in err
        return bool(refs) and all(broken_streams[ref] for ref in refs)

    def countable(warnings, decoding_is_carried):
        return [w for w in warnings if REPROCESS not in w
                and not (decoding_is_carried and carried_over(w))
                and not (not decoding_is_carried and "error decoding stream data" in w)]

    carried_keys = set()
    own = {normalise_qpdf(l, pdf) for l in qin["errors"]}
    in_warnings = countable(qin["warnings"], False)
    for key, path in written.items():
        q = qpdf_check(path, f"{key}.pdf")
        if q["rc"] is None:
            fail("qpdf", f"({key}) qpdf --check timed out")
            continue
        errors = [l for l in q["errors"] if l != "qpdf: errors detected"
                  and normalise_qpdf(l, f"{key}.pdf") not in own]
        carried = [l for l in errors if carried_over(l)]
        errors = [l for l in errors if l not in carried]
        out_warnings = countable(q["warnings"], True)
        if carried or any(carried_over(w) for w in q["warnings"] if "decoding" in w):
            carried_keys.add(key)
        if q["rc"] == 2 and not q["errors"]:
            errors = ["qpdf --check failed without a message"]
        if errors:
            fail("qpdf", f"({key}) qpdf --check exit {q['rc']}: " +
                 short(" | ".join(errors + q["warnings"][:5])))
        elif len(out_warnings) > len(in_warnings):
            fail("qpdf", f"({key}) {len(out_warnings)} warnings, the input has "
                 f"{len(in_warnings)}: " + short(" | ".join(out_warnings[:6])))
        elif q["rc"] == 2 or carried_keys:
            evidence.append(f"note: ({key}) qpdf --check reports only the input's own faults "
                            "(its errors, or streams it cannot decode in the input either): "
                            + short(" | ".join(q["errors"] or q["warnings"]), 200))
    ok("qpdf")

    # Page count of every output against the page tree.
    if expected is None or not compare_pages:
        checks["pages"] = "n/a"
    else:
        for key, path in written.items():
            got = qpdf_page_count(path)
            if got == expected:
                continue
            if got is not None and got == qpdf_in_pages:
                evidence.append(f"note: ({key}) qpdf counts {got} pages in the output and in the "
                                f"input alike (the page tree has {expected}): its reading of "
                                "the unchanged tree")
                continue
            fail("pages", f"({key}) qpdf counts {'?' if got is None else got} pages, the page "
                 f"tree has {expected}")
        ok("pages")

    # mutool renders every page of every output without an error the input does not have.
    base_errors, _ = mutool_errors(pdf)
    base_errors = set(base_errors or [])
    for key, path in written.items():
        errs, why = mutool_errors(path)
        if errs is None:
            fail("render", f"({key}) {why}")
            continue
        new = [e for e in errs if e not in base_errors]
        if new and key in carried_keys and all(DECODE_ERRORS.search(e) for e in new):
            evidence.append(f"note: ({key}) mutool: " + short(" | ".join(sorted(set(new))), 200)
                            + ": a stream of the input that qpdf cannot decode either")
        elif new:
            fail("render", f"({key}) mutool: " + short(" | ".join(sorted(set(new)))))
    # ... and the visible stamps show on the first page, where it has room for them. The
    # stamp is page content, so the page's own annotations may cover it: poppler draws the
    # page without them too, and the stamp must show in one of the two pictures.
    box = page_boxes(pdf).get(1)
    before = [first_page_picture(pdf, os.path.join(work, "vis-in"), way) for way in (0, 1)]
    for key, need in VISIBLE_ROOM.items():
        if key not in written or box is None or box[0] < need[0] or box[1] < need[1]:
            continue
        after = [first_page_picture(written[key], os.path.join(work, f"vis-{key}"), way)
                 for way in (0, 1)]
        if all(b is not None and b == a for b, a in zip(before, after)):
            fail("render", f"({key}) page 1: mutool, and poppler without annotations, draw it "
                 "exactly as the input's page: the stamp is not visible")
    ok("render")

    # pdftotext: the stamp text on every stamped page, each page's own text kept.
    if expected is None or not compare_pages:
        checks["text"] = "n/a"
    else:
        notes, readers = [], []
        if check_texts(pdf, written, expected, date_pages, fail, notes,
                       readers) == "n/a":
            checks["text"] = "n/a"
        evidence.extend("note: " + n for n in notes[:20])
        if readers and "text" not in checks:
            checks["text"] = "reader"
            evidence.extend("reader: " + n for n in readers[:20])
        ok("text")

    # Opacity 0 leaves every pixel of the first pages as it was.
    if "b" in written and compare_pages:
        ins, err_in = render_pages(pdf, os.path.join(work, "px-in"))
        outs_px, err_out = render_pages(written["b"], os.path.join(work, "px-b"))
        # poppler drawing the output must not complain of anything it accepts in the input
        # (an unknown font or XObject is a lost resource).
        new_msgs = poppler_messages(err_out, written["b"]) - poppler_messages(err_in, pdf)
        if ins is not None and outs_px is not None and new_msgs:
            fail("render", "(b) pdftoppm, first pages: " + short(" | ".join(sorted(new_msgs))))
        if ins is None or outs_px is None:
            fail("pixels", err_in or err_out)
        elif not ins:
            checks["pixels"] = "n/a"
            evidence.append(f"note: pdftoppm draws no page of the input ({short(err_in, 200)}) "
                            f"and {len(outs_px)} of the output: nothing to compare")
        elif len(ins) != len(outs_px):
            fail("pixels", f"pdftoppm rendered {len(ins)} pages of the input, "
                 f"{len(outs_px)} of the output")
        else:
            for i, (a, b) in enumerate(zip(ins, outs_px), 1):
                d = compare_ppm(a, b)
                if d and rerenders_match(pdf, written["b"], i, os.path.join(work, "px-again")):
                    evidence.append(f"note: (b) page {i}: pdftoppm drew it differently once "
                                    f"({d}), identically when run again")
                elif d:
                    fail("pixels", f"(b) page {i}: {d}")
        ok("pixels")
    else:
        checks["pixels"] = "n/a"

    if res["kind"] == "unreadable" and not any(v == "FAIL" for v in checks.values()):
        res["note"] = "qpdf cannot read it; we stamp it (bonus)"
    if res["kind"] == "recovered" and not any(v == "FAIL" for v in checks.values()):
        res["note"] = "no page for qpdf in the input; we find and stamp them (bonus)"
    return finish(res, t_start)


HYPHENS = {"-", "\u00ad", "\u2010"}


def check_texts(pdf, written, expected, date_pages, fail, notes, readers):
    base, base_err = page_texts(pdf)
    if base is None:
        notes.append(f"pdftotext fails on the input, no text to compare: {base_err}")
        return "n/a"
    boxes = page_boxes(pdf)
    stamp_bag = char_bag(TEXT)
    stamped_dates = {int(p) for p in date_pages.split(",")}

    def room(page, need):
        box = boxes.get(page)
        return box is None or (box[0] >= need[0] and box[1] >= need[1])

    for key in ("a", "b", "c", "d"):
        if key not in written:
            continue
        pages, why = page_texts(written[key])
        if pages is None:
            fail("text", f"({key}) pdftotext fails on the output: {why}")
            continue
        if len(pages) != len(base):
            fail("text", f"({key}) pdftotext finds {len(pages)} pages, {len(base)} in the input")
            continue
        dates = set()
        if key == "d":
            dates.add(time.strftime(DATE_FORMAT, time.localtime(DATE_MOMENT)))
        for i, (before, after) in enumerate(zip(base, pages), 1):
            want_base = char_bag(before)
            got = char_bag(after)
            clipped = None  # on a small page, any part of the stamp may be cut off
            if key in ("a", "b"):
                wants = [want_base + stamp_bag]
                if not room(i, TEXT_ROOM):
                    clipped = stamp_bag
            elif key == "d" and i in stamped_dates:
                wants = [want_base + char_bag(d) for d in sorted(dates)]
                if not room(i, DATE_ROOM):
                    clipped = sum((char_bag(d) for d in dates), collections.Counter())
            else:
                wants = [want_base]
            if any(got == w for w in wants):
                continue
            if clipped is not None and not (want_base - got) and not ((got - want_base) - clipped):
                continue
            # pdftotext joins a line ending in a hyphen with the next one when the stamp
            # changes how it groups the lines: a lost hyphen and nothing else is its doing.
            lost = wants[0] - got
            if not (got - wants[0]) and lost and set(lost) <= HYPHENS:
                notes.append(f"({key}) page {i}: pdftotext dropped {sum(lost.values())} "
                             "line-end hyphen(s)")
                continue
            diff = bag_diff(wants[0], got)
            # The page's own text intact, the whole stamp missing, after a content fault
            # that stops poppler: the stamp is there if the other reader extracts it.
            stamps = [w - want_base for w in wants]
            if (got == want_base and any(stamps) and POPPLER_ABORTS.search(base_err)):
                other = mutool_page_text(written[key], i)
                if other is not None and any(st and not (st - char_bag(other))
                                             for st in stamps):
                    readers.append(f"({key}) page {i}: pdftotext misses the stamp ({diff}); "
                                   "mutool extracts it; poppler stops at the input's own "
                                   f"content error: {POPPLER_ABORTS.search(base_err).group(0)}")
                    continue
            if key in ("a", "b"):
                what = "text differs from the input's text plus the stamp"
            elif key == "d" and i in stamped_dates:
                what = "text differs from the input's text plus the date"
            else:
                what = "text differs from the input's (no stamp here)"
            fail("text", f"({key}) page {i}: {what}: {diff}")


def finish(res, t_start):
    for c in CHECKS:
        res["checks"].setdefault(c, "n/a")
    res["time"] = round(time.monotonic() - t_start, 2)
    res["passed"] = not any(v == "FAIL" for v in res["checks"].values())
    path = os.path.join(env("CONF_WORK"), "results", res["file"] + ".json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(res, f, ensure_ascii=False, indent=1)
    line = f"{'PASS' if res['passed'] else 'FAIL'}  {res['file']}"
    if res.get("note"):
        line += f"  ({res['note']})"
    if not res["passed"]:
        failed = [c for c in CHECKS if res["checks"][c] == "FAIL"]
        first = next(e for e in res["evidence"] if e.split(":")[0] in CHECKS)
        line += f"  [{', '.join(failed)}] {first[:240]}"
    elif any(v == "reader" for v in res["checks"].values()):
        first = next(e for e in res["evidence"] if e.startswith("reader:"))
        line += f"  (a reader's fault, not ours: {first[8:][:200]})"
    line += f"  [{res['time']:.1f} s]"
    print(line, flush=True)
    return res


# ---------------------------------------------------------------------------------------------
# The report

TABLE_BEGIN = "<!-- conformance table: generated by scripts/conformance.sh -->"
TABLE_END = "<!-- end of conformance table -->"
SIDE_BEGIN = "<!-- side-by-side: generated by scripts/conformance.sh --side-by-side -->"
SIDE_END = "<!-- end of side-by-side -->"


def human_size(n):
    if n >= 1 << 20:
        return f"{n / (1 << 20):.1f} MiB"
    if n >= 1 << 10:
        return f"{n / (1 << 10):.0f} KiB"
    return f"{n} B"


def md_escape(text):
    text = " / ".join(l.strip() for l in text.splitlines() if l.strip())
    return text.replace("|", "\\|").replace("*", "\\*").replace("_", "\\_")


def replace_section(doc_path, begin, end, body, title):
    text = open(doc_path, encoding="utf-8").read() if os.path.exists(doc_path) else (
        "# Conformance on real-world PDF files\n\n")
    block = f"{begin}\n{body.rstrip()}\n{end}"
    if begin in text and end in text:
        head, rest = text.split(begin, 1)
        _, tail = rest.split(end, 1)
        text = head + block + tail
    else:
        text = text.rstrip() + f"\n\n## {title}\n\n{block}\n"
    with open(doc_path, "w", encoding="utf-8") as f:
        f.write(text)


def report():
    folder = os.path.join(env("CONF_WORK"), "results")
    results = []
    for n in sorted(os.listdir(folder)):
        with open(os.path.join(folder, n), encoding="utf-8") as f:
            results.append(json.load(f))
    passed = sum(1 for r in results if r["passed"])
    failed = len(results) - passed
    wall = float(env("CONF_WALL", "0") or 0)

    # Evidence of every failure.
    lines = []
    for r in results:
        if r["passed"]:
            continue
        lines.append(f"{r['file']}  ({human_size(r['size'])}, {r['pages']} pages, "
                     f"{', '.join(r['features']) or 'no listed features'})")
        for e in r["evidence"]:
            lines.append("    " + e)
        lines.append("")
    fpath = env("CONF_FAILURES")
    if fpath:
        with open(fpath, "w", encoding="utf-8") as f:
            f.write(f"# conformance failures: {failed} of {len(results)} files\n\n")
            f.write("\n".join(lines) + "\n")

    # The table.
    kinds = collections.Counter(r["kind"] for r in results)
    bonus = sum(1 for r in results if r["kind"] == "unreadable" and r["passed"]
                and r["checks"]["stamp"] == "ok")
    recovered = sum(1 for r in results if r["kind"] == "recovered" and r["passed"])
    body = []
    body.append(f"{len(results)} files: **{passed} passed, {failed} failed**. "
                f"Of them {kinds['encrypted']} are encrypted and "
                f"{kinds['no-pages'] + kinds['recovered']} have no pages for qpdf (both must "
                f"be refused with a message, unless we find pages every reader then sees: "
                f"{recovered} such), and {kinds['unreadable']} are "
                f"files qpdf cannot read ({bonus} of them stamped and checked anyway)."
                + (f" The run took {wall:.0f} s" if wall else "")
                + (f" (library at {env('CONF_REVISION')})." if env("CONF_REVISION") else
                   "." if wall else ""))
    body.append("")
    body.append("Cells: `ok` passed, `FAIL` failed, `n/a` not applicable, `refused` refused "
                "with a message as it must be, `reader` failed through a reader's fault (see "
                "below). Columns: `stamp` all five stamps answered (or a file that must be refused was "
                "refused with a message); `qpdf` `qpdf --check` finds no error and no more "
                "warnings than in the input; `text` `pdftotext` finds the stamp text on every "
                "stamped page and each page's own text, compared as a multiset of characters; "
                "`render` `mutool` draws every page without an error the input does not "
                "have (nor `pdftoppm` a complaint), and the visible stamps (a), (c), (e) "
                "change the first page's picture; `pixels` the opacity-0 stamp leaves the first five pages pixel-identical "
                "at 50 dpi; `pages` the output's page count equals the page tree's. "
                "`time` is the whole file: five stamps and every check.")
    body.append("")
    feat_short = dict(FEATURE_NAMES)
    body.append("| file | size | pages | features | stamp | qpdf | text | render | pixels "
                "| pages | time | result |")
    body.append("| --- | ---: | ---: | --- | --- | --- | --- | --- | --- | --- | ---: | --- |")
    for r in results:
        feats = ", ".join(feat_short[f] for f in r["features"])
        if r["kind"] == "encrypted":
            feats = ", ".join(x for x in ["encrypted", feats] if x)
        if r["kind"] == "unreadable":
            feats = ", ".join(x for x in ["qpdf cannot read", feats] if x)
        pages = "?" if r["pages"] is None else str(r["pages"])
        cells = [r["checks"][c] for c in CHECKS]
        if r["passed"]:
            result = "pass"
            if r["kind"] in ("unreadable", "recovered") and r["checks"]["stamp"] == "ok":
                result = "pass (bonus)"
            elif r["checks"]["stamp"] == "refused":
                result = "pass (refused)"
            if "reader" in cells:
                result = "pass (reader fault)"
        else:
            result = "**fail**"
        body.append(f"| {r['file']} | {human_size(r['size'])} | {pages} | {feats} | "
                    + " | ".join(cells) + f" | {r['time']:.1f} s | {result} |")
    failing = [r for r in results if not r["passed"]]
    if failing:
        body.append("")
        body.append("Failures, with the first piece of evidence of each failed check "
                    "(stamps: (a) text at opacity 0.5, (b) at opacity 0, (c) picture, "
                    "(d) date and time on the first and last page, (e) text turned 30 degrees):")
        body.append("")
        for r in failing:
            body.append(f"- **{r['file']}**")
            for c in CHECKS:
                if r["checks"][c] != "FAIL":
                    continue
                first = next((e for e in r["evidence"] if e.startswith(c + ":")), c + ": ?")
                body.append(f"  - {md_escape(short(first, 300))}")
    blamed = [(r["file"], e[8:]) for r in results for e in r["evidence"]
              if e.startswith("reader:") and r["passed"]]
    if blamed:
        body.append("")
        body.append("Checks marked `reader`: the reader, not the output, is at fault, by the "
                    "evidence given:")
        body.append("")
        for name, n in blamed:
            body.append(f"- {name}: {md_escape(short(n, 300))}")
    notes = [(r["file"], e[6:]) for r in results for e in r["evidence"]
             if e.startswith("note:") and r["passed"] and r["checks"]["stamp"] == "ok"]
    if notes:
        body.append("")
        body.append("Passed with a note (a reader's own reading, not a fault of the output):")
        body.append("")
        seen = set()
        for name, n in notes:
            key = (name, re.sub(r"^\(\w\) |page \d+", "", n)[:40])
            if key in seen:
                continue
            seen.add(key)
            body.append(f"- {name}: {md_escape(short(n, 200))}")
    doc = env("CONF_DOC")
    if doc:
        replace_section(doc, TABLE_BEGIN, TABLE_END, "\n".join(body), "Results")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


# ---------------------------------------------------------------------------------------------
# Side by side with qpdf --overlay


def blank_pdf(path, box):
    """A one-page PDF with an empty page of the given box, written by hand."""
    x1, y1, x2, y2 = box
    objs = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        f"<< /Type /Page /Parent 2 0 R /MediaBox [{x1:g} {y1:g} {x2:g} {y2:g}] "
        "/Resources << >> /Contents 4 0 R >>",
        "<< /Length 0 >>\nstream\n\nendstream",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n{o}\nendobj\n".encode()
    xref = len(out)
    out += f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n".encode()
    for off in offsets:
        out += f"{off:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objs) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    with open(path, "wb") as f:
        f.write(out)


def first_box(pdf):
    rc, out, _, _ = run(["pdfinfo", "-box", "-f", "1", "-l", "1", pdf])
    text = out.decode("latin-1")
    for key in ("CropBox", "MediaBox"):
        m = re.search(key + r":\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)", text)
        if m:
            return tuple(float(v) for v in m.groups())
    return (0, 0, 612, 792)


def object_count(path):
    rc, out, _, _ = run(["qpdf", "--show-xref", path])
    return len(out.splitlines()) if rc in (0, 3) else "?"


def side_by_side(pdfs):
    tool = env("ORVIK_STAMP")
    work = os.path.join(env("CONF_WORK"), "side")
    img = env("CONF_IMG")
    os.makedirs(work, exist_ok=True)
    os.makedirs(img, exist_ok=True)
    args = ["--at", "36,100", "--size", "28", "--color", "200,30,30", "--opacity", "0.6"]
    stamp_text = "STAMP\nsecond line"
    rows = []
    pics = []
    for pdf in pdfs:
        name = os.path.splitext(os.path.basename(pdf))[0]
        ours = os.path.join(work, name + "-orvik.pdf")
        rc, err, t_ours = stamp(tool, ["text", pdf, ours, stamp_text] + args)
        if rc != 0:
            rows.append(f"| {name}.pdf | {human_size(os.path.getsize(pdf))} | orvik-stamp "
                        f"failed: {err} | | | |")
            continue
        # The same stamp on an empty page of the first page's box, laid over every page.
        blank = os.path.join(work, name + "-blank.pdf")
        stamp_page = os.path.join(work, name + "-stamp.pdf")
        blank_pdf(blank, first_box(pdf))
        stamp(tool, ["text", blank, stamp_page, stamp_text] + args)
        peer = os.path.join(work, name + "-overlay.pdf")
        rc, _, err, t_peer = run(["qpdf", pdf, "--overlay", stamp_page, "--repeat=1", "--",
                                  peer])
        if rc not in (0, 3):
            rows.append(f"| {name}.pdf | {human_size(os.path.getsize(pdf))} | | qpdf failed: "
                        f"{short(err, 200)} | | |")
            continue
        for tag, path in (("input", pdf), ("orvik", ours), ("overlay", peer)):
            prefix = os.path.join(img, f"{name}-{tag}")
            run(["pdftoppm", "-r", "40", "-f", "1", "-l", "1", "-singlefile", "-png", path,
                 prefix])
        rows.append(f"| {name}.pdf | {qpdf_page_count(pdf)} | "
                    f"{human_size(os.path.getsize(pdf))}, {object_count(pdf)} | "
                    f"{human_size(os.path.getsize(ours))}, {object_count(ours)}, {t_ours:.2f} s | "
                    f"{human_size(os.path.getsize(peer))}, {object_count(peer)}, "
                    f"{t_peer:.2f} s |")
        pics.append(f"**{name}.pdf**: input, orvik-stamp, qpdf --overlay\n\n"
                    f"![{name} input](img/{name}-input.png) "
                    f"![{name} stamped by orvik-stamp](img/{name}-orvik.png) "
                    f"![{name} overlaid by qpdf](img/{name}-overlay.png)\n")
    body = ["The same two-line text (28 pt, red, opacity 0.6, 36 pt right of and 100 pt above "
            "the lower-left corner of the page box) put on every page by `orvik-stamp text` "
            "and by `qpdf --overlay` of a one-page PDF holding that stamp on an empty page "
            "of the first page's size (the stamp page itself made with orvik-stamp). Time is "
            "one run of each command; objects are the entries of the output's cross-reference "
            "table as qpdf lists them.", "",
            "| file | pages | input: size, objects | orvik-stamp: size, objects, time "
            "| qpdf --overlay: size, objects, time |", "| --- | ---: | ---: | ---: | ---: |"]
    body += rows
    body.append("")
    body += pics
    doc = env("CONF_DOC")
    replace_section(doc, SIDE_BEGIN, SIDE_END, "\n".join(body), "Side by side with qpdf --overlay")
    print("\n".join(rows))
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "file":
        try:
            check_file(argv[2])
        except Exception as e:  # a checker fault must show up as a failed file, not vanish
            res = {"file": os.path.basename(argv[2]), "size": os.path.getsize(argv[2]),
                   "pages": None, "features": [], "kind": "normal",
                   "checks": {"stamp": "FAIL"}, "evidence": [f"checker error: {e!r}"]}
            finish(res, time.monotonic())
        return 0
    if len(argv) == 2 and argv[1] == "report":
        return report()
    if len(argv) >= 3 and argv[1] == "side-by-side":
        return side_by_side(argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
