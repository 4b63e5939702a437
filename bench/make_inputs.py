#!/usr/bin/env python3
"""Writes the benchmark inputs into a directory (standard library only).

  text-300.pdf, text-3000.pdf   text documents, one ~2 KB Flate content stream per page,
                                classic cross-reference table
  text-3000-objstm.pdf          the 3000-page document with its dictionaries in object streams
                                and a cross-reference stream
  images-50mb.pdf               a ~50 MB document of large JPEG and Flate images
  stamp.pdf                     one page with the benchmark's text stamp, for the overlay peers
  letterhead.pdf                a one-page vector letterhead (paths, a curved logo, text), the
                                stamp of the pdf-page benchmark
  picture.png                   640 x 480 RGBA (with alpha), written here when missing

The JPEGs of the image document (big-*.jpg) and picture.jpg come from `stamp_bench pictures DIR`,
which uses our own encoder; run it first.
"""
import os
import random
import struct
import sys
import zlib

WORDS = ("invoice amount total payment due date customer account number balance order "
         "shipping item quantity price tax discount reference contract page section clause "
         "party agreement exhibit court filed statement record service period").split()


class Writer:
    """Collects numbered objects and writes a classic or object-stream PDF."""

    def __init__(self):
        self.objs = {}  # num -> bytes (body without "N 0 obj")
        self.streams = set()
        self.next_num = 1

    def reserve(self):
        n = self.next_num
        self.next_num += 1
        return n

    def put(self, num, body, stream=False):
        self.objs[num] = body
        if stream:
            self.streams.add(num)

    def add(self, body, stream=False):
        n = self.reserve()
        self.put(n, body, stream)
        return n

    def write_classic(self, path, root):
        out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
        offsets = {}
        for n in sorted(self.objs):
            offsets[n] = len(out)
            out += b"%d 0 obj\n" % n + self.objs[n] + b"\nendobj\n"
        size = self.next_num
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % size
        for n in range(1, size):
            out += (b"%010d 00000 n \n" % offsets[n]) if n in offsets else b"0000000000 65535 f \n"
        out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, root, xref)
        with open(path, "wb") as f:
            f.write(out)

    def write_objstm(self, path, root, per_stream=100):
        """Non-stream objects go into object streams; a cross-reference stream indexes all."""
        out = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
        entries = {}  # num -> (type, a, b)
        plain = [n for n in sorted(self.objs) if n not in self.streams]
        for n in sorted(self.streams):
            entries[n] = (1, len(out), 0)
            out += b"%d 0 obj\n" % n + self.objs[n] + b"\nendobj\n"
        num = self.next_num
        for k in range(0, len(plain), per_stream):
            group = plain[k:k + per_stream]
            head, body = bytearray(), bytearray()
            for i, n in enumerate(group):
                head += b"%d %d " % (n, len(body))
                body += self.objs[n] + b"\n"
                entries[n] = (2, num, i)
            data = zlib.compress(bytes(head) + bytes(body), 6)
            entries[num] = (1, len(out), 0)
            out += (b"%d 0 obj\n<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>\n"
                    b"stream\n" % (num, len(group), len(head), len(data)) + data +
                    b"\nendstream\nendobj\n")
            num += 1
        xref_num = num
        entries[xref_num] = (1, len(out), 0)
        size = xref_num + 1
        rows = bytearray(b"\x00\x00\x00\x00\x00\xff\xff")
        for n in range(1, size):
            t, a, b = entries.get(n, (0, 0, 0xFFFF))
            rows += struct.pack(">BIH", t, a, b)
        data = zlib.compress(bytes(rows), 6)
        xref_at = len(out)
        out += (b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root %d 0 R /Filter /FlateDecode "
                b"/Length %d >>\nstream\n" % (xref_num, size, root, len(data)) + data +
                b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % xref_at)
        with open(path, "wb") as f:
            f.write(out)


def page_text(rng):
    """Plain page operators that deflate to about 2 KB."""
    lines = [b"BT /F1 10 Tf 12 TL 72 760 Td"]
    for _ in range(88):
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(8, 12)))
        if rng.random() < 0.5:
            words += " %d.%02d" % (rng.randint(1, 99999), rng.randint(0, 99))
        lines.append(b"(" + words.encode() + b") Tj T*")
    lines.append(b"ET")
    return b"\n".join(lines) + b"\n"


