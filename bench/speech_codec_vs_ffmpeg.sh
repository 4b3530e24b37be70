#!/usr/bin/env bash
# MP3 encoding and decoding speed of the speech engines against the `ffmpeg`
# command doing the same conversion on the same file, best of N runs each:
#   encode: f32le mono 24 kHz -> MP3 48 kbit/s CBR mono, no tags (the speech route's stream)
#   decode: MP3 44.1 kHz stereo 128 kbit/s (an upload) -> mono 16 kHz float samples
# ffmpeg encodes at LAME quality 3 (-compression_level 3), the LAME default our
# encoder keeps; ffmpeg's own default would be the faster quality 5.
# Prints both times and ratio = ffmpeg time / our time (above 1: we are faster); the
# ffmpeg command's fixed cost (the same command on 10 ms of audio) is shown too, and
# a second ratio with it taken off.
# Usage: bench/speech_codec_vs_ffmpeg.sh [seconds of audio, default 300] [runs, default 5]
# Env: BENCH_BIN (default build/bench/bench/bench_speech_codec)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
runs=${2:-5}
bin=${BENCH_BIN:-build/bench/bench/bench_speech_codec}
[[ -x $bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench --target bench_speech_codec" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# Pink noise under a tone: busier than speech, so no encoder shortcut on silence.
src="anoisesrc=color=pink:amplitude=0.2:seed=7:duration=$seconds"
ff -f lavfi -i "$src:sample_rate=24000" -f lavfi -i "sine=frequency=220:sample_rate=24000:duration=$seconds" \
   -filter_complex amix=inputs=2 -ac 1 -f f32le "$work/in.f32"
ff -f lavfi -i "$src:sample_rate=44100" -ac 2 -c:a libmp3lame -b:a 128k "$work/upload.mp3"
ff -f lavfi -i "$src:sample_rate=24000" -t 0.01 -ac 1 -f f32le "$work/tiny.f32"
ff -f lavfi -i "$src:sample_rate=44100" -t 0.01 -ac 2 -c:a libmp3lame -b:a 128k "$work/tiny.mp3"

best_ms() {  # best wall time of a command over $runs runs, in ms
    local best=0 start ns
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s%N)
        "$@"
        ns=$(($(date +%s%N) - start))
        ((best == 0 || ns < best)) && best=$ns
    done
    jq -n "$best / 1e6"
}
encode() { ff -f f32le -ar 24000 -ac 1 -i "$1" -c:a libmp3lame -b:a 48k -compression_level 3 \
    -write_xing 0 -id3v2_version 0 -f mp3 /dev/null; }
decode() { ff -i "$1" -ac 1 -ar 16000 -f f32le /dev/null; }
ffmpeg_encode=$(best_ms encode "$work/in.f32")
ffmpeg_encode0=$(best_ms encode "$work/tiny.f32")
ffmpeg_decode=$(best_ms decode "$work/upload.mp3")
ffmpeg_decode0=$(best_ms decode "$work/tiny.mp3")

VTN_BENCH_F32="$work/in.f32" VTN_BENCH_MP3="$work/upload.mp3" "$bin" --benchmark_repetitions="$runs" \
    --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null 2>&1
ours() { jq "[.benchmarks[] | select(.run_type == \"iteration\" and .run_name == \"$1\") | .real_time] | min" "$work/ours.json"; }
ours_encode=$(ours BM_Mp3Encode/real_time)
ours_decode=$(ours BM_DecodeMp3/real_time)

report() {
    jq -rn --arg what "$1" --argjson ours "$2" --argjson theirs "$3" --argjson fixed "$4" --arg s "$seconds" \
        '"\($what) of \($s) s: ours \($ours | round) ms (\($s | tonumber / ($ours / 1000) | round)x real time), ffmpeg \($theirs | round) ms (fixed cost \($fixed | round) ms), ratio \($theirs / $ours * 100 | round / 100), without the fixed cost \(($theirs - $fixed) / $ours * 100 | round / 100)"'
}
report "MP3 encode" "$ours_encode" "$ffmpeg_encode" "$ffmpeg_encode0"
report "MP3 decode to 16 kHz mono" "$ours_decode" "$ffmpeg_decode" "$ffmpeg_decode0"
