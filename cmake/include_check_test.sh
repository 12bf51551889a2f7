#!/bin/sh
# Builds the fixture tree of cmake/testdata/include_check, in which c.cpp includes a header of a
# package that c's DEPS do not name (b's DEPS name it, which does not count), and checks that the
# build fails on that include alone, naming the file, the line and the missing entry: the build of
# a program alone (as `--target zarnu` builds the tool), then the default build.
set -eu
cmake=$1 generator=$2 fixture=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
if ! "$cmake" -S "$fixture" -B "$dir" -G "$generator" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  exit 1
fi
want='internal/c/c.cpp:1: zarnu_c includes internal/a/a.h of zarnu_a, which its DEPS do not name: add a'
for target in zarnu_c_tool all; do
  if "$cmake" --build "$dir" --target "$target" >"$dir/build.log" 2>&1; then
    echo "the build of $target passed despite the forbidden include"
    exit 1
  fi
  got=$(grep '^internal/' "$dir/build.log" || true)
  if [ "$got" != "$want" ]; then
    printf 'building %s\nwant: %s\ngot:  %s\n' "$target" "$want" "$got"
    cat "$dir/build.log"
    exit 1
  fi
done
