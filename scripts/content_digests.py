#!/usr/bin/env python3
"""content_digests.py: what every stamped page of the corpus draws, as digests.

    content_digests.py TOOL CORPUS_PDF_DIR [--check FIXTURE]

Stamps every PDF of the folder with a fixed set of orvik-stamp commands and prints, for every
page of every output, one line "FILE COMMAND PAGE SHA256" with the digest of the page's decoded
content (its streams inflated by zlib and joined with LF, as a reader draws them). Every
FlateDecode page stream must inflate with zlib to its end, its Adler-32 checked, or the run
fails. With --check, the lines are compared with the fixture instead of printed: every line of
the fixture must come out the same (outputs that the fixture does not list are only checked
with zlib). The fixture records the drawing of a build that was checked by other means (first
the build before the page stream took over stored deflate blocks); a change that means to
alter what pages draw makes it anew:

    scripts/content_digests.py OLD/orvik-stamp ../shared/corpus/pdf > FIXTURE

The picture stamp uses a 3 x 2 RGBA picture that the script writes itself.
"""
import base64
import concurrent.futures
import hashlib
import struct
import json
import os
import subprocess
import sys
import tempfile
import zlib

# name -> arguments after IN OUT; PICTURE is replaced by the picture's path.
COMMANDS = {
    "t": ["text", "CONFIDENTIAL"],
    "u": ["text", "Under\nit", "--under", "--opacity", "0.5", "--at", "30,40", "--rotate", "30"],
    "a": ["text", "Page {page} of {pages}", "--placeholders", "--anchor", "top-right",
          "--margin", "5%", "--upright", "--opacity", "0.5", "--color", "200,0,0",
          "--align", "right"],
    "d": ["datetime", "--format", "%Y-%m-%d", "--time", "2026-12-25T12:00:00Z"],
    "i": ["image", "PICTURE", "--scale", "0.5", "--pages", "1"],
    "s": ["text", "Shared", "--shared"],
}


class Bad(Exception):
    pass


def strict_inflate(data, where):
    d = zlib.decompressobj()
    try:
        out = d.decompress(data) + d.flush()
    except zlib.error as e:
        raise Bad(f"{where}: zlib: {e}")
    if not d.eof:
        raise Bad(f"{where}: zlib: stream does not end")
    if d.unused_data.strip(b"\r\n \t\0"):
        raise Bad(f"{where}: zlib: {len(d.unused_data)} bytes after the stream")
    return out


def page_contents(pdf, where):
    """Decoded content of every page, in page order."""
    raw = subprocess.run(["qpdf", "--json=2", "--json-stream-data=inline", "--decode-level=none",
                          pdf], capture_output=True)
    if raw.returncode not in (0, 3):
        return []  # a page tree qpdf does not walk (a loop kept from the input): no pages
    doc = json.loads(raw.stdout)
    objs = doc["qpdf"][1]
    pages = []
    for n, page in enumerate(doc["pages"], 1):
        parts = []
        for ref in page["contents"]:
            key = "obj:" + ref
            stream = objs.get(key, {}).get("stream")
            if stream is None:
                continue
            data = base64.b64decode(stream.get("data", ""))
            filt = stream["dict"].get("/Filter")
            if filt == "/FlateDecode" and "/DecodeParms" not in stream["dict"]:
                data = strict_inflate(data, f"{where} page {n} {ref}")
            elif filt is not None:
                # Streams kept as stored: let qpdf decode them.
                dec = subprocess.run(["qpdf", "--show-object=" + ref.split()[0],
                                      "--filtered-stream-data", pdf], capture_output=True)
                data = dec.stdout
            parts.append(data)
        pages.append(b"\n".join(parts))
    return pages


def write_picture(path):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(range(r * 40, r * 40 + 12)) for r in range(2))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def stamp_one(tool, pdf, cmd, picture, tmp):
    name = os.path.basename(pdf)
    out = os.path.join(tmp, f"{name}.{cmd}.pdf")
    args = COMMANDS[cmd]
    argv = [tool, args[0], pdf, out] + [picture if a == "PICTURE" else a for a in args[1:]]
    env = dict(os.environ, TZ="UTC")
    r = subprocess.run(argv, capture_output=True, env=env)
    lines = []
    if r.returncode == 0 and os.path.exists(out):
        for n, content in enumerate(page_contents(out, f"{name} {cmd}"), 1):
            lines.append(f"{name} {cmd} {n} {hashlib.sha256(content).hexdigest()}")
        os.remove(out)
    return lines


def main():
    if len(sys.argv) not in (3, 5):
        sys.exit(__doc__)
    tool, folder = sys.argv[1:3]
    fixture = sys.argv[4] if len(sys.argv) == 5 else None
    pdfs = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".pdf"))
    lines, errors = [], []
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(4) as pool:
        picture = os.path.join(tmp, "picture.png")
        write_picture(picture)
        jobs = [pool.submit(stamp_one, tool, p, c, picture, tmp) for p in pdfs for c in COMMANDS]
        for j in jobs:
            try:
                lines.extend(j.result())
            except Bad as e:
                errors.append(str(e))
    if fixture is None:
        print("\n".join(lines))
    else:
        got = {tuple(l.split()[:3]): l.split()[3] for l in lines}
        with open(fixture) as f:
            for l in f:
                if not l.strip():
                    continue
                file, cmd, page, digest = l.split()
                now = got.get((file, cmd, page))
                if now != digest:
                    errors.append(f"{file} {cmd} page {page}: drawing differs "
                                  f"({'no page' if now is None else now[:12]} vs {digest[:12]})")
    for e in errors:
        print(e, file=sys.stderr)
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
