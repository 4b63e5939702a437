#!/usr/bin/env python3
"""make_sample.py: writes examples/sample.pdf, a small three-page document with text on each
page, compressed content streams and a classic cross-reference table."""
import sys
import zlib
from typing import List

LINES = [
    ["Quarterly report", "Revenue grew in every region this quarter.",
     "The board meets on the first Monday of next month."],
    ["Appendix A", "Figures are rounded to the nearest thousand.",
     "Totals may not add up because of rounding."],
    ["Appendix B", "Contacts and addresses are listed overleaf.", "End of document."],
]


def content(page_no: int, lines: List[str]) -> bytes:
    ops = ["BT", "/F1 24 Tf", "72 740 Td", f"({lines[0]}) Tj", "/F1 12 Tf"]
    for text in lines[1:]:
        ops += ["0 -30 Td", f"({text}) Tj"]
    ops += ["ET", "0.2 0.4 0.8 RG", "2 w", "72 700 m 540 700 l S",
            "BT", "/F1 10 Tf", "290 40 Td", f"(Page {page_no}) Tj", "ET"]
    return ("\n".join(ops) + "\n").encode("latin-1")


def build() -> bytes:
    objects = {}
    kids = []
    next_num = 4
    for i, lines in enumerate(LINES):
        page, cont = next_num, next_num + 1
        next_num += 2
        kids.append(page)
        data = zlib.compress(content(i + 1, lines))
        objects[cont] = (b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data +
                         b"\nendstream")
        objects[page] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                         b"/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % cont)
    objects[1] = b"<< /Type /Catalog /Pages 2 0 R >>"
    objects[2] = (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) +
                  b"] /Count %d >>" % len(kids))
    objects[3] = b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>"
    info = next_num
    objects[info] = b"<< /Title (orvik sample) /Producer (make_sample.py) >>"

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for num in sorted(objects):
        offsets[num] = len(out)
        out += b"%d 0 obj\n" % num + objects[num] + b"\nendobj\n"
    xref = len(out)
    size = max(objects) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for num in range(1, size):
        out += b"%010d 00000 n \n" % offsets[num]
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        size, info, xref)
    return bytes(out)


if __name__ == "__main__":
    path = sys.argv[1] if len(sys.argv) > 1 else "examples/sample.pdf"
    with open(path, "wb") as f:
        f.write(build())