def text_document(pages, seed=1, streams=None):
    """The document, and with `streams` a file that gets each page's operators as one record
    (a 32-bit little-endian length, then the bytes) for flate_bench."""
    w = Writer()
    catalog, tree, font = w.reserve(), w.reserve(), w.reserve()
    w.put(font, b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>")
    rng = random.Random(seed)
    kids = []
    for _ in range(pages):
        ops = page_text(rng)
        if streams:
            streams.write(struct.pack("<I", len(ops)) + ops)
        data = zlib.compress(ops, 6)
        content = w.add(b"<< /Filter /FlateDecode /Length %d >>\nstream\n" % len(data) + data +
                        b"\nendstream", stream=True)
        kids.append(w.add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
                          b"/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R >>"
                          % (tree, font, content)))
    w.put(tree, b"<< /Type /Pages /Count %d /Kids [%s] >>"
          % (pages, b" ".join(b"%d 0 R" % k for k in kids)))
    w.put(catalog, b"<< /Type /Catalog /Pages %d 0 R >>" % tree)
    return w, catalog


def jpeg_size(data):
    """Width, height and components from a JPEG's SOF segment."""
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            raise ValueError("bad JPEG")
        marker, seg = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, wd = struct.unpack(">HH", data[i + 5:i + 9])
            return wd, h, data[i + 9]
        i += 2 + seg
    raise ValueError("no SOF in JPEG")


def image_document(path, jpegs, target=50 * 1024 * 1024):
    w = Writer()
    catalog, tree = w.reserve(), w.reserve()
    rng = random.Random(7)
    kids = []
    total = 0
    k = 0
    while total < target:
        jdata = jpegs[k % len(jpegs)]
        jw, jh, comps = jpeg_size(jdata)
        jpg = w.add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
                    b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n"
                    % (jw, jh, b"/DeviceRGB" if comps == 3 else b"/DeviceGray", len(jdata)) +
                    jdata + b"\nendstream", stream=True)
        # A noisy photograph-like Flate image: smooth gradient plus noise, poorly compressible.
        fw, fh = 1600, 1200
        row_noise = rng.randbytes(fw * 3)
        rows = bytearray()
        for y in range(fh):
            rows += b"\x00" + bytes((row_noise[(i + y * 7) % len(row_noise)] ^ (y & 0xFF)) & 0xFF
                                    for i in range(fw * 3)) if y % 8 == 0 else b"\x00" + rows[-fw * 3:]
        fdata = zlib.compress(bytes(rows), 6)
        flt = w.add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                    b"/BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor 15 "
                    b"/Colors 3 /Columns %d >> /Length %d >>\nstream\n" % (fw, fh, fw, len(fdata)) +
                    fdata + b"\nendstream", stream=True)
        ops = zlib.compress(b"q 540 0 0 360 36 400 cm /Im1 Do Q\nq 540 0 0 360 36 20 cm /Im2 Do Q\n")
        content = w.add(b"<< /Filter /FlateDecode /Length %d >>\nstream\n" % len(ops) + ops +
                        b"\nendstream", stream=True)
        kids.append(w.add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources "
                          b"<< /XObject << /Im1 %d 0 R /Im2 %d 0 R >> >> /Contents %d 0 R >>"
                          % (tree, jpg, flt, content)))
        total += len(jdata) + len(fdata)
        k += 1
    w.put(tree, b"<< /Type /Pages /Count %d /Kids [%s] >>"
          % (len(kids), b" ".join(b"%d 0 R" % k for k in kids)))
    w.put(catalog, b"<< /Type /Catalog /Pages %d 0 R >>" % tree)
    w.write_classic(path, catalog)


