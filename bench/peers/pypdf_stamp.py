"""pypdf peer: python3 pypdf_stamp.py IN STAMP OUT (merges STAMP's first page onto each page)"""
import sys

from pypdf import PdfReader, PdfWriter


def main():
    src, stamp, dst = sys.argv[1:4]
    overlay = PdfReader(stamp).pages[0]
    writer = PdfWriter()
    for page in PdfReader(src).pages:
        page.merge_page(overlay)
        writer.add_page(page)
    with open(dst, "wb") as f:
        writer.write(f)


if __name__ == "__main__":
    main()
