# shellcheck shell=sh disable=SC2154,SC2034 # set and used by the script that sources this
# Sourced, from the tree's top, by the scripts that measure this tree beside a baseline commit
# ($base) with a bench program ($bench): builds this tree's zarnu and the program in
# $ZARNU_BUILD_DIR (build by default), and the test peers; then the baseline's zarnu in a
# temporary git worktree under /tmp, which goes again when the script ends, through ccache where
# there is one, unless ZARNU_BENCH_BASE_BIN names a zarnu built already. Sets bdir (the build
# folder's absolute path) and basebin, and prints which commit the baseline is.
build=${ZARNU_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target zarnu "$bench" -- -j3
scripts/peers.sh "$build/peers"
bdir=$(cd "$build" && pwd)

basebin=${ZARNU_BENCH_BASE_BIN:-}
if [ -z "$basebin" ]; then
  work=$(mktemp -d /tmp/zarnu-bench-base.XXXXXX)
  cleanup() {
    git worktree remove --force "$work/tree" 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  git worktree add --detach "$work/tree" "$base" >/dev/null
  launcher=""
  if command -v ccache >/dev/null; then
    launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  fi
  # shellcheck disable=SC2086 # the launcher settings are two words
  cmake -S "$work/tree" -B "$work/build" -G Ninja -DZARNU_TESTS=OFF $launcher >/dev/null
  cmake --build "$work/build" --target zarnu -- -j3 >/dev/null
  basebin=$work/build/cmd/zarnu/zarnu
fi
echo "baseline: $(git log -1 --format='%h %s' "$base")"
