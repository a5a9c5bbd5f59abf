#!/usr/bin/env python3
"""Prints the include graph between the folders of src/ and fails on a cycle
or on an include that goes up the layers.

    tools/layers.py [-v] [SRC_DIR]

Each line names a folder and the folders it includes, with the number of
include lines behind each edge; -v also names the files. Folders that sit
on a cycle are listed with the edges that close it, includes that reach a
higher folder in the build's order (MARROWFEN_LAYERS, cmake/Layers.cmake)
with their files, and the exit status is 1. The build refuses an upward
include too; this also sees one written relative to the file ("../http/").
"""
import os
import re
import sys
from collections import defaultdict

LAYERS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "Layers.cmake")


def read_layers(path=LAYERS_FILE):
    """The folders bottom to top, from the build's own list (MARROWFEN_LAYERS)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"set\(MARROWFEN_LAYERS\b(.*?)\)", text, re.S)
    if not found:
        sys.exit(f"no MARROWFEN_LAYERS list in {path}")
    body = re.sub(r"#[^\n]*", "", found.group(1))
    return body.split()


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def included_folder(src, file, target):
    """The src/ folder a quoted include reaches: a path next to the file
    (the compiler looks there first, "../http/x.h" included) or from src/."""
    beside = os.path.normpath(os.path.join(os.path.dirname(file), target))
    if os.path.exists(beside):
        rel = os.path.relpath(beside, src)
        return None if rel.startswith("..") else rel.split(os.sep)[0]
    return target.split("/")[0] if "/" in target else None


def read_graph(src):
    """{folder: {included folder: [(file, include line)]}} for quoted includes."""
    edges = defaultdict(lambda: defaultdict(list))
    folders = set()
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        folders.add(folder)
        for root, _, names in os.walk(path):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                file = os.path.join(root, name)
                with open(file, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for include in INCLUDE.findall(text):
                    target = included_folder(src, file, include)
                    if target and target != folder:
                        edges[folder][target].append(os.path.relpath(file, src))
    return folders, edges


def cycles(folders, edges):
    """Strongly connected components of more than one folder (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, {})):
            if w not in folders:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(folders):
        if v not in index:
            visit(v)
    return found


def main(argv):
    verbose = "-v" in argv
    args = [a for a in argv if a != "-v"]
    src = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    folders, edges = read_graph(src)
    for folder in sorted(folders):
        targets = edges.get(folder, {})
        print(folder + " -> " + (", ".join(f"{t} ({len(targets[t])})" for t in sorted(targets)) or "-"))
        if verbose:
            for t in sorted(targets):
                for file in sorted(set(targets[t])):
                    print(f"    {t}: {file}")
    level = {f: i for i, f in enumerate(read_layers())}
    status = 0
    for folder in sorted(folders):
        if folder not in level:
            print(f"not in a layer: {folder} (cmake/Layers.cmake, MARROWFEN_LAYERS)")
            status = 1
            continue
        for t in sorted(edges.get(folder, {})):
            if t in level and level[t] > level[folder]:
                print(f"upward: {folder} -> {t}: " + ", ".join(sorted(set(edges[folder][t]))))
                status = 1
    found = cycles(folders, edges)
    if not found:
        print("no cycle")
        return status
    for component in found:
        members = set(component)
        print("cycle: " + " ".join(component))
        for v in component:
            for w in sorted(edges.get(v, {})):
                if w in members:
                    files = sorted(set(edges[v][w]))
                    print(f"    {v} -> {w}: " + ", ".join(files))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
