#!/usr/bin/env bash
# A cross configure whose dependency root (KELTO_ARM_DEPS_ROOT) is empty, as
# in a fresh clone before scripts/armel-deps.sh, fails at once with the
# command that fills it (the root relative to the source tree), rather than
# on the first package it lacks, and generates no build system.
# Usage (tests/controller/CMakeLists.txt passes these):
#   missing_deps_test.sh SOURCE_DIR WORK_DIR [CMAKE_ARG]...
set -euo pipefail
source_dir=$1 work=$2
shift 2
rm -rf "$work"
mkdir -p "$work/empty-deps"
log="$work/configure.log"
if cmake -S "$source_dir" -B "$work/build" "$@" -DKELTO_ARM_DEPS_ROOT="$work/empty-deps" \
  >"$log" 2>&1; then
  echo "FAIL: configure with an empty dependency root succeeded" >&2
  exit 1
fi
cat "$log"
# The root as the message gives it: relative to the source tree when inside it.
rel=$(realpath --relative-to="$source_dir" "$work/empty-deps")
case "$rel" in ..*) rel=$work/empty-deps ;; esac
failures=0
if ! sed 's/^ *//' "$log" | grep -qxF "scripts/armel-deps.sh $rel"; then
  echo "FAIL: the message does not name 'scripts/armel-deps.sh $rel'" >&2
  failures=$((failures + 1))
fi
if grep -q "nlohmann_json" "$log"; then
  echo "FAIL: configure went on to look for nlohmann_json" >&2
  failures=$((failures + 1))
fi
if [ -e "$work/build/Makefile" ] || [ -e "$work/build/build.ninja" ]; then
  echo "FAIL: a build system was generated" >&2
  failures=$((failures + 1))
fi
[ $failures -eq 0 ] && echo "ok: an empty dependency root is refused, naming the command to run"
exit $failures
