#!/bin/sh
# Builds the fixture tree cmake/testdata/generated_source, then changes a source and builds it
# again, twice: every build passes, as none would once the include check's list of the files it
# read named a generated source that a program waiting for the check makes.
#   include_check_rebuild_test.sh CMAKE GENERATOR CMAKE_FOLDER
set -eu
cmake=$1 generator=$2 folder=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A copy of its own, whose source the test may change.
cp -R "$folder" "$dir/cmake"
fixture=$dir/cmake/testdata/generated_source
if ! "$cmake" -S "$fixture" -B "$dir/build" -G "$generator" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  exit 1
fi
for round in first second third; do
  if ! "$cmake" --build "$dir/build" >"$dir/build.log" 2>&1; then
    echo "the $round build failed"
    cat "$dir/build.log"
    exit 1
  fi
  # A changed source runs the check again, once the generated source exists.
  sleep 1
  touch "$fixture/tool.cpp"
done
