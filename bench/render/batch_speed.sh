#!/usr/bin/env bash
# Wall time of partiva-render on a batch of eight 3-minute stereo 44.1 kHz 16-bit files,
# one file at a time (-j 1) against two at once (-j 2), alternating, each repeated;
# prints every run, the median of each and the speed-up.
#   bench/render/batch_speed.sh [partiva-render] [repeats]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=${1:-$root/build/release/render/partiva-render}
repeats=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Eight different songs' worth of material: chords, a sung-like line and noise.
mkdir -p "$work/in"
for i in $(seq 1 8); do
  ffmpeg -nostdin -v error -f lavfi -i \
    "aevalsrc=0.2*sin(2*PI*(200+20*$i)*t)*(0.6+0.4*sin(2*PI*5*t))+0.1*sin(2*PI*330*t+$i)+0.03*(random(0)-0.5)|0.2*sin(2*PI*(200+20*$i)*t)*(0.6+0.4*sin(2*PI*5*t))-0.1*sin(2*PI*440*t)+0.03*(random(1)-0.5):s=44100:d=180" \
    -c:a pcm_s16le "$work/in/song$i.wav"
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
# -j 1 and -j 2 alternate, so that both see the same machine load.
declare -A times
for r in $(seq 1 "$repeats"); do
  for jobs in 1 2; do
    rm -rf "$work/out"
    start=$(date +%s.%N)
    "$tool" -q -j "$jobs" -o "$work/out" "$work/in" 2>/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    times[$jobs]+="$t "
    printf -- '-j %s run %s: %.2f s (load %s)\n' "$jobs" "$r" "$t" "$(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
declare -A result
for jobs in 1 2; do
  result[$jobs]=$(tr ' ' '\n' <<<"${times[$jobs]}" | grep . | median)
done
printf 'median -j 1: %.2f s, -j 2: %.2f s, speed-up %.2fx\n' "${result[1]}" "${result[2]}" \
  "$(echo "${result[1]} / ${result[2]}" | bc -l)"
