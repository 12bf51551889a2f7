#!/bin/bash
# Build cost: a clean build of every target of this tree beside one of a baseline commit, built
# in turn on this machine in one run, each in a fresh build folder with the default settings
# (`cmake -S . -B <dir> -G Ninja`, then `cmake --build <dir>`). Reports the processor time of each
# build (user and system time summed over all its steps), their ratio, the wall time and the load
# before each; then the processor time of four small command files compiled alone with their
# build's options beside a file that includes only six standard headers, the best of three runs
# of each.
#
#   bench/build.sh [BASE]      (BASE: default 55f9ad7, the commit before the build was made quick)
#
# Targets: this tree's build at most 0.5 x the baseline's; the four command files at most 8 x the
# standard-headers file. ZARNU_BENCH_JOBS sets the build's parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-55f9ad7}
jobs=${ZARNU_BENCH_JOBS:-$(nproc)}
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: apt-get install time" >&2; exit 1; }

work=$(mktemp -d /tmp/zarnu-bench-build.XXXXXX)
cleanup() {
  git worktree remove --force "$work/base" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
git worktree add --detach "$work/base" "$base" >/dev/null

# build NAME SOURCE: a clean build of every target; prints "NAME cpu wall load".
build() {
  local name=$1 src=$2 dir=$work/build-$1
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  cmake -S "$src" -B "$dir" -G Ninja >/dev/null
  /usr/bin/time -f "%U %S %e" -o "$work/$name.time" cmake --build "$dir" -- -j"$jobs" >"$work/$name.log" 2>&1 ||
    { tail -30 "$work/$name.log" >&2; echo "the $name build failed" >&2; exit 1; }
  read -r user sys wall <"$work/$name.time"
  echo "$name $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $wall $load"
}

echo "machine: $(nproc) cores; building with -j$jobs"
b=$(build baseline "$work/base")
t=$(build tree "$PWD")
python3 - "$b" "$t" "$base" <<'PY'
import sys
rows = [r.split() for r in sys.argv[1:3]]
print("%-10s %12s %10s %8s" % ("build", "cpu (s)", "wall (s)", "load"))
for name, cpu, wall, load in rows:
    print("%-10s %12.1f %10.1f %8s" % (name if name == "tree" else "base " + sys.argv[3], float(cpu), float(wall), load))
print("ratio of processor time, this tree / baseline: %.3f (target 0.5)" % (float(rows[1][1]) / float(rows[0][1])))
PY

# The four command files, each compiled alone: this tree's build compiles batches of files, so a
# build folder of its own compiles every file alone and gives each its own command.
cmake -S . -B "$work/files" -G Ninja -DZARNU_UNITY_BUILD=OFF >/dev/null
cmake --build "$work/files" --target zarnu_pch >/dev/null
printf '#include <string>\n#include <vector>\n#include <optional>\n#include <functional>\n#include <memory>\n#include <string_view>\n' >"$work/std.cpp"
python3 - "$work/files" "$work/std.cpp" <<'PY'
import json, resource, shlex, subprocess, sys
build, std = sys.argv[1], sys.argv[2]
files = ["cmd/zarnu/db.cpp", "cmd/zarnu/restart.cpp", "cmd/zarnu/add_worker.cpp", "cmd/zarnu/status.cpp"]
commands = {e["file"]: e for e in json.load(open(build + "/compile_commands.json"))}

def cpu(argv, cwd):
    best = None
    for _ in range(3):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(argv, cwd=cwd, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
        best = t if best is None else min(best, t)
    return best

def command(path):
    entry = next(e for f, e in commands.items() if f.endswith("/" + path))
    argv = shlex.split(entry["command"])
    argv[argv.index("-o") + 1] = "/dev/null"
    return argv, entry["directory"]

# The standard-headers file with the build type's optimisation and debug options.
argv, cwd = command(files[0])
opts = [a for a in argv if a.startswith(("-O", "-g", "-std="))]
base = cpu(["c++"] + opts + ["-c", std, "-o", "/dev/null"], build)
print("standard headers only: %.2f s" % base)
total = 0.0
for f in files:
    t = cpu(*command(f))
    total += t
    print("%-26s %.2f s" % (f, t))
print("the four together: %.2f s, %.1f x the standard headers (target 8)" % (total, total / base))
PY
