#!/usr/bin/env bash
# Like-for-like short runs, one per pairing of material sources: the default network
# fine-tuned the same number of steps with the same seed and settings, its accompaniment
# from the General MIDI arrangements (with the loops) or from the real soundtracks, its
# vocals from the speech-made or the voicebank lines, each scored on the five validation
# songs through the engine replica; and the default itself through the same path (learning
# rate 0). They measure the material and are never candidates for the shipped model.
# Runs already scored are skipped; the table is printed at the end.
#
# usage: model_pipeline/train/compare_sources.sh [--steps N] [--out DIR] [--real DIR] [--threads N]
#                                                [--only NAME]...
#   --steps    steps per run (default 300)
#   --out      the prepared material (train_real.sh --prepare-only) and the runs (default build/train)
#   --real     the validation songs (default ../shared/train-real)
#   --threads  torch threads (default 2)
#   --only     just this run (default, arr-speech, arr-bank, track-speech, track-bank); repeatable
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/environment.sh"
out="$repo/build/train"
real="$repo/../shared/train-real"
steps=300
threads=2
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --steps) steps=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --real) real=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --only) only+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare_sources.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
for d in data-70 voices singing soundtracks/decoded packages/root/usr/share/sonic-pi/samples; do
  [ -e "$out/$d" ] || { echo "compare_sources.sh: $out/$d is missing; run train_real.sh --prepare-only" >&2; exit 1; }
done

arrangements=("$out/data-70" --loops "$out/packages/root/usr/share/sonic-pi/samples")
soundtracks=(- --soundtracks "$out/soundtracks/decoded")
speech=(--voices "$out/voices")
bank=(--singing "$out/singing")
runs=(default arr-speech arr-bank track-speech track-bank)
[ ${#only[@]} -gt 0 ] && runs=("${only[@]}")

for name in "${runs[@]}"; do
  lr=3e-4
  case "$name" in
    default) material=("${arrangements[@]}" "${speech[@]}"); lr=0 ;;
    arr-speech) material=("${arrangements[@]}" "${speech[@]}") ;;
    arr-bank) material=("${arrangements[@]}" "${bank[@]}") ;;
    track-speech) material=("${soundtracks[@]}" "${speech[@]}") ;;
    track-bank) material=("${soundtracks[@]}" "${bank[@]}") ;;
    *) echo "compare_sources.sh: no run $name" >&2; exit 2 ;;
  esac
  run="$out/sources-$steps/$name"
  if [ -f "$run/validation.csv" ] && grep -q "^$steps," "$run/validation.csv"; then
    continue
  fi
  mkdir -p "$run"
  echo "compare_sources.sh: $name ($steps steps)"
  "$py" -m model_pipeline.train.train "${material[@]}" "$run" --arch fullband \
    --init "$repo/resources/models/partiva_default.onnx" --validation "$real" \
    --p-mono 0.1 --p-narrow 0.1 --p-vintage 0.15 \
    --batch 8 --crop 96 --lr "$lr" --warmup 20 --steps "$steps" --ema 0.99 \
    --every "$steps" --select-every "$steps" --seed 7901 --threads "$threads" --bf16 > "$run/log.txt" 2>&1
done

# The table: the gain over the oracle constant gain per validation song at the last step.
header=1
for name in "${runs[@]}"; do
  csv="$out/sources-$steps/$name/validation.csv"
  [ -f "$csv" ] || continue
  [ "$header" = 1 ] && echo "run,$(head -1 "$csv" | cut -d, -f2-)" && header=0
  echo "$name,$(grep "^$steps," "$csv" | cut -d, -f2-)"
done
