#!/usr/bin/env python3
"""Writes the licence notice of the zarnu binary and a C++ source that holds it.

The notice names every Debian source package whose code a static link of zarnu takes in: the
archives and objects the linker loaded (read from its map file) and the headers the compiler read
for the objects it used (read from the compiler's dependency files, or from Ninja's deps log,
which keeps them once Ninja has read them). Each file is mapped to its binary package with
`dpkg -S`, each binary package to its source package and version with dpkg-query. The SPDX
identifier of each source package comes from the committed table; a package missing from it
fails the step.

  notice.py --map probe.map --build-dir <build> --source-dir <source> --table licenses.txt
            --text notice.txt --cpp notice.cpp
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import zlib

HEADING = "Third-party code in the zarnu binary and its licenses.\n"
SOURCE_BROWSER = "https://sources.debian.org/src/{source}/{version}/debian/copyright/"


def fail(message):
    sys.stderr.write("license notice: " + message + "\n")
    sys.exit(1)


def linked_files(map_path):
    """The archives with at least one member in the link, the members of each, and the objects
    loaded directly."""
    members = {}
    loaded = []
    member_line = re.compile(r"^(\S+)\(([^()]+)\)(\s|$)")
    in_members = False
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("Archive member included"):
                in_members = True
                continue
            if line.startswith("Discarded input sections") or line.startswith("Memory Configuration"):
                in_members = False
            if in_members:
                m = member_line.match(line)
                if m:
                    members.setdefault(m.group(1), set()).add(m.group(2))
                continue
            if line.startswith("LOAD "):
                path = line[5:].strip()
                if path.endswith(".o"):
                    loaded.append(path)
    return members, loaded


def read_ninja_deps(build_dir):
    """Ninja's deps log (format version 4) as {output path: [input paths]}; later records of an
    output replace earlier ones. Read only: a record that is still being written is left out."""
    path = os.path.join(build_dir, ".ninja_deps")
    if not os.path.exists(path):
        return {}
    with open(path, "rb") as f:
        data = f.read()
    magic = b"# ninjadeps\n"
    if not data.startswith(magic):
        fail(".ninja_deps is not a Ninja deps log")
    (version,) = struct.unpack_from("<i", data, len(magic))
    if version != 4:
        fail("Ninja deps log version %d is not supported" % version)
    pos = len(magic) + 4
    paths = []
    deps = {}
    while pos + 4 <= len(data):
        (head,) = struct.unpack_from("<I", data, pos)
        size = head & 0x7FFFFFFF
        if pos + 4 + size > len(data):
            break
        body = data[pos + 4 : pos + 4 + size]
        pos += 4 + size
        if head & 0x80000000:
            # A deps record: output id, mtime (8 bytes), input ids.
            out, = struct.unpack_from("<i", body, 0)
            ids = struct.unpack_from("<%di" % ((size - 12) // 4), body, 12)
            if out < len(paths) and all(i < len(paths) for i in ids):
                deps[paths[out]] = [paths[i] for i in ids]
        else:
            # A path record: the path padded with NULs to 4 bytes, then its checksum.
            name = body[:-4].rstrip(b"\0").decode("utf-8", "surrogateescape")
            paths.append(name)
    return deps


def read_depfile(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read().replace("\\\n", " ")
    files = []
    for line in text.splitlines():
        if ":" not in line:
            continue
        _, _, rest = line.partition(": ")
        files.extend(p.replace("\\ ", " ") for p in re.split(r"(?<!\\)\s+", rest.strip()) if p)
    return files


def object_of(build_dir, archive, member):
    """The object file of archive member as CMake lays it out: <dir>/CMakeFiles/<target>.dir/**."""
    folder = os.path.dirname(archive)
    name = os.path.basename(archive)
    if not (name.startswith("lib") and name.endswith(".a")):
        return None
    target_dir = os.path.join(build_dir, folder, "CMakeFiles", name[3:-2] + ".dir")
    for root, _, files in os.walk(target_dir):
        if member in files:
            return os.path.relpath(os.path.join(root, member), build_dir)
    return None


def inside(path, folder):
    return os.path.commonpath([path, folder]) == folder


def system_files(args):
    """Absolute, normalised paths of every file outside the source and build folders that the
    link took in or that the compiler read for an object in the link."""
    build_dir = os.path.abspath(args.build_dir)
    source_dir = os.path.abspath(args.source_dir)
    members, loaded = linked_files(args.map)
    if not members and not loaded:
        fail("%s lists nothing the link took in" % args.map)

    files = set()
    objects = []
    for archive, names in members.items():
        path = os.path.normpath(os.path.join(build_dir, archive))
        if inside(path, build_dir) or inside(path, source_dir):
            for member in names:
                obj = object_of(build_dir, archive, member)
                if obj is None:
                    fail("no object file for %s(%s)" % (archive, member))
                objects.append(obj)
        else:
            files.add(path)
    for obj in loaded:
        path = os.path.normpath(os.path.join(build_dir, obj))
        if inside(path, build_dir) or inside(path, source_dir):
            objects.append(os.path.relpath(path, build_dir))
        else:
            files.add(path)

    ninja = None
    for obj in objects:
        depfile = os.path.join(build_dir, obj + ".d")
        if os.path.exists(depfile):
            inputs = read_depfile(depfile)
        else:
            if ninja is None:
                ninja = read_ninja_deps(build_dir)
            if obj not in ninja:
                fail("the compiler's dependencies of %s are unknown; rebuild it" % obj)
            inputs = ninja[obj]
        for p in inputs:
            path = os.path.normpath(os.path.join(build_dir, p))
            if not (inside(path, build_dir) or inside(path, source_dir)):
                files.add(path)
    return sorted(files)


def owners(files):
    """{file: binary package} by dpkg -S; a file no package owns fails the step."""
    out = {}
    chunk = 500
    for i in range(0, len(files), chunk):
        part = files[i : i + chunk]
        r = subprocess.run(["dpkg", "-S", *part], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            if line.startswith("diversion "):
                continue
            pkgs, sep, path = line.partition(": ")
            if not sep:
                continue
            pkg = pkgs.split(", ")[0].split(":")[0]
            out.setdefault(path, pkg)
    for f in files:
        if f in out:
            continue
        # dpkg may list the file under the name its links resolve to.
        real = os.path.realpath(f)
        r = subprocess.run(["dpkg", "-S", real], capture_output=True, text=True)
        line = r.stdout.splitlines()[0] if r.returncode == 0 and r.stdout else ""
        pkgs, sep, _ = line.partition(": ")
        if not sep:
            fail("no Debian package owns %s" % f)
        out[f] = pkgs.split(", ")[0].split(":")[0]
    return out


def sources(packages):
    """{binary package: (source package, source version)}."""
    r = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package} ${source:Package} ${source:Version}\n", *packages],
        capture_output=True,
        text=True,
    )
    if r.returncode != 0:
        fail("dpkg-query: " + r.stderr.strip())
    out = {}
    for line in r.stdout.splitlines():
        pkg, src, version = line.split(" ")
        out[pkg] = (src, version)
    return out


def read_table(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, _, spdx = line.partition(" ")
            if not spdx.strip():
                fail("%s:%d: no SPDX identifier for %s" % (path, n, name))
            table[name] = spdx.strip()
    return table


def notice(args):
    table = read_table(args.table)
    by_file = owners(system_files(args))
    packages = sorted(set(by_file.values()))
    by_package = sources(packages)
    entries = {}
    for pkg in packages:
        src, version = by_package[pkg]
        entries.setdefault((src, version), []).append(pkg)
    missing = sorted({src for src, _ in entries if src not in table})
    if missing:
        fail(
            "no SPDX identifier for the source package(s) %s; add them to %s"
            % (", ".join(missing), args.table)
        )
    text = [HEADING, "\n"]
    for (src, version), pkgs in sorted(entries.items()):
        copyright_file = None
        for pkg in sorted(pkgs):
            path = "/usr/share/doc/%s/copyright" % pkg
            if os.path.exists(path):
                copyright_file = path
                break
        if copyright_file is None:
            fail("no copyright file for %s (packages %s)" % (src, ", ".join(pkgs)))
        with open(copyright_file, encoding="utf-8", errors="surrogateescape") as f:
            body = f.read()
        if not body.endswith("\n"):
            body += "\n"
        text.append("=" * 80 + "\n")
        text.append("%s %s (%s)\n" % (src, version, table[src]))
        text.append(SOURCE_BROWSER.format(source=src, version=version) + "\n")
        text.append("\n")
        text.append(body)
        text.append("\n\n")
    return "".join(text)


def cpp_literal(data):
    out = []
    for line in data.splitlines(keepends=True):
        piece = ['"']
        for b in line:
            if b == 0x22 or b == 0x5C:
                piece.append("\\" + chr(b))
            elif b == 0x0A:
                piece.append("\\n")
            elif 0x20 <= b < 0x7F and b != 0x3F:
                piece.append(chr(b))
            else:
                piece.append("\\%03o" % b)
        piece.append('"')
        out.append("".join(piece))
    return "\n    ".join(out) if out else '""'


def write(path, data, mode="w"):
    tmp = path + ".tmp"
    with open(tmp, mode) as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser()
    for name in ("map", "build-dir", "source-dir", "table", "text", "cpp"):
        p.add_argument("--" + name, required=True)
    args = p.parse_args()
    text = notice(args).encode("utf-8", "surrogateescape")
    write(args.text, text, "wb")
    # Kept as one zlib stream: the copyright files compress to about a seventh, most of it
    # Boost's, and only version --licenses reads them.
    packed = zlib.compress(text, 9)
    write(
        args.cpp,
        "// Made by cmake/notice.py when building; it lists what the link takes in.\n"
        '#include "cmd/zarnu/shared/notice.h"\n\n'
        "namespace zarnu::cmd {\n\n"
        "CompressedNotice compressedLicenseNotice() {\n"
        "  static constexpr char kZlib[] =\n    " + cpp_literal(packed) + ";\n"
        "  return {{kZlib, sizeof kZlib - 1}, %d};\n" % len(text) +
        "}\n\n"
        "}  // namespace zarnu::cmd\n",
    )


if __name__ == "__main__":
    main()
