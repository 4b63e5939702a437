#!/usr/bin/env python3
"""Reads CFF fonts and CFF subsets with fontTools, for test_cff.

  cff_check.py table FONT NUMBER OUT     writes the 'CFF ' table of font NUMBER of FONT to OUT
  cff_check.py gids FONT NUMBER TEXT     prints 0 and the glyph ids of TEXT's characters
  cff_check.py compare SOURCE NUMBER SUBSET GIDS
      checks that SUBSET (a bare CFF) is CID-keyed with ROS Adobe/Identity/0, an identity
      charset and CIDCount n, and that its glyph i draws exactly what glyph GIDS[i] of SOURCE
      (a font file, or a bare CFF when it ends in .cff) draws, with the same advance width.
"""
import io
import sys

from fontTools.cffLib import CFFFontSet
from fontTools.pens.boundsPen import BoundsPen
from fontTools.pens.recordingPen import RecordingPen
from fontTools.ttLib import TTFont


def load_font(path, number):
    return TTFont(path, fontNumber=int(number), lazy=True)


def load_cff(data):
    cff = CFFFontSet()
    cff.decompile(io.BytesIO(data), None)
    return cff[cff.fontNames[0]]


def source_top(path, number):
    if path.endswith(".cff"):
        with open(path, "rb") as f:
            return load_cff(f.read())
    return load_font(path, number)["CFF "].cff.topDictIndex[0]


def drawing(top, name):
    cs = top.CharStrings[name]
    rec, bounds = RecordingPen(), BoundsPen(None)
    cs.draw(rec)
    cs.draw(bounds)
    return rec.value, bounds.bounds, cs.width


def main():
    mode = sys.argv[1]
    if mode == "table":
        with open(sys.argv[4], "wb") as f:
            f.write(load_font(sys.argv[2], sys.argv[3]).getTableData("CFF "))
    elif mode == "gids":
        font = load_font(sys.argv[2], sys.argv[3])
        cmap = font.getBestCmap()
        ids = [0] + [font.getGlyphID(cmap[ord(ch)]) for ch in sys.argv[4]]
        print(" ".join(str(i) for i in ids))
    elif mode == "compare":
        src = source_top(sys.argv[2], sys.argv[3])
        with open(sys.argv[4], "rb") as f:
            sub = load_cff(f.read())
        gids = [int(g) for g in sys.argv[5].split(",")]
        assert sub.ROS == ("Adobe", "Identity", 0), sub.ROS
        assert sub.CIDCount == len(gids), (sub.CIDCount, len(gids))
        order = sub.getGlyphOrder()
        assert order == ["cid%05d" % i if i else ".notdef" for i in range(len(gids))], order[:5]
        src_order = src.getGlyphOrder()
        for i, g in enumerate(gids):
            want, got = drawing(src, src_order[g]), drawing(sub, order[i])
            assert want == got, "glyph %d (source %d): %r != %r" % (i, g, got[1:], want[1:])
        print("ok %d glyphs, %d Font DICTs" % (len(gids), len(sub.FDArray)))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
