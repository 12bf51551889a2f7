#!/bin/bash
# The test engines' container create and start time on each storage driver: starts a private test
# engine (internal/testutil/docker_fixture.h) on vfs and one on overlay2, in turn, and on each
# creates and starts a container of every standard image many times (its command busybox's sleep),
# reporting the median of each step and the ratio of the drivers. Run after a build, as root:
#
#   bench/engines.sh [BUILD_DIR]        (ZARNU_BENCH_ROUNDS sets the rounds, default 10)
#
# No target: it measures what the suite's engine tests wait for on each driver.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${ZARNU_BENCH_ROUNDS:-10}
engines=$build/internal/testutil/zarnu_docker_engines
[ -x "$engines" ] || {
  echo "build $engines first: cmake --build $build --target zarnu_docker_engines" >&2
  exit 1
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
python3 - "$engines" "$rounds" <<'PY'
import os, statistics, subprocess, sys, time

program, rounds = sys.argv[1], int(sys.argv[2])
docker = "/usr/bin/docker"
images = ["zarnu-test/busybox:1", "zarnu-test/caddy:1", "zarnu-test/sqld:1", "zarnu-test/valkey:1"]


def timed(env, *args):
    start = time.perf_counter()
    subprocess.run([docker, *args], env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def measure(driver):
    """Median create and start time of each image on a private engine tried first on driver."""
    env = dict(os.environ, ZARNU_TEST_STORAGE_DRIVER=driver)
    out = subprocess.run([program, "start", "--private", "--watch", str(os.getpid())], env=env,
                         check=True, capture_output=True, text=True).stdout
    state = next(l.split("=", 1)[1] for l in out.splitlines() if l.startswith("ZARNU_DOCKER_STATE="))
    try:
        dir = os.path.dirname(state)
        env = dict(os.environ, DOCKER_HOST="unix://" + dir + "/docker.sock",
                   DOCKER_CONFIG=dir + "/client")
        ran = subprocess.run([docker, "info", "--format", "{{.Driver}}"], env=env, check=True,
                             capture_output=True, text=True).stdout.strip()
        figures = {}
        for image in images:
            create, start = [], []
            for i in range(rounds):
                name = "bench-%d" % i
                create.append(timed(env, "create", "--name", name, image, "sleep", "3600"))
                start.append(timed(env, "start", name))
                subprocess.run([docker, "rm", "-f", name], env=env, check=True,
                               stdout=subprocess.DEVNULL)
            figures[image] = (statistics.median(create), statistics.median(start))
        return ran, figures
    finally:
        subprocess.run([program, "stop", state], check=True)


results = {driver: measure(driver) for driver in ("vfs", "overlay2")}
print("%d rounds of each image on each driver; median seconds" % rounds)
print("%-22s %-9s %8s %8s %8s" % ("image", "driver", "create", "start", "both"))
for image in images:
    for driver, (ran, figures) in results.items():
        c, s = figures[image]
        print("%-22s %-9s %8.3f %8.3f %8.3f" % (image, ran, c, s, c + s))
for image in images:
    vfs, ovl = results["vfs"][1][image], results["overlay2"][1][image]
    print("%-22s overlay2 / vfs create and start: %.2f" % (image, sum(ovl) / sum(vfs)))
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
