#!/usr/bin/env bash
# The long run on real recordings, in stages that each fit a session: the band-time
# network (net.py BandTimeSeparator) from its own initialisation, on real instrumental
# soundtracks (soundtracks.py) and lines sung from voicebank syllables (singing.py) beside
# the speech-made lines, General MIDI arrangements, loops, orchestral arrangements under
# classical voices and drum bleed; the five validation songs are scored every 500 steps
# and never trained on.
#
# Each stage goes on from one state file, model_pipeline/train/state/run.pt (weights,
# moving average, optimiser, schedule and random states; at most 30 MB), and replaces it
# when it stops, with the curve and the validation scores beside it: commit those three
# files and the next stage, on any machine, goes on from there. The material is a
# function of the seeds, so every machine prepares the same.
#
# The model of the run is fixed in advance (model_pipeline/train/README.md, "Selection
# rule"): the moving average at the last step, OUT/run-real/final.onnx.
#
# usage: model_pipeline/train/train_real.sh --stop N|--minutes M [--extend N] [--out DIR] [--real DIR]
#                                  [--singing DIR] [--threads N] [--fp32] [--prepare-only]
#   --stop          stop after this step (the stage's end; the schedule has 6000)
#   --minutes       or stop at the last checkpoint (every 250 steps) that training reaches in
#                   this many minutes, so that a stage fits what is left of a session
#   --extend        steps after the schedule at its final learning rate (a run not yet settled)
#   --out           data and checkpoints (default build/train)
#   --real          the validation songs (default ../shared/train-real)
#   --singing       the voicebanks (default ../shared/train-singing)
#   --threads       torch threads (default 2)
#   --fp32          no bfloat16 autocast (by default the forward pass and loss run under it:
#                   half the time per step on a processor with AVX-512 BF16, losses within 0.02 dB)
#   --prepare-only  prepare the material and stop
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/environment.sh"
out="$repo/build/train"
real="$repo/../shared/train-real"
banks="$repo/../shared/train-singing"
state_dir="$here/state"
stop=""
minutes=""
extend=0
threads=2
bf16=(--bf16)
prepare_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --stop) stop=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --extend) extend=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --real) real=$2; shift 2 ;;
    --singing) banks=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --fp32) bf16=(); shift ;;
    --prepare-only) prepare_only=1; shift ;;
    -h|--help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "train_real.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -n "$stop$minutes" ] || [ "$prepare_only" = 1 ] || { echo "train_real.sh: give --stop N (a stage's last step) or --minutes M" >&2; exit 2; }
"$py" -c "import torch" 2>/dev/null || { echo "train_real.sh: python3-torch is missing; run scripts/bootstrap.sh" >&2; exit 1; }
for tool in fluidsynth sox ffmpeg; do
  command -v "$tool" >/dev/null || { echo "train_real.sh: $tool is missing; run scripts/bootstrap.sh" >&2; exit 1; }
done

# Material (each step skips what is already there).
"$here/fetch_data.sh" --out "$out/packages"
"$here/fetch_soundtracks.sh" --out "$out/soundtracks"
"$py" -m model_pipeline.train.soundtracks "$out/soundtracks/root" "$out/soundtracks/decoded"
"$py" -m model_pipeline.train.make_trainset "$out/data" --seed 7001 --first 0 --count 70
mkdir -p "$out/data-70"
for ((i = 0; i < 70; i++)); do ln -sf "$out/data/$(printf "clip%05d.npz" "$i")" "$out/data-70/"; done
"$py" -m model_pipeline.train.voices "$out/packages/root" "$out/voices" --seed 7101 --first 0 --count 24
"$py" -m model_pipeline.train.singing "$banks" "$out/singing" --seed 7701 --first 0 --count 24 --cache "$out/singing-cache"
"$py" -m model_pipeline.train.make_trainset "$out/orchestral" --seed 7301 --first 0 --count 12 --style orchestral
"$py" -m model_pipeline.train.voices "$out/packages/root" "$out/voices-classical" --seed 7401 --first 0 --count 4 --classical
[ "$prepare_only" = 1 ] && { echo "train_real.sh: material ready in $out"; exit 0; }

# Batches of 8 excerpts of 192 frames, 2 accumulated per step; the average of the
# weights (decay 0.999) is what is scored and exported; the loss floor of -20 dB keeps
# this network from driving its mask to zero (model_pipeline/train/README.md).
run="$out/run-real"
mkdir -p "$state_dir" "$run"
# The scores and the curve travel with the state file, so the convergence check sees
# every scored checkpoint whichever machine ran it.
for f in validation.csv curve.csv; do
  [ -f "$state_dir/$f" ] && [ ! -f "$run/$f" ] && cp "$state_dir/$f" "$run/$f"
done
"$py" -m model_pipeline.train.train "$out/data-70" "$run" --arch bandtime --state "$state_dir/run.pt" \
  --voices "$out/voices" --singing "$out/singing" --p-singing 0.6 \
  --soundtracks "$out/soundtracks/decoded" --p-soundtrack 0.35 \
  --loops "$out/packages/root/usr/share/sonic-pi/samples" \
  --orchestral "$out/orchestral" --classical "$out/voices-classical" --p-orchestral 0.06 --p-bleed 0.08 \
  --p-mono 0.1 --p-narrow 0.1 --p-vintage 0.15 --validation "$real" \
  --batch 8 --accum 2 --crop 192 --lr 1e-3 --warmup 200 --steps 6000 --extend "$extend" --ema 0.999 \
  --loss-floor 1e-2 --every 250 --select-every 500 --seed 7801 --threads "$threads" "${bf16[@]}" \
  ${stop:+--stop "$stop"} ${minutes:+--minutes "$minutes"}
for f in validation.csv curve.csv; do
  [ -f "$run/$f" ] && cp "$run/$f" "$state_dir/$f"
done
[ -f "$run/final.onnx" ] && "$py" -m model_pipeline.modelgen.check_model_contract "$run/final.onnx"
echo "train_real.sh: stage done; commit model_pipeline/train/state/ (run.pt, validation.csv, curve.csv)"
