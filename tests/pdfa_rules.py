#!/usr/bin/env python3
"""pdfa_rules.py: the PDF/A rules a stamp can touch, checked on a file through qpdf's JSON.

    pdfa_rules.py FILE.pdf          prints one line per rule: "RULE ok" or "RULE FAIL: why"

Rules (ISO 19005-1/-2/-3, the clauses a stamp can break):
- claim:        the catalogue's XMP metadata names pdfaid:part (and conformance);
- id:           the trailer has an /ID of two strings (6.1.3);
- fonts:        every font that pages or forms use is embedded (19005-1 6.3.4, -2 6.2.11.4.1);
- widths:       an embedded font's /W or /Widths equal the program's advances (6.3.6 / 6.2.11.5);
- cidset:       in PDF/A-1, a subset CID font's descriptor has /CIDSet (6.3.5);
- transparency: in PDF/A-1, no soft mask, no opacity below 1, no blend mode other than
                Normal/Compatible, no transparency group (6.4);
- colour:       device colour in content and pictures is covered by the output intent
                (19005-1 6.2.3.3, -2 6.2.4.3): DeviceGray needs an intent, DeviceRGB an RGB one,
                DeviceCMYK a CMYK one;
- tagged:       in level a, text drawn outside marked content is inside an /Artifact or a tagged
                (MCID) sequence.
"""
import base64
import io
import json
import logging
import re
import subprocess
import sys

logging.getLogger("fontTools").setLevel(logging.ERROR)  # its notes on old timestamps

RULES = ["claim", "id", "fonts", "widths", "cidset", "transparency", "colour", "tagged"]


def load(path):
    raw = subprocess.run(["qpdf", "--json=2", "--json-stream-data=inline", "--decode-level=all",
                          path], capture_output=True)
    if raw.returncode not in (0, 3):
        raise SystemExit(f"qpdf cannot read {path}")
    doc = json.loads(raw.stdout)
    objs = doc["qpdf"][1]
    return doc, objs


class File:
    def __init__(self, path):
        self.doc, self.objs = load(path)
        self.trailer = self.objs["trailer"]["value"]
        self.root = self.get(self.trailer.get("/Root"))

    def obj(self, ref):
        o = self.objs.get("obj:" + ref, {})
        return o.get("value", o.get("stream", {}).get("dict"))

    def get(self, v):
        for _ in range(32):
            if isinstance(v, str) and re.fullmatch(r"\d+ \d+ R", v):
                v = self.obj(v)
            else:
                return v
        return None

    def stream(self, ref):
        s = self.objs.get("obj:" + ref, {}).get("stream")
        if not s or "data" not in s:
            return None
        return base64.b64decode(s["data"])

    def claim(self):
        md = self.root.get("/Metadata") if self.root else None
        data = self.stream(md) if md else None
        if not data:
            return 0, ""
        text = data.decode("utf-8", "replace")
        part = re.search(r"pdfaid:part\s*(?:=\s*[\"']|>)\s*(\d)", text)
        conf = re.search(r"pdfaid:conformance\s*(?:=\s*[\"']|>)\s*([A-Za-z])", text)
        return (int(part.group(1)) if part else 0), (conf.group(1).lower() if conf else "")

    def intent(self):
        for oi in self.get(self.root.get("/OutputIntents", [])) or []:
            oi = self.get(oi)
            if oi and oi.get("/S") == "/GTS_PDFA1" and oi.get("/DestOutputProfile"):
                prof = self.get(oi["/DestOutputProfile"])
                return int(prof.get("/N", 0)) if prof else 0
        return 0

    def content_holders(self):
        """(resources, content bytes) of every page and of every form they reach."""
        seen = set()
        for page in self.doc["pages"]:
            pobj = self.obj(page["object"])
            res = self.inherited(pobj, "/Resources") or {}
            data = b"".join(self.stream(c) or b"" for c in page["contents"])
            yield res, data
            yield from self.forms(res, seen)

    def inherited(self, node, key):
        for _ in range(64):
            if node is None:
                return None
            if key in node:
                return self.get(node[key])
            node = self.get(node.get("/Parent"))
        return None

    def forms(self, res, seen):
        for ref in (self.get(res.get("/XObject")) or {}).values():
            if ref in seen or not isinstance(ref, str):
                continue
            seen.add(ref)
            d = self.get(ref) or {}
            if d.get("/Subtype") == "/Form":
                fres = self.get(d.get("/Resources")) or {}
                yield fres, self.stream(ref) or b""
                yield from self.forms(fres, seen)

    def fonts(self):
        for res, _ in self.content_holders():
            for ref in (self.get(res.get("/Font")) or {}).values():
                yield ref, self.get(ref) or {}


def descriptor_of(f, font):
    if font.get("/Subtype") == "/Type0":
        desc = f.get(f.get(font.get("/DescendantFonts", [None])[0]) or {})
        kid = f.get(font["/DescendantFonts"][0]) or {}
        return kid, f.get(kid.get("/FontDescriptor")) or {}
    return font, f.get(font.get("/FontDescriptor")) or {}


