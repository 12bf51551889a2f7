#!/usr/bin/env python3
"""Writes the start-up symbol order of the zarnu binary (cmake/startup-order.txt).

A short command such as `zarnu --version` runs about 150 KB of code, spread over the whole
14 MB text of the static binary: libc's start-up, libstdc++'s locale, the libraries' static
initialisers, the parser. The kernel maps 64 KiB around each page a process touches, so each
scattered function costs a 64 KiB window of resident memory. The link (lld's
--symbol-ordering-file) places the sections of the symbols listed here first, together, so that
start-up touches a few windows instead of forty.

  cmake/startup_order.py BUILD/cmd/zarnu/zarnu > cmake/startup-order.txt

Give it an unstripped build of the binary. It lists every function that callgrind (valgrind)
sees run in `zarnu --version` and `zarnu --help`, then, since valgrind's processor picks other
variants of libc's string functions than the real one, adds the functions in which the real
runs take a page fault (perf), and keeps the symbols of the file it replaces, so that a second
run over a binary linked with the first list adds what the new layout brought to light. A stale
name costs nothing: the linker skips a symbol the binary no longer has.
"""
import os
import re
import subprocess
import sys
import tempfile

RUNS = [["--version"], ["--help"]]
ORDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "startup-order.txt")


def callgrind_functions(binary, args, work):
    out = os.path.join(work, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out,
                    binary] + args, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    names = set()
    with open(out, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"c?fn=\(\d+\) (\S+)", line)
            if m:
                # callgrind marks a recursion level with 'N.
                names.add(re.sub(r"'\d+$", "", m[1]))
    return names


def text_symbols(binary):
    """The functions of the binary as (start, end, name), sorted, and the names that more than one
    symbol has (the local copies of an inline function in many objects: ordering one would move
    the whole text of each of those objects into the start-up's pages)."""
    syms = []
    seen, shared = set(), set()
    nm = subprocess.run(["nm", "-S", "--defined-only", binary], check=True, capture_output=True,
                        text=True).stdout
    for line in nm.splitlines():
        p = line.split()
        if len(p) == 4 and p[2] in "tTwWi":
            start = int(p[0], 16)
            syms.append((start, start + int(p[1], 16), p[3]))
            if p[3] in seen:
                shared.add(p[3])
            seen.add(p[3])
    syms.sort()
    return syms, shared


def faulting_functions(binary, args, syms, work):
    data = os.path.join(work, "faults.data")
    try:
        subprocess.run(["perf", "record", "-q", "-e", "exceptions:page_fault_user", "-o", data,
                        binary] + args, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        trace = subprocess.run(["perf", "script", "-i", data, "-F", "trace"], check=True,
                               capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        print("perf is missing or may not trace page faults; callgrind's list only",
              file=sys.stderr)
        return set()
    names = set()
    for m in re.finditer(r"ip=(0x[0-9a-f]+) error_code=(0x[0-9a-f]+)", trace):
        if not int(m[2], 16) & 0x10:  # not an instruction fetch
            continue
        ip = int(m[1], 16)
        for start, end, name in syms:
            if start <= ip < end:
                names.add(name)
                break
    return names


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    syms, shared = text_symbols(binary)
    known = {name for _, _, name in syms} - shared
    names = set()
    with tempfile.TemporaryDirectory() as work:
        for args in RUNS:
            names |= callgrind_functions(binary, args, work)
            names |= faulting_functions(binary, args, syms, work)
    if os.path.exists(ORDER):
        with open(ORDER, encoding="utf-8") as f:
            names |= {l.strip() for l in f if l.strip() and not l.startswith("#")}
    # Sorted so that a change shows as lines added or removed.
    for name in sorted(n for n in names if n in known):
        print(name)


if __name__ == "__main__":
    main()
