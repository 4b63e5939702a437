"""PyMuPDF peer: python3 pymupdf_stamp.py text|png|jpeg IN OUT [PICTURE]"""
import sys

import fitz


def main():
    kind, src, dst = sys.argv[1:4]
    doc = fitz.open(src)
    if kind == "text":
        for page in doc:
            page.insert_text((50, page.rect.height - 50), "CONFIDENTIAL", fontsize=12,
                             fontname="helv", color=(1, 0, 0), fill_opacity=0.3,
                             stroke_opacity=0.3)
    else:
        picture = sys.argv[4]
        xref = 0
        for page in doc:
            # The first page embeds the picture; the others reuse it by its xref.
            rect = fitz.Rect(0, page.rect.height - 480 * 0.25, 640 * 0.25, page.rect.height)
            xref = page.insert_image(rect, filename=picture if xref == 0 else None, xref=xref)
    doc.save(dst, deflate=True)


if __name__ == "__main__":
    main()
