#!/usr/bin/env python3
"""Writes the start-up symbol order of the zarnu binary (cmake/startup-order.txt).

A short command such as `zarnu --version` runs about 150 KB of code, spread over the whole
14 MB text of the static binary: libc's start-up, libstdc++'s locale, the libraries' static
initialisers, the parser. The kernel maps 64 KiB around each page a process touches, so each
scattered function costs a 64 KiB window of resident memory and a page fault; so does each
scattered static object that start-up reads or writes. The link (lld's --symbol-ordering-file)
places the sections of the symbols listed here first in their output sections, together: a
section is an object file's whole text where its library was built without
-ffunction-sections, so start-up still touches about twenty text windows, not the forty-six it
did.

  cmake/startup_order.py BUILD/cmd/zarnu/zarnu > cmake/startup-order.txt

Give it an unstripped Release build of the binary (valgrind and perf, Debian's valgrind and
linux-perf, must be installed). It lists every function that callgrind sees run in
`zarnu --version` and `zarnu --help` and every data symbol that lackey sees them read or write,
then, since valgrind's processor picks other variants of libc's string functions than the real
one, adds the functions in which the real runs take a page fault, and keeps the symbols of the
file it replaces, so that a second run over a binary linked with the first list adds what the
new layout brought to light. It leaves out a name that more than one symbol has. A stale name
costs nothing: the linker skips a symbol the binary no longer has.
"""
import bisect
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


def symbols(binary):
    """The functions of the binary as (start, end, name), its data as the same, both sorted, and
    the names that more than one symbol has (the local copies of an inline function in many
    objects: ordering one would move the whole text of each of those objects into the start-up's
    pages)."""
    text, data = [], []
    seen, shared = set(), set()
    nm = subprocess.run(["nm", "-S", "--defined-only", binary], check=True, capture_output=True,
                        text=True).stdout
    for line in nm.splitlines():
        p = line.split()
        if len(p) != 4:
            continue
        start = int(p[0], 16)
        sym = (start, start + max(int(p[1], 16), 1), p[3])
        if p[2] in "tTwWi":
            text.append(sym)
        elif p[2] in "dDbBrRvV":
            data.append(sym)
        else:
            continue
        if p[3] in seen:
            shared.add(p[3])
        seen.add(p[3])
    text.sort()
    data.sort()
    return text, data, shared


def data_touched(binary, args, data, work):
    """The data symbols that lackey (valgrind) sees read or written: their sections go first in
    .rodata, .data and .bss, as the functions' do in .text."""
    log = os.path.join(work, "lackey.txt")
    subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes", "--log-file=" + log, binary]
                   + args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    starts = [start for start, _, _ in data]
    names = set()
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r" [LSM] ([0-9a-f]+),", line)
            if not m:
                continue
            a = int(m[1], 16)
            i = bisect.bisect_right(starts, a) - 1
            if i >= 0 and data[i][0] <= a < data[i][1]:
                names.add(data[i][2])
    return names


def faulting_functions(binary, args, text, work):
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
        for start, end, name in text:
            if start <= ip < end:
                names.add(name)
                break
    return names


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    text, data, shared = symbols(binary)
    known = {name for _, _, name in text + data} - shared
    names = set()
    with tempfile.TemporaryDirectory() as work:
        for args in RUNS:
            names |= callgrind_functions(binary, args, work)
            names |= faulting_functions(binary, args, text, work)
            names |= data_touched(binary, args, data, work)
    if os.path.exists(ORDER):
        with open(ORDER, encoding="utf-8") as f:
            names |= {l.strip() for l in f if l.strip() and not l.startswith("#")}
    # Sorted so that a change shows as lines added or removed.
    for name in sorted(n for n in names if n in known):
        print(name)


if __name__ == "__main__":
    main()
