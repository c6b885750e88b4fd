#!/usr/bin/env bash
# Every relative link of the README, of docs/*.md and of bench/README.md
# leads to a file that exists, and a link to a heading (#anchor) of a
# Markdown file to a heading it has, by the anchors GitHub makes of
# headings. Links inside code blocks and to other sites are not followed.
# Usage: doc-links.sh SOURCE_DIR
set -euo pipefail
root=${1:?usage: doc-links.sh SOURCE_DIR}
cd "$root"
/usr/bin/python3 - README.md docs/*.md bench/README.md <<'PYEOF'
import os, re, sys

def outside_code(path):
    inside = False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            inside = not inside
        elif not inside:
            yield line

def anchors(path):
    found = set()
    for line in outside_code(path):
        heading = re.match(r"#+\s+(.*)", line)
        if heading:
            text = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower())
            found.add(text.replace(" ", "-"))
    return found

broken = checked = 0
for path in sys.argv[1:]:
    text = "".join(outside_code(path))
    for link in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", link):
            continue
        checked += 1
        file, _, anchor = link.partition("#")
        target = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.isfile(target):
            print(f"{path}: {link}: no file {target}")
            broken += 1
        elif anchor and target.endswith(".md") and anchor not in anchors(target):
            print(f"{path}: {link}: {target} has no heading #{anchor}")
            broken += 1
if checked == 0:
    sys.exit("no links found")
print(f"{checked} links checked, {broken} broken")
sys.exit(1 if broken else 0)
PYEOF
