#!/usr/bin/env python3
"""Fails when a target includes a header of a target it does not link directly, or, with
--unity, when two sources of one target define the same file-local name.

The manifest, written by zarnu_check_includes() in cmake/zarnu.cmake, lists every target of the
build with its folder, its sources, the targets it links directly and the name of the list that
states them (DEPS, TEST_DEPS or target_link_libraries). A header belongs to the target that
compiles it or the source of the same name (x.h to x.cpp, x.pb.h to x.pb.cc); a header without
one belongs to the libraries of its folder (to every target of a folder without one), or, named
*_testing.h, to the folder's test programs; a subfolder without targets counts as its parent.

Each target is checked on the files it compiles: its sources and, through them, the headers that
are its own. An include of another target's header is allowed when the including target links
that target directly; the header's own includes are that target's business. A test program may
also include what the libraries of its own folder that it links may: a package's tests use what
the package's DEPS name, and TEST_DEPS add what only the tests use. A failure names the
file, the line and the entry the list lacks; the depfile lists every file read, so that the build
runs the check again when one of them changes.

A unity build compiles a target's sources in batches, one translation unit a batch, so the names
that a source keeps to itself (in an anonymous namespace, or static) meet those of the others in
its batch: the same name twice fails to compile in one batch and not in another, and two
functions of one name and different parameters become overloads of each other without a word.
With --unity, a name defined file-local in two sources of one target fails the check wherever
the batches fall, naming both places; aliases (using, namespace x = y) are left alone.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
HEADER_EXTENSIONS = (".h", ".hpp")
SOURCE_EXTENSIONS = (".cpp", ".cc", ".c")
# The lists of the test programs that zarnu_test makes (zarnu_package's TEST_DEPS among them).
TEST_LISTS = ("DEPS", "TEST_DEPS")


class Target:
    def __init__(self, name, kind, folder, list_name):
        self.name = name
        self.kind = kind
        self.folder = folder
        self.list_name = list_name
        self.sources = []
        self.links = set()


def read_manifest(path):
    targets, roots, top = {}, [], None
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "top":
                top = fields[1:]
            elif fields[0] == "root":
                roots.append(fields[1])
            elif fields[0] == "target":
                current = Target(*fields[1:5])
                targets[current.name] = current
            elif fields[0] == "source":
                current.sources.append(os.path.normpath(fields[1]))
            elif fields[0] == "link":
                current.links.add(fields[1])
    return top, roots, targets


def stem(path):
    for ext in HEADER_EXTENSIONS + SOURCE_EXTENSIONS:
        if path.endswith(ext):
            return path[: -len(ext)]
    return path


class Owners:
    """Which targets a file belongs to."""

    def __init__(self, targets):
        self.by_file, self.by_stem, self.by_folder = {}, {}, {}
        for t in targets.values():
            for s in t.sources:
                self.by_file.setdefault(s, set()).add(t.name)
                self.by_stem.setdefault(stem(s), set()).add(t.name)
            self.by_folder.setdefault(t.folder, []).append(t)

    def known(self, path):
        return path in self.by_file or stem(path) in self.by_stem

    def of(self, path):
        if path in self.by_file:
            return self.by_file[path]
        if stem(path) in self.by_stem:
            return self.by_stem[stem(path)]
        # A header of a subfolder that no target names (cmd/zarnu/shared/) belongs to the
        # targets of the nearest folder above it that has some.
        folder = os.path.dirname(path)
        here = self.by_folder.get(folder, [])
        while not here and os.path.dirname(folder) != folder:
            folder = os.path.dirname(folder)
            here = self.by_folder.get(folder, [])
        if os.path.basename(path).endswith("_testing.h"):
            tests = {t.name for t in here if t.kind == "EXECUTABLE"}
            if tests:
                return tests
        libraries = {t.name for t in here if t.kind == "STATIC_LIBRARY"}
        return libraries or {t.name for t in here}


def resolve(including, quote, name, roots, owners):
    candidates = []
    if quote == '"':
        candidates.append(os.path.join(os.path.dirname(including), name))
    candidates += [os.path.join(r, name) for r in roots]
    for c in candidates:
        c = os.path.normpath(c)
        if os.path.isfile(c) or owners.known(c):
            return c
    return None


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1), m.group(2)


def entry(target, owner):
    # A package's lists name packages (DEPS base); other lists name targets.
    if target.list_name in ("DEPS", "TEST_DEPS") and owner.startswith("zarnu_"):
        return owner[len("zarnu_") :]
    return owner


def check(top, roots, targets):
    source_dir, binary_dir = top
    owners = Owners(targets)
    read, failures = set(), []

    def shown(path):
        return os.path.relpath(path, source_dir)

    def project(path):
        inside = lambda d: os.path.commonpath([path, d]) == d
        return inside(source_dir) or inside(binary_dir)

    for target in sorted(targets.values(), key=lambda t: t.name):
        allowed = target.links | {target.name}
        if target.kind == "EXECUTABLE" and target.list_name in TEST_LISTS:
            # The tests of a folder's library may include what the library may.
            for name in target.links:
                library = targets.get(name)
                if library is not None and library.folder == target.folder:
                    allowed |= library.links
        todo = [s for s in target.sources if s.endswith(SOURCE_EXTENSIONS + HEADER_EXTENSIONS)]
        seen = set(todo)
        while todo:
            path = todo.pop()
            # Generated files are not ours to check, nor are files outside the tree.
            if not hand_written(path, binary_dir):
                continue
            read.add(path)
            for line, quote, name in includes(path):
                header = resolve(path, quote, name, roots, owners)
                if header is None or not project(header):
                    continue
                mine = owners.of(header)
                if target.name in mine:
                    if header not in seen:
                        seen.add(header)
                        todo.append(header)
                    continue
                if mine & allowed:
                    continue
                if not mine:
                    failures.append(f"{shown(path)}:{line}: includes {name}, which no target builds")
                    continue
                owner = sorted(mine)[0]
                failures.append(
                    f"{shown(path)}:{line}: {target.name} includes {name} of {owner}, "
                    f"which its {target.list_name} do not name: add {entry(target, owner)}"
                )
    return sorted(set(failures)), read


LOCAL_TYPE = re.compile(r"^(?:template <.*> )?(?:class|struct|union|enum(?: class)?) (\w+)\b(?!;)")
LOCAL_NAME = re.compile(
    r"^(?:template <[^>]*> )?(?:(?:static|inline|constexpr|const|extern|thread_local) )*"
    r"[\w:<>,*& ]*?[ *&](\w+)\s*(?:\(|=|\{|;|\[)"
)
RAW_STRING = re.compile(r'R"([^(\s]*)\(')


def local_names(path):
    """The names that source path defines file-local, each with its first line."""
    names = {}
    anonymous, raw_end = False, None
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            if raw_end is not None:
                if raw_end in line:
                    raw_end = None
                continue
            m = RAW_STRING.search(line)
            if m and (")" + m.group(1) + '"') not in line[m.end() :]:
                raw_end = ")" + m.group(1) + '"'
            if line.startswith("namespace {"):
                anonymous = True
                continue
            if anonymous and line.rstrip() == "}  // namespace":
                anonymous = False
                continue
            if not (anonymous or line.startswith("static ")):
                continue
            if line.startswith(("using ", "namespace ", "#", "//", " ", "\t", "}")):
                continue
            m = LOCAL_TYPE.match(line) or LOCAL_NAME.match(line)
            if m and m.group(1) != "operator":
                names.setdefault(m.group(1), number)
    return names


def hand_written(path, binary_dir):
    """Whether path is a file of the tree rather than one the build generates."""
    return os.path.commonpath([path, binary_dir]) != binary_dir and os.path.isfile(path)


def check_local_names(top, targets):
    source_dir, binary_dir = top
    failures = []
    for target in sorted(targets.values(), key=lambda t: t.name):
        first = {}
        for source in sorted(target.sources):
            # Generated sources are left out, as by the include check: some are written by
            # programs that wait for the check.
            if not source.endswith(SOURCE_EXTENSIONS) or not hand_written(source, binary_dir):
                continue
            for name, line in local_names(source).items():
                where = f"{os.path.relpath(source, source_dir)}:{line}"
                if name in first:
                    failures.append(
                        f"{where}: {name} is file-local here and in {first[name]}, which "
                        f"{target.name} may compile in one batch: rename one"
                    )
                else:
                    first[name] = where
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--stamp", required=True)
    parser.add_argument("--depfile", required=True)
    parser.add_argument("--unity", action="store_true")
    args = parser.parse_args()

    top, roots, targets = read_manifest(args.manifest)
    failures, read = check(top, roots, targets)
    if args.unity:
        failures += check_local_names(top, targets)
        read |= {s for t in targets.values() for s in t.sources if hand_written(s, top[1])}
    with open(args.depfile, "w", encoding="utf-8") as f:
        deps = " ".join(p.replace(" ", "\\ ") for p in sorted(read))
        f.write(f"{args.stamp}: {deps}\n")
    if failures:
        for f in failures:
            print(f, file=sys.stderr)
        print(f"{len(failures)} failure(s) of the include check", file=sys.stderr)
        return 1
    with open(args.stamp, "w", encoding="utf-8") as f:
        f.write("")
    return 0


if __name__ == "__main__":
    sys.exit(main())
