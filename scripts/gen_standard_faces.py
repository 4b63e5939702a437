#!/usr/bin/env python3
"""Writes orvik/stamp/standard_faces.h: the metrics of the fourteen standard PDF faces.

The widths come from the AFM files of Debian's fonts-urw-base35, whose faces are metric-
compatible with the standard ones. The twelve text faces are indexed by the WinAnsi codes the
stamp writes (the codes WinAnsi leaves unused show the bullet and take its width); Symbol and
ZapfDingbats by the codes of their built-in encodings, with the Unicode characters each code
shows. Glyph names become characters through the Adobe Glyph List (python3-fonttools);
ZapfDingbats' names do not, so its codes follow the Unicode mapping of the Dingbats block.

    python3 scripts/gen_standard_faces.py [AFM_DIR] > orvik/stamp/standard_faces.h

With --ink it writes orvik/stamp/glyph_ink.h instead: how far each code's glyph reaches in 16
directions, by face in the same order, read from the faces' Type 1 outlines, which fitting a
text to the page measures:

    python3 scripts/gen_standard_faces.py --ink [AFM_DIR] > orvik/stamp/glyph_ink.h
"""
import math
import os
import sys

from fontTools import agl

INK = "--ink" in sys.argv[1:]
ARGS = [a for a in sys.argv[1:] if a != "--ink"]
AFM_DIR = ARGS[0] if ARGS else "/usr/share/fonts/type1/urw-base35"

FACES = [
    ("Helvetica", "NimbusSans-Regular"),
    ("Helvetica-Bold", "NimbusSans-Bold"),
    ("Helvetica-Oblique", "NimbusSans-Italic"),
    ("Helvetica-BoldOblique", "NimbusSans-BoldItalic"),
    ("Times-Roman", "NimbusRoman-Regular"),
    ("Times-Bold", "NimbusRoman-Bold"),
    ("Times-Italic", "NimbusRoman-Italic"),
    ("Times-BoldItalic", "NimbusRoman-BoldItalic"),
    ("Courier", "NimbusMonoPS-Regular"),
    ("Courier-Bold", "NimbusMonoPS-Bold"),
    ("Courier-Oblique", "NimbusMonoPS-Italic"),
    ("Courier-BoldOblique", "NimbusMonoPS-BoldItalic"),
    ("Symbol", "StandardSymbolsPS"),
    ("ZapfDingbats", "D050000L"),
]


GREEK_ALSO = {"Omega": [0x03A9], "Delta": [0x0394], "mu": [0x03BC]}


def read_afm(path):
    glyphs = {}  # name -> (code, width, bbox)
    bbox = None
    with open(path, encoding="latin-1") as f:
        for line in f:
            if line.startswith("FontBBox"):
                bbox = [int(float(v)) for v in line.split()[1:5]]
            if not line.startswith("C "):
                continue
            fields = {}
            for part in line.split(";"):
                words = part.split()
                if words:
                    fields[words[0]] = words[1:]
            code = int(fields["C"][0])
            glyphs[fields["N"][0]] = (code, int(float(fields["WX"][0])),
                                      [int(float(v)) for v in fields["B"]])
    return glyphs, bbox


def agl_multimap():
    names = {}
    for line in agl._aglText.splitlines():
        if not line or line.startswith("#"):
            continue
        name, uvs = line.split(";")
        if " " in uvs:
            continue  # sequences of characters
        names.setdefault(name, []).append(int(uvs, 16))
    return names


def dingbat_unicode(code):
    """The character a ZapfDingbats code shows, or None."""
    special = {0x20: 0x20, 0x25: 0x260E, 0x2A: 0x261B, 0x2B: 0x261E, 0x48: 0x2605,
               0x6C: 0x25CF, 0x6E: 0x25A0, 0x73: 0x25B2, 0x74: 0x25BC, 0x75: 0x25C6,
               0x77: 0x25D7, 0xA8: 0x2663, 0xA9: 0x2666, 0xAA: 0x2665, 0xAB: 0x2660,
               0xD5: 0x2192, 0xD6: 0x2194, 0xD7: 0x2195}
    if code in special:
        return special[code]
    if 0x21 <= code <= 0x7E:
        return 0x2700 + code - 0x20
    if 0x80 <= code <= 0x8D:
        return 0x2768 + code - 0x80
    if 0xA1 <= code <= 0xA7:
        return 0x2761 + code - 0xA1
    if 0xAC <= code <= 0xB5:
        return 0x2460 + code - 0xAC
    if 0xB6 <= code <= 0xD4:
        return 0x2776 + code - 0xB6
    if 0xD8 <= code <= 0xEF:
        return 0x2798 + code - 0xD8
    if 0xF1 <= code <= 0xFE:
        return 0x27B1 + code - 0xF1
    return None


