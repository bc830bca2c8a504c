#!/usr/bin/env python3
"""Checks that the modules' include and link graphs run one way and agree.

  tools/check_graph.py BUILD_DIR

The link graph is CMake's own (cmake --graphviz over BUILD_DIR, an already
configured build folder); the include graph is read from the #include lines
of every folder under src/. Fails (exit code 1) when:
  - either graph has a cycle between modules;
  - a module includes a header of a module it does not link, directly or
    through its dependencies;
  - a module or a test executable links a library, ours or a third party's,
    whose headers none of its files include, directly or through the headers
    they include (a link that runs sideways).
A module's files are the sources compile_commands.json gives its library and
every header of its folder; a test's, the sources of its executable.
Prints each module's direct links and includes, then the findings.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
TESTS = ROOT / "tests"

# Third-party link targets and the header names that show a use of them.
THIRD_PARTY_HEADERS = {
    "SQLite::SQLite3": [r"sqlite3\.h"],
    "CURL::libcurl": [r"curl/"],
    "fmt::fmt": [r"fmt/"],
    "nlohmann_json::nlohmann_json": [r"nlohmann/"],
    "PkgConfig::ZSTD": [r"zstd\.h", r"zstd_errors\.h"],
    "PkgConfig::XXHASH": [r"xxhash\.h", r"xxh3\.h"],
    "PkgConfig::SODIUM": [r"sodium\.h", r"sodium/"],
    "PkgConfig::SIMDJSON": [r"simdjson\.h"],
    "PkgConfig::BROTLI": [r"brotli/"],
    "PkgConfig::GIO": [r"gio/", r"glib\.h", r"glib/"],
    "PkgConfig::WEBKIT": [r"gtk/", r"webkit2/", r"gdk/", r"JavaScriptCore/", r"jsc/"],
    "PkgConfig::HTTPLIB": [r"httplib\.h", r"support/loopback\.h", r"support/scripted_server\.h"],
}
# Used by the toolchain itself (std::thread), or only to run the tests.
IGNORED_LINKS = {"Threads::Threads", "GTest::gtest", "GTest::gtest_main", "GTest::gmock"}

INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
EDGE_COMMENT = re.compile(r"//\s*(\S+)\s*->\s*(\S+)\s*$")


def link_graph(build_dir):
    """Direct link edges {target: set(dependency)} from CMake's graphviz output."""
    with tempfile.TemporaryDirectory() as out:
        dot = os.path.join(out, "graph.dot")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", build_dir, f"--graphviz={dot}"],
                       check=True, stdout=subprocess.DEVNULL)
        edges = defaultdict(set)
        with open(dot) as text:
            for line in text:
                found = EDGE_COMMENT.search(line)
                if found and found.group(1) != found.group(2):
                    edges[found.group(1)].add(found.group(2))
        return edges


def includes_of(paths):
    """The names that `paths` include themselves."""
    names = set()
    for path in paths:
        if path.exists():  # a generated source appears only once built
            names.update(INCLUDE_LINE.findall(path.read_text(errors="replace")))
    return names


def includes_through(paths):
    """The names that `paths` include, and those their own headers include in turn."""
    names, pending, seen = set(), list(paths), set()
    while pending:
        path = pending.pop()
        if path in seen or not path.exists():
            continue
        seen.add(path)
        for name in INCLUDE_LINE.findall(path.read_text(errors="replace")):
            names.add(name)
            pending.extend(base / name for base in (SRC, TESTS, path.parent) if (base / name).is_file())
    return names


def sources_by_target(build_dir):
    """{target: [.cpp files]} from the build's compile_commands.json."""
    by_target = defaultdict(list)
    with open(os.path.join(build_dir, "compile_commands.json")) as text:
        for entry in json.load(text):
            found = re.search(r"CMakeFiles/([^/ ]+)\.dir/", entry["command"])
            if found:
                by_target[found.group(1)].append(Path(entry["file"]))
    return by_target


def module_files(folder, compiled):
    """The module's compiled sources and every header of its folder."""
    headers = [p for p in (SRC / folder).glob("**/*") if p.suffix in (".h", ".in") and p.is_file()]
    return compiled + headers


def module_folders():
    return sorted(p.name for p in SRC.iterdir() if (p / "CMakeLists.txt").exists())


def module_target(folder):
    return f"qvl_{folder}"


def folder_of_include(name, folders):
    head = name.split("/", 1)[0]
    return head if "/" in name and head in folders else None


def uses_third_party(target, names):
    patterns = THIRD_PARTY_HEADERS.get(target)
    if patterns is None:
        return None  # not one we can judge by headers
    return any(re.match(p, n) for p in patterns for n in names)


def find_cycle(edges, nodes):
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(edges.get(node, ())):
            if nxt not in nodes:
                continue
            if state.get(nxt) == "open":
                return trail + [node, nxt]
            if nxt not in state:
                cycle = visit(nxt, trail + [node])
                if cycle:
                    return cycle
        state[node] = "done"
        return None

    for node in sorted(nodes):
        if node not in state:
            cycle = visit(node, [])
            if cycle:
                return cycle
    return None


def closure(edges, start):
    seen, stack = set(), [start]
    while stack:
        for nxt in edges.get(stack.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                stack.append(nxt)
    return seen


def test_targets(compiled):
    """{test target: its sources}, for the executables built from tests/."""
    return {name: files for name, files in compiled.items()
            if files and all(TESTS in f.parents for f in files)}


def check_links(owner, direct, names, folders, findings):
    for dependency in sorted(direct):
        if dependency in IGNORED_LINKS:
            continue
        if dependency.startswith("qvl_") and dependency[4:] in folders:
            used = any(folder_of_include(n, folders) == dependency[4:] for n in names)
        else:
            used = uses_third_party(dependency, names)
        if used is False:
            findings.append(f"{owner} links {dependency} but includes none of its headers")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    edges = link_graph(sys.argv[1])
    compiled = sources_by_target(sys.argv[1])
    folders = module_folders()
    modules = {module_target(f) for f in folders if module_target(f) in edges}
    findings = []

    include_edges = defaultdict(set)
    print("module: links | includes")
    for folder in folders:
        target = module_target(folder)
        files = module_files(folder, compiled.get(target, []))
        names = includes_of(files)
        included = {f for f in (folder_of_include(n, folders) for n in names) if f and f != folder}
        include_edges[folder] = included
        direct = edges.get(target, set())
        linked_modules = {d[4:] for d in closure(edges, target) if d in modules}
        print(f"  {folder}: {' '.join(sorted(d for d in direct if d not in IGNORED_LINKS))} | "
              f"{' '.join(sorted(included))}")
        for missing in sorted(included - linked_modules):
            findings.append(f"{target} includes {missing}/ without linking {module_target(missing)}")
        check_links(target, direct, includes_through(files), folders, findings)

    for test, files in sorted(test_targets(compiled).items()):
        check_links(test, edges.get(test, set()), includes_through(files), folders, findings)

    link_cycle = find_cycle(edges, modules)
    if link_cycle:
        findings.append("link cycle: " + " -> ".join(link_cycle))
    include_cycle = find_cycle(include_edges, set(folders))
    if include_cycle:
        findings.append("include cycle between folders: " + " -> ".join(include_cycle))

    print(f"{len(modules)} modules; link graph {'has a cycle' if link_cycle else 'one-way'}; "
          f"include graph {'has a cycle' if include_cycle else 'one-way'}")
    for finding in findings:
        print("FAIL:", finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
