#!/usr/bin/env bash
# A simulated match under kelto_watch: the robot's devices on a fresh
# simulated bus, three of them unplugged for a moment at known times (a
# quarter, half and three quarters into the match), one status change, and
# kelto_watch for the whole match with its log. Prints kelto_watch's lines as
# they come; its exit status is kelto_watch's (1: dropouts were seen).
#
#   scripts/watch_match.sh [SECONDS]     (default 120; KELTO_BIN_DIR: build/bin)
#   -> {"event":"seen","t":0.05,"kind":"lumabar","id":3,"period_ms":50} ...
#      {"event":"lost","t":30.2,"kind":"torvexc","id":7,"last_t":30.05} ...
#      {"event":"summary",...}            (the log: build/match/match.log)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
bin=${KELTO_BIN_DIR:-$PWD/build/bin}
work=${KELTO_MATCH_DIR:-$PWD/build/match}
rm -rf "$work" && mkdir -p "$work"
export KELTO_CAN_BUS="sim:$work/bus"
sim() { "$bin/kelto_sim" "$@" >/dev/null; }

# The robot: two light bars and six motor controllers, presence every 50 ms
# (the drive's at 20 ms).
sim add lumabar 3 name=Front
sim add lumabar 12 name=Rear
for id in 1 2 3 4; do sim add torvexc "$id" name="Drive$id" period_ms=20; done
sim add torvexc 7 name=Intake
sim add torvexc 9 name=Arm

ms() { echo $((seconds * $1 * 10)); }  # $1 % of the match in ms
"$bin/kelto_watch" "$seconds" --log "$work/match.log" &
watch=$!
sleep 0.5
# A loose connector on the intake, a bad crimp on the rear bar, the arm's
# cable pulled in a collision.
sim fault torvexc 7 silent_ms=370 at="$(ms 25)"
sim fault lumabar 12 silent_ms=180 at="$(ms 50)"
sim fault torvexc 9 silent_ms=1200 at="$(ms 75)"
sleep "$((seconds * 60 / 100))"
sim set torvexc 9 status=2
wait "$watch"