def winansi_unicode(code):
    if code < 0x20:
        return None
    if code == 0x7F:
        return None
    try:
        return ord(bytes([code]).decode("cp1252"))
    except UnicodeDecodeError:
        return None


INK_DIRECTIONS = 16


def glyph_support(glyph_set, name):
    """The glyph's outline, its curves flattened, as its support in INK_DIRECTIONS directions
    (the farthest reach of its ink along each, rounded outwards), or None without ink."""
    from fontTools.pens.recordingPen import RecordingPen
    if name is None or name not in glyph_set:
        return None
    pen = RecordingPen()
    glyph_set[name].draw(pen)
    points, last = [], None
    for op, args in pen.value:
        if op in ("moveTo", "lineTo"):
            last = args[-1]
            points.append(last)
        elif op == "curveTo":
            p0, (p1, p2, p3) = last, args
            for k in range(1, 33):
                t = k / 32
                u = 1 - t
                points.append((u * u * u * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] +
                               t * t * t * p3[0],
                               u * u * u * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] +
                               t * t * t * p3[1]))
            last = p3
        elif op == "qCurveTo":
            for q in args:
                points.append(q)
            last = args[-1]
    if not points:
        return None
    out = []
    for k in range(INK_DIRECTIONS):
        a = 2 * math.pi * k / INK_DIRECTIONS
        c, s = math.cos(a), math.sin(a)
        out.append(math.ceil(max(x * c + y * s for x, y in points) - 1e-6))
    return out


def print_ink(faces):
    from fontTools import t1Lib
    out = []
    out.append("// glyph_ink.h: how far the ink of each glyph of the fourteen standard faces reaches, generated")
    out.append("// by scripts/gen_standard_faces.py --ink from the Type 1 fonts of Debian's fonts-urw-base35.")
    out.append("// Do not edit by hand.")
    out.append("#pragma once")
    out.append("")
    out.append("#include <cstdint>")
    out.append("")
    out.append("// The directions a glyph's ink is measured in: k turns of 360/k_ink_directions degrees")
    out.append("// counter-clockwise from the x axis.")
    out.append("inline constexpr int k_ink_directions = %d;" % INK_DIRECTIONS)
    out.append("")
    out.append("// One glyph's ink, its curves flattened: for each direction, the farthest its outline reaches")
    out.append("// along it from the glyph's origin, in thousandths of the size, rounded outwards. The")
    out.append("// half-planes these bound hold the whole outline. A glyph without ink is all zeros.")
    out.append("struct GlyphInk {")
    out.append("    int16_t reach[k_ink_directions];")
    out.append("};")
    out.append("")
    out.append("// By face, in the order of s_standard_faces, and by font code.")
    out.append("struct FaceInk {")
    out.append("    const char *name;")
    out.append("    GlyphInk glyphs[256];")
    out.append("};")
    out.append("")
    out.append("inline constexpr FaceInk s_face_ink[] = {")
    for name, afm, inks in faces:
        font = t1Lib.T1Font(os.path.join(AFM_DIR, afm + ".t1"))
        glyph_set = font.getGlyphSet()
        out.append("    {\"%s\"," % name)
        out.append("     {")
        for code in range(256):
            h = glyph_support(glyph_set, inks[code]) or [0] * INK_DIRECTIONS
            out.append("         {{%s}}, // 0x%02X" % (", ".join(map(str, h)), code))
        out.append("     }},")
    out.append("};")
    print("\n".join(out))


