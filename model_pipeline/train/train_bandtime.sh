#!/usr/bin/env bash
# Trains the band-time network (net.py BandTimeSeparator) from its own initialisation on
# the General MIDI arrangements, the sung lines, the instrument loops, and from step
# 2001 orchestral arrangements under classical voices and drum kits leaking into the
# vocal stem, scoring the five validation songs (model_pipeline/train/real_data.py) as
# it goes, never training on them. Long (hours on one thread) and resumable: run it
# again and it goes on from OUT/RUN/last.pt. Fixed seeds throughout.
#
# The run's model is fixed in advance: the moving average of the weights at the last
# step of the schedule (OUT/RUN/final.onnx). It is not copied into the build:
# compare it with model_pipeline.eval.real_songs first (model_pipeline/train/README.md, "Selection rule").
#
# usage: model_pipeline/train/train_bandtime.sh [--out DIR] [--run NAME] [--init WEIGHTS.pt]
#                                     [--real DIR] [--stop N] [--threads N]
#   --out      data and runs (default build/train; the data is shared with train.sh)
#   --run      the run's folder under OUT (default run-bandtime)
#   --init     start a new run from these weights (a committed final.pt, for example:
#              another session goes on from there with a fresh optimiser and schedule)
#   --real     the validation songs with stems (default ../shared/train-real)
#   --stop     stop after this step (a stage of the 6000-step schedule)
#   --threads  torch threads (default 1)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/environment.sh"
out="$repo/build/train"
real="$repo/../shared/train-real"
stop=6000
init=()
run=run-bandtime
threads=1
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --real) real=$2; shift 2 ;;
    --run) run=$2; shift 2 ;;
    --init) init=(--init "$2"); shift 2 ;;
    --stop) stop=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "train_bandtime.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
"$py" -c "import torch" 2>/dev/null || { echo "train_bandtime.sh: python3-torch is missing; run scripts/bootstrap.sh" >&2; exit 1; }
for tool in fluidsynth sox ffmpeg; do
  command -v "$tool" >/dev/null || { echo "train_bandtime.sh: $tool is missing; run scripts/bootstrap.sh" >&2; exit 1; }
done

# The same material as train.sh's stage 2 (same seeds, so the files are the same ones).
"$here/fetch_data.sh" --out "$out/packages"
"$py" -m model_pipeline.train.make_trainset "$out/data" --seed 7001 --first 0 --count 70
"$py" -m model_pipeline.train.voices "$out/packages/root" "$out/voices" --seed 7101 --first 0 --count 24
mkdir -p "$out/data-70"
for ((i = 0; i < 70; i++)); do ln -sf "$out/data/$(printf "clip%05d.npz" "$i")" "$out/data-70/"; done
# Material for the steps from 2001: orchestral arrangements and classical lines to sing over them.
"$py" -m model_pipeline.train.make_trainset "$out/orchestral" --seed 7301 --first 0 --count 12 --style orchestral
"$py" -m model_pipeline.train.voices "$out/packages/root" "$out/voices-classical" --seed 7401 --first 0 --count 4 --classical

# Batches of 8 excerpts of 192 frames (the core's reach and the frames the loss weighs
# most), 2 accumulated per step; a slow average of the weights (decay 0.999, about the
# last 1000 steps) is what is kept and exported. The loss's floor is -20 dB: at -40 dB
# this network, from its own initialisation, drove its mask to zero within 50 steps.
run_stage() {
  "$py" -m model_pipeline.train.train "$out/data-70" "$out/$run" --arch bandtime \
    --voices "$out/voices" --loops "$out/packages/root/usr/share/sonic-pi/samples" \
    --validation "$real" --p-mono 0.1 --p-narrow 0.1 --p-vintage 0.15 \
    --batch 8 --accum 2 --crop 192 --lr 1e-3 --warmup 200 --steps 6000 --ema 0.999 --loss-floor 1e-2 \
    --every 250 --select-every 500 --seed 7201 --threads "$threads" "${init[@]}" "$@"
  init=()  # the second stage goes on from the first one's last.pt
}
# Steps 1 to 2000 on the material above. From 2001 on, 6 % of all excerpts are an
# orchestra under a classical voice and 8 % have a drum kit leaking into the vocal stem.
run_stage --stop $((stop < 2000 ? stop : 2000))
[ "$stop" -le 2000 ] && { echo "train_bandtime.sh: stopped after step $stop"; exit 0; }
run_stage --orchestral "$out/orchestral" --classical "$out/voices-classical" --p-orchestral 0.06 \
  --p-bleed 0.08 --stop "$stop"
[ -f "$out/$run/final.onnx" ] && "$py" -m model_pipeline.modelgen.check_model_contract "$out/$run/final.onnx"
echo "train_bandtime.sh: done (final model: $out/$run/final.onnx once the schedule is complete)"