def stamp_document(path):
    """The benchmark's text stamp alone on one page, for the overlay peers."""
    w = Writer()
    catalog, tree, font, gs = w.reserve(), w.reserve(), w.reserve(), w.reserve()
    w.put(font, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    w.put(gs, b"<< /Type /ExtGState /ca 0.3 /CA 0.3 >>")
    ops = b"q /GS1 gs 1 0 0 rg 1 0 0 RG BT /F1 12 Tf 50 50 Td (CONFIDENTIAL) Tj ET Q\n"
    content = w.add(b"<< /Length %d >>\nstream\n" % len(ops) + ops + b"\nendstream", stream=True)
    page = w.add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                 b"/F1 %d 0 R >> /ExtGState << /GS1 %d 0 R >> >> /Contents %d 0 R >>"
                 % (tree, font, gs, content))
    w.put(tree, b"<< /Type /Pages /Count 1 /Kids [%d 0 R] >>" % page)
    w.put(catalog, b"<< /Type /Catalog /Pages %d 0 R >>" % tree)
    w.write_classic(path, catalog)


def letterhead_document(path):
    """A letterhead drawn in vectors: a header band, a curved logo, rules and address text."""
    w = Writer()
    catalog, tree, font = w.reserve(), w.reserve(), w.reserve()
    w.put(font, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    ops = [b"q 0.12 0.25 0.55 rg 0 742 612 50 re f Q",
           b"q 0.95 0.55 0.1 rg 60 752 m 60 780 100 790 110 767 c 120 744 80 735 60 752 c f Q",
           b"q 0.12 0.25 0.55 RG 1.5 w 40 60 m 572 60 l S 0.5 w 40 700 m 572 700 l S Q",
           b"BT /F1 20 Tf 1 g 130 760 Td (ACME Engineering Ltd.) Tj ET",
           b"BT /F1 8 Tf 0.3 g 40 45 Td (1 Harbour Road, Portsmouth) Tj 0 -10 Td "
           b"(+44 23 9200 0000  www.example.com) Tj ET"]
    for k in range(12):  # a row of small rounded marks along the foot
        x = 300 + 22 * k
        ops.append(b"q 0.12 0.25 0.55 rg %d 30 m %d 38 %d 38 %d 30 c %d 22 %d 22 %d 30 c f Q"
                   % (x, x, x + 12, x + 12, x + 12, x, x))
    data = zlib.compress(b"\n".join(ops) + b"\n")
    content = w.add(b"<< /Filter /FlateDecode /Length %d >>\nstream\n" % len(data) + data +
                    b"\nendstream", stream=True)
    page = w.add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                 b"/F1 %d 0 R >> >> /Contents %d 0 R >>" % (tree, font, content))
    w.put(tree, b"<< /Type /Pages /Count 1 /Kids [%d 0 R] >>" % page)
    w.put(catalog, b"<< /Type /Catalog /Pages %d 0 R >>" % tree)
    w.write_classic(path, catalog)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def write_png(path, width, height):
    """An RGBA picture with a soft alpha edge: filled disc on a transparent ground."""
    rows = bytearray()
    cx, cy, r = width / 2, height / 2, min(width, height) * 0.45
    for y in range(height):
        rows.append(0)
        for x in range(width):
            d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
            a = 255 if d < r - 8 else 0 if d > r else int(255 * (r - d) / 8)
            rows += bytes((x * 255 // width, y * 255 // height, 128, a))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
                png_chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + png_chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_inputs.py DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    w, root = text_document(300)
    w.write_classic(os.path.join(out, "text-300.pdf"), root)
    with open(os.path.join(out, "text-3000.streams"), "wb") as streams:
        w, root = text_document(3000, streams=streams)
    w.write_classic(os.path.join(out, "text-3000.pdf"), root)
    w, root = text_document(3000)
    w.write_objstm(os.path.join(out, "text-3000-objstm.pdf"), root)
    stamp_document(os.path.join(out, "stamp.pdf"))
    letterhead_document(os.path.join(out, "letterhead.pdf"))
    if not os.path.exists(os.path.join(out, "picture.png")):
        write_png(os.path.join(out, "picture.png"), 640, 480)
    jpegs = []
    for name in sorted(os.listdir(out)):
        if name.startswith("big-") and name.endswith(".jpg"):
            with open(os.path.join(out, name), "rb") as f:
                jpegs.append(f.read())
    if jpegs:
        image_document(os.path.join(out, "images-50mb.pdf"), jpegs)
    else:
        print("make_inputs.py: no big-*.jpg in %s; images-50mb.pdf not written" % out,
              file=sys.stderr)


if __name__ == "__main__":
    main()
