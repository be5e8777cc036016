#!/usr/bin/env bash
# Line coverage that each fuzz target's corpus reaches in the code that target tests: runs every
# input of fuzz/corpus/<target> and CORPUS/<target> once through the coverage build's fuzz_<target>
# and reports the lines of that code it executed.
#   fuzz/coverage.sh COVERAGE_BUILD CORPUS TARGET...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1 corpus=$2
shift 2
profdata=$(command -v llvm-profdata || command -v llvm-profdata-14)
cov=$(command -v llvm-cov || command -v llvm-cov-14)

# The sources each target is there to test.
sources() {
    case $1 in
    image) echo base/*.cpp player/*.cpp synth/*.cpp synth/voice/*.cpp synth/effects/*.cpp synth/speech/*.cpp \
               song/SongImageDecoder.cpp ;;
    events) echo base/*.cpp synth/*.cpp synth/voice/*.cpp synth/effects/*.cpp ;;
    speech) echo synth/speech/*.cpp ;;
    midi) echo player/GeneralMidiChannel.cpp song/MidiFile.cpp song/GeneralMidi.cpp ;;
    songjson) echo song/SongCompiler.cpp song/PatchCodec.cpp song/SongImageBuilder.cpp ;;
    infosizes) echo tools/q3/InfoCommand.cpp loader/ImageParts.cpp ;;
    nameschunk) echo loader/ImageParts.cpp ;;
    livemidi) echo player/LivePlayer.cpp player/GeneralMidiChannel.cpp ;;
    livesound) echo loader/LiveSoundFile.cpp loader/SongFile.cpp song/GeneralMidi.cpp song/SongCompiler.cpp ;;
    plugin) echo plugin/Q3Plugin.cpp player/LivePlayer.cpp ;;
    *) echo "coverage: no sources listed for target $1" >&2; exit 1 ;;
    esac
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-10s %8s %22s  %s\n' target inputs "lines covered" "of"
for t in "$@"; do
    dirs=("$root/fuzz/corpus/$t")
    [ -d "$corpus/$t" ] && dirs+=("$corpus/$t")
    inputs=$(find "${dirs[@]}" -type f | wc -l)
    LLVM_PROFILE_FILE="$work/$t.profraw" "$build/fuzz_$t" -runs=0 -timeout=60 "${dirs[@]}" >"$work/$t.log" 2>&1 ||
        { echo "coverage: fuzz_$t failed on its corpus:" >&2; tail -20 "$work/$t.log" >&2; exit 1; }
    "$profdata" merge -sparse "$work/$t.profraw" -o "$work/$t.profdata"
    files=$(cd "$root" && for f in $(sources "$t"); do echo "$root/$f"; done)
    total=$("$cov" report "$build/fuzz_$t" -instr-profile="$work/$t.profdata" $files | grep '^TOTAL')
    # TOTAL: regions, missed, cover, functions, missed, executed, lines, missed, cover, ...
    read -r _ _ _ _ _ _ _ lines missed lcover _ <<<"$total"
    printf '%-10s %8d %12d (%6s)  %d lines of %s\n' "$t" "$inputs" $((lines - missed)) "$lcover" "$lines" \
        "$(sources "$t" | tr ' ' '\n' | sed 's|/[^/]*$|/|' | sort -u | tr '\n' ' ')"
done
