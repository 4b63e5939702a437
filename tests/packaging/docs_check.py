#!/usr/bin/env python3
"""docs_check.py SOURCE_DIR ORVIK_STAMP: the README, the man page and the sources agree.

- the README's C example is examples/stamp.c, byte for byte;
- the README's copy of `orvik-stamp --help` is what the command prints;
- the man page describes every option the command lists and names the version, which has
  its own section in CHANGELOG.md;
- every message the library sets with set_error appears in the README's list.
"""
import pathlib
import re
import subprocess
import sys

src = pathlib.Path(sys.argv[1])
tool = sys.argv[2]
readme = (src / "README.md").read_text(encoding="utf-8")
problems = []


def fenced_after(marker, lang):
    at = readme.find(marker)
    if at < 0:
        return None
    m = re.compile(r"```" + lang + r"\n(.*?)```", re.S).search(readme, at)
    return m.group(1) if m else None


example = (src / "examples" / "stamp.c").read_text(encoding="utf-8")
if fenced_after("`examples/stamp.c`", "c") != example:
    problems.append("the README's C example differs from examples/stamp.c")

usage = subprocess.run([tool, "--help"], capture_output=True, text=True, check=True).stdout
if fenced_after("`orvik-stamp --help` prints", "") != usage:
    problems.append("the README's usage text differs from `orvik-stamp --help`")

man = (src / "man" / "orvik-stamp.1").read_text(encoding="utf-8").replace("\\-", "-")
for option in sorted(set(re.findall(r"^\s+(--[a-z]+)", usage, re.M))):
    if not re.search(r"^\.B[IR]? " + re.escape(option) + r"\b", man, re.M):
        problems.append(f"the man page does not describe {option}")

# The version the command reports is the man page's and has its own changelog entry.
version = subprocess.run([tool, "--version"], capture_output=True, text=True,
                         check=True).stdout.split()[-1]
if not re.search(r'^\.TH .*"orvik ' + re.escape(version) + '"', man, re.M):
    problems.append(f"the man page's title line does not name orvik {version}")
changelog = (src / "CHANGELOG.md").read_text(encoding="utf-8")
if not re.search(r"^## " + re.escape(version) + r"\b", changelog, re.M):
    problems.append(f"CHANGELOG.md has no section for {version}")

# Messages: the string literals passed to set_error, adjacent literals joined.
literal = r'"(?:[^"\\]|\\.)*"'
call = re.compile(r"set_error\(\s*(?:ErrorCode::\w+\s*,\s*)?((?:" + literal + r"\s*)+)")
for path in sorted((src / "orvik").glob("**/*.cpp")):
    for m in call.finditer(path.read_text(encoding="utf-8")):
        raw = "".join(re.findall(literal, m.group(1)))
        text = re.sub(r'"\s*"', "", raw)[1:-1]
        text = text.encode("latin-1", "backslashreplace").decode("unicode_escape")
        text = text.encode("latin-1").decode("utf-8")
        parts = re.split(r"%[-0-9.*]*l?[sdz]u?", text)
        if not re.search(r"[A-Za-z]", "".join(parts)):
            continue  # only passes another message on ("%s: %s")
        # A placeholder stands for one <name> of the README, or a character's "<code> (<char>)".
        pattern = r"<[a-z]+>(?: \(<[a-z]+>\))?".join(re.escape(p) for p in parts)
        if not re.search(r"^\|[^\n]*`" + pattern + "`", readme, re.M):
            problems.append(f"the README does not list \"{text}\" ({path.name})")

for p in problems:
    print("docs check:", p)
sys.exit(1 if problems else 0)
