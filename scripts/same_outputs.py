#!/usr/bin/env python3
"""same_outputs.py: whether two builds of orvik-stamp write the same bytes.

    same_outputs.py OLD_TOOL NEW_TOOL [--corpus DIR] [--fuzz DIR ...] [--only SUBSTRING]
                    [--new-args "ARG ..."]

Runs a fixed set of commands over every PDF of the corpus folder and every kept fuzz input with
both tools, and compares the outputs byte for byte, and the exit status and message of a
refused file. The trailer's /ID strings are set to zeros before the comparison (the second is
new for every output); an output encrypted with AES holds a fresh initialization vector in
every string and stream, so those outputs are compared through `qpdf --decrypt` instead.
--new-args are given to the new tool alone (e.g. "--threads 4", whose output must not change).
Prints one line per difference and a count per command; exits 1 when anything differs.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from content_digests import COMMANDS as DIGEST_COMMANDS  # noqa: E402
ROOT = os.path.dirname(HERE)
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # fonts-dejavu-core
PIN = ["--time", "2026-12-25T12:00:00Z"]

# name -> the command, then the arguments after IN OUT; PICTURE and STAMP are replaced by files
# the script writes. The commands of content_digests.py, then more.
COMMANDS = dict(DIGEST_COMMANDS)
COMMANDS.update({
    "p": ["pdf", "STAMP", "--scale", "0.3"],
    "n": ["text", "Appended", "--incremental"],
    "f": ["text", "Ünïcode façade", "--font", "FONT"],
    "v": ["text", "Seite {page} von {pages} – Ünï", "--font", "FONT", "--placeholders",
          "--tile", "--link", "https://example.com/{page}"],
    "m": ["pdf", "STAMP", "--multistamp", "--opacity", "0.5", "--under"],
    "r": ["text", "Re", "--rewrite", "--box", "--annotation", "stamp"],
})

ID_RE = re.compile(rb"(/ID\s*\[\s*)(<[0-9A-Fa-f]*>|\((?:\\.|[^\\)])*\))(\s*<)([0-9A-Fa-f]*)(>)")


def without_id(data):
    """The output with its /ID strings zeroed: the second is new for every output, and both
    are when the input has none."""
    def zero(m):
        first = m.group(2)
        if first.startswith(b"<"):
            first = b"<" + b"0" * (len(first) - 2) + b">"
        return m.group(1) + first + m.group(3) + b"0" * len(m.group(4)) + m.group(5)
    return ID_RE.sub(zero, data)


def picture(path):
    import struct, zlib
    rows = b""
    for y in range(2):
        rows += b"\0" + b"".join(bytes([x * 80, y * 120, 90, 200]) for x in range(3))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def run(tool, args, out, env):
    p = subprocess.run([tool] + args, capture_output=True, env=env, timeout=300)
    data = b""
    if p.returncode == 0 and os.path.exists(out):
        with open(out, "rb") as f:
            data = f.read()
        os.unlink(out)
    return p.returncode, p.stderr, data


def decrypted(data, work, password):
    src = os.path.join(work, "aes.pdf")
    dst = os.path.join(work, "plain.pdf")
    with open(src, "wb") as f:
        f.write(data)
    subprocess.run(["qpdf", "--password=" + password, "--decrypt", "--static-id", src, dst],
                   capture_output=True)
    if not os.path.exists(dst):
        return None
    with open(dst, "rb") as f:
        return f.read()


def compare(job):
    old, new, pdf, name, args, extra, new_args = job
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, TZ="UTC", LC_ALL="C")
        results = []
        for tool, more in ((old, []), (new, new_args)):
            out = os.path.join(work, "out.pdf")
            results.append(run(tool, [args[0], pdf, out] + args[1:] + extra + more, out, env))
        (rc0, e0, d0), (rc1, e1, d1) = results
        if rc0 != rc1 or e0 != e1:
            return name, pdf, f"status {rc0} vs {rc1}: {e0[:200]!r} vs {e1[:200]!r}"
        if rc0 != 0:
            return name, pdf, "refused"
        if d0 == d1 or without_id(d0) == without_id(d1):
            return name, pdf, None
        if b"/AESV" in d0 and b"/AESV" in d1:
            pw = extra[extra.index("--password") + 1] if "--password" in extra else ""
            p0, p1 = decrypted(d0, work, pw), decrypted(d1, work, pw)
            if p0 is not None and p0 == p1:
                return name, pdf, "aes"
        return name, pdf, f"bytes differ ({len(d0)} vs {len(d1)})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus", "pdf"))
    ap.add_argument("--fuzz", nargs="*", default=[
        os.path.join(ROOT, "tests", "data", "fuzz", "fuzz_stamp")])
    ap.add_argument("--only", default="")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--new-args", default="")
    a = ap.parse_args()
    inputs = [os.path.join(a.corpus, f) for f in sorted(os.listdir(a.corpus))
              if f.endswith(".pdf")]
    for d in a.fuzz:
        if os.path.isdir(d):
            inputs += [os.path.join(d, f) for f in sorted(os.listdir(d))
                       if not f.endswith((".txt", ".md"))]
    inputs = [p for p in inputs if a.only in p]
    with tempfile.TemporaryDirectory() as keep:
        pic = os.path.join(keep, "p.png")
        picture(pic)
        stamp = os.path.join(a.corpus, "plain-002.pdf")
        jobs = []
        for pdf in inputs:
            for name, args in COMMANDS.items():
                args = [{"PICTURE": pic, "STAMP": stamp, "FONT": FONT}.get(x, x) for x in args]
                jobs.append((a.old, a.new, pdf, name, args, PIN, a.new_args.split()))
            if "user-password-003" in pdf:
                jobs.append((a.old, a.new, pdf, "w", ["text", "Pw"], PIN + ["--password", "Hello"],
                             a.new_args.split()))
        counts = {}
        bad = 0
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
            for name, pdf, why in ex.map(compare, jobs):
                c = counts.setdefault(name, [0, 0, 0, 0])
                if why is None:
                    c[0] += 1
                elif why == "aes":
                    c[1] += 1
                elif why == "refused":
                    c[3] += 1
                else:
                    c[2] += 1
                    bad += 1
                    print(f"DIFF {name} {os.path.relpath(pdf, ROOT)}: {why}")
    for name, (same, aes, diff, refused) in counts.items():
        print(f"{name}: {same} identical, {aes} identical after AES decryption, "
              f"{refused} refused alike, {diff} differ")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
