"""Every link in the project's Markdown pages resolves: a relative link to
a file or folder that is in the tree, and an anchor (#section) to a heading
of the page it points at. Links to other sites are not fetched (this
machine may have no network) but must be well formed.

    check_links.py ROOT
"""
import pathlib
import re
import subprocess
import sys
import urllib.parse

ROOT = pathlib.Path(sys.argv[1]).resolve()
LINK = re.compile(r"(?<!\!)\[(?:[^\]\[]|\[[^\]]*\])*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)|!\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^(```|~~~)")


def tracked_pages():
    out = subprocess.run(["git", "-C", str(ROOT), "ls-files", "*.md"], capture_output=True, text=True)
    if out.returncode == 0 and out.stdout.strip():
        return [ROOT / line for line in out.stdout.splitlines()]
    return sorted(p for p in ROOT.rglob("*.md") if "node_modules" not in p.parts and not p.parts[-2].startswith("build"))


def prose(text):
    """The page without its code blocks and inline code."""
    lines, inside = [], False
    for line in text.splitlines():
        if FENCE.match(line.strip()):
            inside = not inside
            continue
        if not inside:
            lines.append(re.sub(r"`[^`]*`", "", line))
    return "\n".join(lines)


def anchor(heading):
    """A heading's anchor as the Markdown renderers make it."""
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(page):
    seen, found = {}, set()
    for line in prose(page.read_text(encoding="utf-8")).splitlines():
        match = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not match:
            continue
        base = anchor(match.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else "%s-%d" % (base, count))
    return found


failures, checked = [], 0
for page in tracked_pages():
    for match in LINK.finditer(prose(page.read_text(encoding="utf-8"))):
        target = match.group(1) or match.group(2)
        checked += 1
        where = "%s: %s" % (page.relative_to(ROOT), target)
        parsed = urllib.parse.urlparse(target)
        if parsed.scheme in ("http", "https"):
            if not parsed.netloc:
                failures.append(where + ": no host")
            continue
        if parsed.scheme == "mailto":
            continue
        if parsed.scheme:
            failures.append(where + ": unknown scheme")
            continue
        path = urllib.parse.unquote(parsed.path)
        file = (page.parent / path).resolve() if path else page
        if not file.exists():
            failures.append(where + ": no such file")
            continue
        if ROOT not in file.parents and file != ROOT:
            failures.append(where + ": outside the tree")
            continue
        if parsed.fragment:
            if file.suffix != ".md" or file.is_dir():
                failures.append(where + ": an anchor into a page that is not Markdown")
            elif parsed.fragment not in anchors(file):
                failures.append(where + ": no heading for #" + parsed.fragment)

for failure in failures:
    print("broken link:", failure)
print("%d links checked, %d broken" % (checked, len(failures)))
sys.exit(1 if failures else 0)
