#!/usr/bin/env python3
"""Font helpers for test_fonts, on python3-fonttools.

  font_tool.py check FONT       opens FONT with checksums verified, reads every table and draws
                                every glyph; prints "glyphs N"
  font_tool.py build OUT [FAMILY STYLE [TYPO_FAMILY TYPO_STYLE]]
                                writes a small TrueType font: .notdef, space, A, B, dieresis and
                                Adieresis (a composite of A and dieresis); cmap formats 4 and 12;
                                named "Orvik Test" "Regular" unless FAMILY and STYLE are given
  font_tool.py collection OUT FONT...
                                writes the fonts as one collection
  font_tool.py names FILE       prints each face of FILE as "index|family|style|full|postscript",
                                family and style the typographic ones where the face has them
"""
import sys

from fontTools.pens.boundsPen import BoundsPen
from fontTools.ttLib import TTFont


def check(path):
    data = open(path, "rb").read()
    if data[:1] == b"\x01":
        # A bare CFF program (major version 1).
        import io
        from fontTools.cffLib import CFFFontSet
        cff = CFFFontSet()
        cff.decompile(io.BytesIO(data), None)
        font = cff[cff.fontNames[0]]
        cs = font.CharStrings
        for name in cs.keys():
            cs[name].draw(BoundsPen(None))
        print("glyphs", len(cs))
        return
    total = 0
    padded = data + b"\0" * (-len(data) % 4)
    for i in range(0, len(padded), 4):
        total = (total + int.from_bytes(padded[i:i + 4], "big")) & 0xFFFFFFFF
    if total != 0xB1B0AFBA:
        sys.exit("checkSumAdjustment does not balance the file")
    font = TTFont(path, checkChecksums=2)
    for tag in font.keys():
        if tag != "GlyphOrder":
            font[tag]
    gs = font.getGlyphSet()
    for name in font.getGlyphOrder():
        gs[name].draw(BoundsPen(gs))
    print("glyphs", font["maxp"].numGlyphs)


def build(out, family="Orvik Test", style="Regular", typo_family=None, typo_style=None):
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen
    from fontTools.ttLib.tables._g_l_y_f import GlyphComponent, Glyph

    order = [".notdef", "space", "A", "B", "dieresis", "Adieresis"]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x20: "space", 0x41: "A", 0x42: "B", 0xA8: "dieresis",
                          0xC4: "Adieresis", 0x1F600: "B"})

    def box(x0, y0, x1, y1):
        pen = TTGlyphPen(None)
        pen.moveTo((x0, y0))
        pen.lineTo((x0, y1))
        pen.lineTo((x1, y1))
        pen.lineTo((x1, y0))
        pen.closePath()
        return pen.glyph()

    glyphs = {".notdef": box(50, 0, 450, 700), "space": TTGlyphPen(None).glyph(),
              "A": box(0, 0, 600, 700), "B": box(50, 0, 550, 700),
              "dieresis": box(100, 800, 500, 900)}
    comp = Glyph()
    comp.numberOfContours = -1
    comp.components = []
    for name in ("A", "dieresis"):
        c = GlyphComponent()
        c.glyphName = name
        c.x = c.y = 0
        c.flags = 0x4
        comp.components.append(c)
    glyphs["Adieresis"] = comp
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({n: (600 if n != "space" else 250, 0) for n in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    names = {"familyName": family, "styleName": style,
             "psName": (family + "-" + style).replace(" ", "")}
    if typo_family:
        names["typographicFamily"] = typo_family
        names["typographicSubfamily"] = typo_style
    fb.setupNameTable(names)
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=900, usWinDescent=200)
    fb.setupPost()
    fb.save(out)


def collection(out, *fonts):
    from fontTools.ttLib.ttCollection import TTCollection
    c = TTCollection()
    c.fonts = [TTFont(f) for f in fonts]
    c.save(out)


def names(path):
    from fontTools.ttLib.ttCollection import TTCollection
    data = open(path, "rb").read()
    fonts = TTCollection(path).fonts if data[:4] == b"ttcf" else [TTFont(path)]
    for i, font in enumerate(fonts):
        t = font["name"]

        def get(*ids):
            for n in ids:
                r = t.getName(n, 3, 1, 0x409) or t.getName(n, 3, 10, 0x409)
                if r is None:
                    r = t.getDebugName(n)
                if r is not None:
                    return str(r)
            return ""
        typo = get(16)
        family = typo or get(1)
        style = get(17) if typo and get(17) else get(2)
        print("|".join([str(i), family, style, get(4), get(6)]))


if __name__ == "__main__":
    {"check": check, "build": build, "collection": collection,
     "names": names}[sys.argv[1]](*sys.argv[2:])