def main():
    names = agl_multimap()
    out = []
    out.append("// standard_faces.h: metrics of the fourteen standard faces, generated by")
    out.append("// scripts/gen_standard_faces.py from the AFM files of Debian's fonts-urw-base35 (faces")
    out.append("// metric-compatible with the standard ones). Do not edit by hand.")
    out.append("#pragma once")
    out.append("")
    out.append("#include <cstdint>")
    out.append("")
    out.append("// One face: its PDF name; advance widths in thousandths of the size by font code (text")
    out.append("// faces: WinAnsi codes, the unused ones showing the bullet; Symbol and ZapfDingbats:")
    out.append("// their built-in codes, 0 where the encoding has no glyph); the ascender and descender")
    out.append("// (text faces: the top of \"d\" and the bottom of \"p\"; the symbol faces: the extent of")
    out.append("// their glyphs); the font box; for the symbol faces, the characters their codes show.")
    out.append("struct StandardFace {")
    out.append("    const char *name;")
    out.append("    bool builtin_encoding;")
    out.append("    int ascender, descender;")
    out.append("    int bbox[4];")
    out.append("    uint16_t widths[256];")
    out.append("};")
    out.append("")
    out.append("// A character of a built-in encoding and its code, sorted by character.")
    out.append("struct BuiltinCode {")
    out.append("    uint32_t cp;")
    out.append("    uint8_t code;")
    out.append("};")
    out.append("")
    faces = []
    ink_faces = []
    maps = {}
    for pdf_name, afm in FACES:
        glyphs, bbox = read_afm(os.path.join(AFM_DIR, afm + ".afm"))
        by_code = {g[0]: (n, g[1], g[2]) for n, g in glyphs.items() if g[0] >= 0}
        widths = [0] * 256
        inks = [None] * 256  # the glyph each code shows
        builtin = pdf_name in ("Symbol", "ZapfDingbats")
        if builtin:
            pairs = []
            for code, (name, wx, _) in by_code.items():
                if code < 256:
                    widths[code] = wx
                    inks[code] = name
                    if pdf_name == "ZapfDingbats":
                        uvs = [dingbat_unicode(code)] if dingbat_unicode(code) else []
                    else:
                        # The Greek letters Symbol shares with the math signs.
                        uvs = names.get(name, []) + GREEK_ALSO.get(name, [])
                    for uv in uvs:
                        pairs.append((uv, code))
            seen = {}
            for uv, code in sorted(pairs):
                seen.setdefault(uv, code)
            maps[pdf_name] = sorted(seen.items())
            boxes = [g[2] for g in by_code.values() if g[2][3] > g[2][1]]
            asc = max(b[3] for b in boxes)
            desc = min(b[1] for b in boxes)
        else:
            uv_to_glyph = {}
            for name, g in glyphs.items():
                for uv in names.get(name, []):
                    uv_to_glyph.setdefault(uv, name)
            uv_to_glyph.setdefault(0xA0, "space")
            uv_to_glyph.setdefault(0xAD, "hyphen")
            bullet = glyphs["bullet"][1]
            for code in range(256):
                uv = winansi_unicode(code)
                if uv is None:
                    widths[code] = bullet if code >= 0x40 else 0
                    inks[code] = "bullet" if code >= 0x40 else None
                    continue
                name = uv_to_glyph.get(uv)
                if name is None:
                    sys.exit("%s: no glyph for U+%04X" % (afm, uv))
                widths[code] = glyphs[name][1]
                inks[code] = name
            asc = glyphs["d"][2][3]
            desc = glyphs["p"][2][1]
        faces.append((pdf_name, builtin, asc, desc, bbox, widths))
        ink_faces.append((pdf_name, afm, inks))
    if INK:
        print_ink(ink_faces)
        return
    for pdf_name in ("Symbol", "ZapfDingbats"):
        ident = "s_symbol_codes" if pdf_name == "Symbol" else "s_dingbats_codes"
        out.append("inline constexpr BuiltinCode %s[] = {" % ident)
        row = []
        for uv, code in maps[pdf_name]:
            row.append("{0x%04X, 0x%02X}," % (uv, code))
            if len(row) == 6:
                out.append("    " + " ".join(row))
                row = []
        if row:
            out.append("    " + " ".join(row))
        out.append("};")
        out.append("")
    out.append("inline constexpr StandardFace s_standard_faces[] = {")
    for pdf_name, builtin, asc, desc, bbox, widths in faces:
        out.append("    {\"%s\", %s, %d, %d, {%s}," % (pdf_name, "true" if builtin else "false",
                                                   asc, desc, ", ".join(map(str, bbox))))
        out.append("     {")
        for r in range(0, 256, 16):
            out.append("         " + ", ".join(str(w) for w in widths[r:r + 16]) +
                       ", // 0x%02X" % r)
        out.append("     }},")
    out.append("};")
    print("\n".join(out))


main()