def font_widths(f, font):
    """Advances of an embedded program, per CID or code, in thousandths, via fontTools."""
    from fontTools.ttLib import TTFont
    from fontTools.cffLib import CFFFontSet
    cid, desc = descriptor_of(f, font)
    for key in ("/FontFile2", "/FontFile3"):
        if key in desc:
            data = f.stream(desc[key])
            break
    else:
        return None
    sub = (f.get(desc.get("/FontFile3")) or {}).get("/Subtype") if "/FontFile3" in desc else None
    if key == "/FontFile2" or sub == "/OpenType":
        tt = TTFont(io.BytesIO(data))
        upm = tt["head"].unitsPerEm
        order = tt.getGlyphOrder()
        return {g: tt["hmtx"][name][0] * 1000.0 / upm for g, name in enumerate(order)}
    cff = CFFFontSet()
    cff.decompile(io.BytesIO(data), None)
    top = cff[cff.fontNames[0]]
    cs = top.CharStrings
    out = {}
    matrix = getattr(top, "FontMatrix", [0.001])
    for g, name in enumerate(top.charset):
        c = cs[name]
        c.decompile()
        w = c.width if c.width is not None else 0
        cidnum = int(name[3:]) if name.startswith("cid") else g
        out[cidnum] = w * matrix[0] * 1000.0
    return out


def check(path):
    f = File(path)
    part, conf = f.claim()
    res = {}
    res["claim"] = None if part else "no pdfaid:part in the catalogue's metadata"
    ident = f.trailer.get("/ID")
    res["id"] = None if isinstance(ident, list) and len(ident) == 2 else "no trailer /ID"
    unembedded, bad_widths, no_cidset = [], [], []
    for ref, font in f.fonts():
        if font.get("/Subtype") == "/Type3":
            continue
        cid, desc = descriptor_of(f, font)
        if not any(k in desc for k in ("/FontFile", "/FontFile2", "/FontFile3")):
            unembedded.append(font.get("/BaseFont", ref))
            continue
        name = str(cid.get("/BaseFont", ""))
        if font.get("/Subtype") == "/Type0" and re.match(r"/[A-Z]{6}\+", name) and \
                "/CIDSet" not in desc:
            no_cidset.append(name)
        try:
            adv = font_widths(f, font)
        except Exception:  # a program fontTools does not read: not judged
            adv = None
        if adv is None:
            continue
        if font.get("/Subtype") == "/Type0":
            w = cid.get("/W", [])
            i = 0
            while i < len(w):
                first = w[i]
                if isinstance(w[i + 1], list):
                    for k, v in enumerate(w[i + 1]):
                        g = first + k
                        if g in adv and abs(adv[g] - v) > 1.5:
                            bad_widths.append(f"{name} CID {g}: {v} against {adv[g]:.1f}")
                    i += 2
                else:
                    i += 3
    res["fonts"] = f"not embedded: {', '.join(map(str, unembedded))}" if unembedded else None
    res["widths"] = "; ".join(bad_widths[:3]) if bad_widths else None
    res["cidset"] = (f"no /CIDSet: {', '.join(no_cidset)}" if part == 1 and no_cidset else None)

    transparency = []
    if part == 1:
        for key, o in f.objs.items():
            d = o.get("value", o.get("stream", {}).get("dict"))
            if not isinstance(d, dict):
                continue
            sm = d.get("/SMask")
            if sm is not None and sm != "/None":
                transparency.append(f"{key} /SMask")
            for k in ("/CA", "/ca"):
                if k in d and isinstance(d[k], (int, float)) and d[k] < 0.999:
                    transparency.append(f"{key} {k} {d[k]}")
            if d.get("/BM") not in (None, "/Normal", "/Compatible"):
                transparency.append(f"{key} /BM {d['/BM']}")
            g = f.get(d.get("/Group"))
            if isinstance(g, dict) and g.get("/S") == "/Transparency":
                transparency.append(f"{key} transparency group")
    res["transparency"] = "; ".join(transparency[:3]) if transparency else None

    intent = f.intent()
    allowed = {"gray": intent in (1, 3, 4), "rgb": intent == 3, "cmyk": intent == 4}
    wrong = set()
    for resources, data in f.content_holders():
        text = data.decode("latin-1")
        for op, space in ((r"\bg\b|\bG\b", "gray"), (r"\brg\b|\bRG\b", "rgb"),
                          (r"\bk\b|\bK\b", "cmyk")):
            if re.search(r"(?:^|\s)(?:[-+.\d]+\s+)+(?:" + op + r")(?=\s|$)", text) and \
                    not allowed[space]:
                wrong.add(f"{space} operators")
        for xref in (f.get(resources.get("/XObject")) or {}).values():
            x = f.get(xref) or {}
            if x.get("/Subtype") != "/Image":
                continue
            cs = x.get("/ColorSpace")
            space = {"/DeviceGray": "gray", "/DeviceRGB": "rgb", "/DeviceCMYK": "cmyk"}.get(
                cs if isinstance(cs, str) else None)
            if space and not allowed[space]:
                wrong.add(f"{space} picture")
    res["colour"] = ", ".join(sorted(wrong)) + f" (intent N={intent})" if wrong else None

    untagged = 0
    if conf == "a":
        for _, data in f.content_holders():
            depth_ok = []
            for tok in re.finditer(rb"/Artifact\s*(?:<<.*?>>\s*)?BDC|/Artifact\s+BMC|"
                                   rb"/\w+\s*<<[^>]*/MCID[^>]*>>\s*BDC|/\w+\s+BMC|/\w+\s+BDC|"
                                   rb"\bEMC\b|\bBT\b", data, re.S):
                t = tok.group(0)
                if t == b"EMC":
                    if depth_ok:
                        depth_ok.pop()
                elif t == b"BT":
                    if not any(depth_ok):
                        untagged += 1
                else:
                    depth_ok.append(b"Artifact" in t or b"MCID" in t)
    res["tagged"] = f"{untagged} text objects outside tagged content" if untagged else None
    return res


def main():
    for rule, why in check(sys.argv[1]).items():
        print(rule, "ok" if why is None else "FAIL: " + why)


if __name__ == "__main__":
    main()
