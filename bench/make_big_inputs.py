#!/usr/bin/env python3
"""Writes the size and scale benchmark inputs into a directory (standard library only).

  make_big_inputs.py DIR pictures GB   pictures-<GB>gb.pdf: pages of large JPEG images (the
                                       big-*.jpg of DIR, from `stamp_bench pictures DIR`), one
                                       per page, to about GB gigabytes (a number, 0.5 or 4)
  make_big_inputs.py DIR text PAGES    text-<PAGES>.pdf: the text document of make_inputs.py
                                       (one ~2 KB Flate content stream per page) with PAGES pages

The picture document is written as it is made, a page at a time, so a 4 GB file needs no more
memory than one picture. Inputs go to a temporary folder and are never committed.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_inputs  # noqa: E402


def pictures_document(path, jpegs, target):
    """Pages of one full-page JPEG each; the objects are numbered page by page."""
    pages = []
    offsets = {}
    with open(path, "wb") as f:
        at = 0

        def put(num, body):
            nonlocal at
            offsets[num] = at
            chunk = b"%d 0 obj\n" % num
            f.write(chunk)
            f.write(body)
            f.write(b"\nendobj\n")
            at += len(chunk) + len(body) + 8

        head = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
        f.write(head)
        at = len(head)
        # 1: catalogue, 2: page tree; then image, content and page of each page in turn.
        num = 3
        total = 0
        k = 0
        ops = b"q 612 0 0 408 0 192 cm /Im1 Do Q\n"
        while total < target:
            jdata = jpegs[k % len(jpegs)]
            jw, jh, comps = make_inputs.jpeg_size(jdata)
            put(num, b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
                     b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n"
                % (jw, jh, b"/DeviceRGB" if comps == 3 else b"/DeviceGray", len(jdata)) +
                jdata + b"\nendstream")
            put(num + 1, b"<< /Length %d >>\nstream\n" % len(ops) + ops + b"\nendstream")
            put(num + 2, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources "
                         b"<< /XObject << /Im1 %d 0 R >> >> /Contents %d 0 R >>"
                % (num, num + 1))
            pages.append(num + 2)
            num += 3
            total += len(jdata)
            k += 1
        put(1, b"<< /Type /Catalog /Pages 2 0 R >>")
        put(2, b"<< /Type /Pages /Count %d /Kids [%s] >>"
            % (len(pages), b" ".join(b"%d 0 R" % p for p in pages)))
        xref = at
        f.write(b"xref\n0 %d\n0000000000 65535 f \n" % num)
        for n in range(1, num):
            f.write(b"%010d 00000 n \n" % offsets[n])
        f.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (num, xref))


def main():
    if len(sys.argv) != 4 or sys.argv[2] not in ("pictures", "text"):
        sys.exit(__doc__)
    out, kind, amount = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out, exist_ok=True)
    if kind == "text":
        pages = int(amount)
        w, root = make_inputs.text_document(pages)
        w.write_classic(os.path.join(out, "text-%d.pdf" % pages), root)
        return
    jpegs = []
    for name in sorted(os.listdir(out)):
        if name.startswith("big-") and name.endswith(".jpg"):
            with open(os.path.join(out, name), "rb") as f:
                jpegs.append(f.read())
    if not jpegs:
        sys.exit("make_big_inputs.py: no big-*.jpg in %s (run stamp_bench pictures %s)" % (out, out))
    pictures_document(os.path.join(out, "pictures-%sgb.pdf" % amount), jpegs,
                      float(amount) * (1 << 30))


if __name__ == "__main__":
    main()
