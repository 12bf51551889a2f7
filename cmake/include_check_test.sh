#!/bin/sh
# Builds a fixture tree that breaks the include check and checks that the build of each target
# given (all, when none is) fails on that alone, with the one line given:
#   include_check_test.sh CMAKE GENERATOR FIXTURE WANT [TARGET...]
# cmake/testdata/include_check: c.cpp includes a header of a package that c's DEPS do not name
# (b's DEPS name it, which does not count); the build of a program alone (as `--target zarnu`
# builds the tool) fails too. cmake/testdata/local_names: two sources of a package built in
# batches keep a function of one name to themselves.
set -eu
cmake=$1 generator=$2 fixture=$3 want=$4
shift 4
[ $# -gt 0 ] || set -- all
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
if ! "$cmake" -S "$fixture" -B "$dir" -G "$generator" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  exit 1
fi
for target in "$@"; do
  if "$cmake" --build "$dir" --target "$target" >"$dir/build.log" 2>&1; then
    echo "the build of $target passed despite the fault"
    exit 1
  fi
  got=$(grep '^internal/' "$dir/build.log" || true)
  if [ "$got" != "$want" ]; then
    printf 'building %s\nwant: %s\ngot:  %s\n' "$target" "$want" "$got"
    cat "$dir/build.log"
    exit 1
  fi
done
