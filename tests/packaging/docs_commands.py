#!/usr/bin/env python3
"""docs_commands.py SOURCE_DIR ORVIK_STAMP LIBORVIK: every command the docs show still works.

Runs, in a scratch folder, each `orvik-stamp` command of the ```sh blocks and each ```python
block of the README, docs/*.md and bindings/python/README.md. The files a command names are
made first: a PDF name is a copy of examples/sample.pdf, a picture a small PNG or JPEG, a
folder of PDFs (`invoices/*.pdf`) two copies. A command fails the check when it exits with
another status than 0, or, for a Python block, when it raises. The date and time are pinned
(TZ, and no clock-dependent comparison is made), so the check passes on any day.
"""
import os
import pathlib
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

src = pathlib.Path(sys.argv[1]).resolve()
tool = pathlib.Path(sys.argv[2]).resolve()
library = pathlib.Path(sys.argv[3]).resolve()
docs = [src / "README.md", src / "bindings" / "python" / "README.md"]
docs += sorted((src / "docs").glob("*.md"))
sample = src / "examples" / "sample.pdf"


def write_png(path, w=4, h=3):
    rows = b"".join(b"\0" + b"".join(bytes([x * 60 % 256, y * 80 % 256, 128, 200])
                                      for x in range(w)) for y in range(h))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6,
                                                                         0, 0, 0)) +
                     chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def blocks(path, lang):
    """The fenced blocks of one language in a Markdown file, with their first line numbers."""
    text = path.read_text(encoding="utf-8")
    for m in re.finditer(r"^```" + lang + r"\n(.*?)^```", text, re.S | re.M):
        yield text.count("\n", 0, m.start()) + 2, m.group(1)


def indented_blocks(path):
    """The indented code blocks of a Markdown file that run orvik-stamp (not its output)."""
    text = path.read_text(encoding="utf-8")
    for m in re.finditer(r"(?:^\n)((?:    .*\n|\n(?=    ))+)", text, re.M):
        body = re.sub(r"^    ", "", m.group(1), flags=re.M)
        if body.startswith("orvik-stamp "):
            yield text.count("\n", 0, m.start(1)) + 1, body


def shell_commands(body):
    """The orvik-stamp commands of a shell block: continuation lines joined, comments cut."""
    joined = re.sub(r"\\\n\s*", " ", body)
    for line in joined.splitlines():
        line = re.sub(r"\s+#\s.*$", "", line).strip()
        if re.search(r"(^|\|\s*)orvik-stamp\s", line):
            yield line


def prepare(folder, command):
    """Makes the files the command reads: every PDF, picture or font name it mentions."""
    for word in re.findall(r"[\w./*-]+\.(?:pdf|png|jpe?g)\b", command):
        if word.startswith("-") or "missing" in word:
            continue
        if "*" in word:
            d = folder / os.path.dirname(word)
            d.mkdir(parents=True, exist_ok=True)
            for n in (1, 2):
                shutil.copy(sample, d / f"doc{n}.pdf")
            continue
        target = folder / word
        target.parent.mkdir(parents=True, exist_ok=True)
        if target.exists():
            continue
        if word.endswith(".png"):
            write_png(target)
        elif word.endswith((".jpg", ".jpeg")):
            ppm = folder / "picture.ppm"
            ppm.write_bytes(b"P6 4 3 255\n" + bytes(range(36)))
            with open(target, "wb") as f:
                subprocess.run(["cjpeg", str(ppm)], stdout=f, check=True)
        else:
            shutil.copy(sample, target)
    for d in re.findall(r"--out-dir\s+(\S+)", command):
        (folder / d).mkdir(parents=True, exist_ok=True)


def main():
    problems = []
    ran = 0
    env = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8", ORVIK_LIBRARY=str(library),
               PYTHONPATH=str(src / "bindings" / "python"),
               PATH=str(tool.parent) + os.pathsep + os.environ.get("PATH", ""))
    for doc in docs:
        rel = doc.relative_to(src)
        for lang, run in (("sh", "shell"), ("python", "python")):
            found = list(blocks(doc, lang))
            if run == "shell":
                found += list(indented_blocks(doc))
            if run == "python" and found:
                # A document's Python blocks are one session: later ones use earlier names.
                found = [(found[0][0], "".join(body for _, body in found))]
            for line_no, body in found:
                commands = list(shell_commands(body)) if run == "shell" else [body]
                for command in commands:
                    with tempfile.TemporaryDirectory() as tmp:
                        folder = pathlib.Path(tmp)
                        prepare(folder, command)
                        if run == "shell":
                            argv = ["bash", "-o", "pipefail", "-c", command]
                        else:
                            (folder / "out").mkdir()
                            script = ("import os\npaths = ['in.pdf']\n" + command)
                            argv = [sys.executable, "-c", script]
                        r = subprocess.run(argv, cwd=folder, env=env, capture_output=True,
                                           text=True, timeout=120)
                        ran += 1
                        if os.environ.get("ORVIK_DOCS_VERBOSE"):
                            print(f"{rel}:{line_no}: {command[:100]!r} -> {r.returncode}")
                        if r.returncode != 0:
                            what = command if run == "shell" else "the Python example"
                            problems.append(f"{rel}:{line_no}: {what} exits {r.returncode}: "
                                            f"{(r.stderr or r.stdout).strip()[-400:]}")
    for p in problems:
        print("docs commands:", p)
    print(f"docs commands: {ran} run, {len(problems)} failed")
    sys.exit(1 if problems or ran == 0 else 0)


main()
