#!/usr/bin/env bash
# Soak: plays through the audio sandbox's clocked sound server for SOAK_SECONDS (default 600)
# while stress-ng keeps every core busy, and reports the sound output's refills as a preloaded
# probe sees them: count, underruns, refills later than a quarter ring, the longest refill.
#   bench/soak/run.sh                    q3player (the embedded song, then its tail)
#   bench/soak/run.sh q3 play SONG.img   any player command
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
seconds=${SOAK_SECONDS:-600}
[ $# -gt 0 ] || set -- "$build/q3player"
if [ "$1" = q3 ]; then shift; set -- "$build/q3" "$@"; fi
sandbox=$root/tests/host/audio-sandbox
work=$(mktemp -d "${TMPDIR:-/tmp}/q3-soak.XXXXXX")
export AUDIO_SANDBOX_DIR=$work/sandbox
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    bash "$sandbox/stop" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

command -v stress-ng >/dev/null || { echo "soak: stress-ng is missing (make soak installs it)" >&2; exit 1; }
gcc -shared -fPIC -O2 -Wall -o "$work/probe.so" "$root/bench/soak/alsa_probe.c" -ldl -lasound -lpthread
bash "$sandbox/start" >"$work/start.log" 2>&1 || { cat "$work/start.log" >&2; exit 1; }
. "$AUDIO_SANDBOX_DIR/env"

cores=$(nproc)
stress-ng --cpu "$cores" --timeout $((seconds + 60))s --quiet &
pids+=($!)
sleep 2
mkfifo "$work/keys"
Q3_SOAK_STATS=$work/stats LD_PRELOAD=$work/probe.so "$@" <"$work/keys" >"$work/out" 2>"$work/err" &
player=$!
pids+=($player)
exec 3>"$work/keys"
start=$(date +%s)
sleep "$seconds"
load=$(cut -d' ' -f1-3 /proc/loadavg)
printf '\033' >&3
deadline=$((SECONDS + 15))
while kill -0 $player 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
if kill -0 $player 2>/dev/null; then echo "soak: the player did not end within 15 s of Escape" >&2; exit 1; fi
wait $player && status=0 || status=$?
exec 3>&-
echo "soak: $* for $((($(date +%s) - start))) s under stress-ng --cpu $cores (load average $load)"
echo "player exit code $status"
[ -s "$work/err" ] && { echo "player stderr:"; head -5 "$work/err"; }
cat "$work/stats"
[ $status = 0 ]
