#!/usr/bin/env python3
"""Folders of src/ that print nothing themselves.

Library folders hand what they have to tell back to their callers (findings,
warnings, progress); only commands, the run and the printing helpers of util/
write to the standard streams. This checks the folders named in QUIET: outside
the files each one allows, no source may write to standard output or standard
error, directly or through a printing helper. Comments and string literals are
not looked at. Prints each offending line and exits 1 when there is one.
"""

import re
import sys
from pathlib import Path

# Folder -> stems of the files in it that may print (the printing helpers).
QUIET: dict[str, set[str]] = {
    "doctor": set(),
    "podman": set(),
    "util": {"output", "warnings", "progress"},
}

# Ways to reach standard output or standard error.
PRINTING = re.compile(
    r"\b(?:write_stdout|write_stderr|print_warnings|print_progress_to_stderr|warn"
    r"|printf|fprintf|vprintf|vfprintf|dprintf|puts|fputs|putchar|perror"
    r"|STDOUT_FILENO|STDERR_FILENO|stdout|stderr)\b"
    r"|\bfmt::v?print\b|\bstd::(?:cout|cerr|clog)\b|\bwrite\s*\(\s*[12]\s*,"
)

# Comments and literals, removed before the search (a message may say "stderr").
NOT_CODE = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.DOTALL,
)


def blank(match: re.Match) -> str:
    """The match with everything but its line ends removed, so line numbers stay."""
    return "\n" * match.group(0).count("\n")


def offences(src: Path) -> list[str]:
    found = []
    for folder, allowed in sorted(QUIET.items()):
        for path in sorted((src / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp") or path.stem in allowed:
                continue
            code = NOT_CODE.sub(blank, path.read_text(encoding="utf-8", errors="replace"))
            for number, line in enumerate(code.splitlines(), start=1):
                if PRINTING.search(line):
                    found.append(f"{path.relative_to(src)}:{number}: {line.strip()}")
    return found


def main() -> int:
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    found = offences(src)
    for line in found:
        print(f"prints in a quiet folder: {line}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
