#!/bin/bash
# Start-up cost: `zarnu --version` beside `docker --version` (Debian's docker.io), run in turn in
# one run, each many times; reports the median wall time of each, their ratio and each one's
# peak memory (the largest resident set of any run). Run after a build:
#
#   bench/startup.sh [BUILD_DIR]        (ZARNU_BENCH_RUNS sets the runs of each, default 300)
#
# Targets: zarnu at most 0.1 x docker's wall time and at most 4 MB of peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${ZARNU_BENCH_RUNS:-300}
zarnu=$build/cmd/zarnu/zarnu
[ -x "$zarnu" ] || { echo "build $zarnu first: cmake --build $build --target zarnu" >&2; exit 1; }
docker=$(command -v docker) || { echo "docker is missing: apt-get install docker.io" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: apt-get install time" >&2; exit 1; }

python3 - "$runs" "$zarnu" "$docker" <<'PY'
import os, statistics, sys, time

runs = int(sys.argv[1])
commands = {"zarnu --version": [sys.argv[2], "--version"],
            "docker --version": [sys.argv[3], "--version"]}
null = os.open(os.devnull, os.O_WRONLY)

def wall(argv):
    """The wall time of one run in seconds, spawned straight from here."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed" % " ".join(argv))
    return elapsed


def peak(argv):
    """The largest resident set of one run in KiB. A process spawned from here would count this
    interpreter's resident set as its own until it execs, so GNU time, which is small, starts it."""
    r, w = os.pipe()
    pid = os.posix_spawn("/usr/bin/time", ["/usr/bin/time", "-f", "%M", "-o", "/dev/fd/3"] + argv,
                         os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1),
                                                   (os.POSIX_SPAWN_DUP2, w, 3)])
    os.close(w)
    out = os.read(r, 100)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed" % " ".join(argv))
    return int(out.split()[-1])


# Both programs start from the page cache as a read from the disk fills it: a file just written
# (by the link or by strip) can sit there in large folios, of which a fault maps many more pages,
# so the same binary would show a larger resident set until its pages are read afresh.
for argv in commands.values():
    fd = os.open(argv[0], os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
    wall(argv)
walls = {name: [] for name in commands}
rss = {name: [] for name in commands}
for i in range(runs):
    # In turn, the first of each pair alternating, so that neither always follows the other.
    order = list(commands) if i % 2 == 0 else list(reversed(commands))
    for name in order:
        walls[name].append(wall(commands[name]))
        rss[name].append(peak(commands[name]))

print("%d runs of each, in turn" % runs)
print("%-18s %14s %22s" % ("", "median wall", "peak memory (max RSS)"))
for name in commands:
    print("%-18s %11.2f ms %14.2f MB (%d KB)" % (
        name, statistics.median(walls[name]) * 1e3, max(rss[name]) / 1024, max(rss[name])))
ratio = statistics.median(walls["zarnu --version"]) / statistics.median(walls["docker --version"])
peak = max(rss["zarnu --version"]) / 1024
print("zarnu / docker wall time: %.3f (target at most 0.1: %s)" % (
    ratio, "met" if ratio <= 0.1 else "missed"))
print("zarnu peak memory: %.2f MB (target at most 4 MB: %s)" % (
    peak, "met" if peak <= 4 else "missed"))
PY
