#!/usr/bin/env python3
"""Folder dependencies of src/, computed from #include lines.

Prints one line per folder with the folders it includes, and exits 1 when
the folders include each other in a loop (naming the folders of each loop).
A folder is the first path component under src/; src/ itself is skipped.
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_graph(src: Path) -> dict[str, set[str]]:
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    graph: dict[str, set[str]] = {f: set() for f in folders}
    for path in src.rglob("*"):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(src).parts
        if len(rel) < 2:
            continue
        owner = rel[0]
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            head = target.split("/", 1)[0]
            if "/" in target and head in folders and head != owner:
                graph[owner].add(head)
    return graph


def strongly_connected(graph: dict[str, set[str]]) -> list[list[str]]:
    """Tarjan's algorithm; returns the components with more than one folder."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    result: list[list[str]] = []
    counter = 0

    def visit(node: str) -> None:
        nonlocal counter
        index[node] = low[node] = counter
        counter += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph[node]):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                result.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return result


def main() -> int:
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    graph = folder_graph(src)
    for folder in sorted(graph):
        print(f"{folder}: {' '.join(sorted(graph[folder]))}")
    loops = strongly_connected(graph)
    for loop in loops:
        # Name the arrows inside the loop so the reader knows what to move.
        arrows = [f"{a} -> {b}" for a in loop for b in sorted(graph[a]) if b in loop]
        print(f"folder cycle: {' '.join(loop)} ({', '.join(arrows)})", file=sys.stderr)
    return 1 if loops else 0


if __name__ == "__main__":
    sys.exit(main())
