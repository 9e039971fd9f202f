#!/usr/bin/env bash
# Trains the learned separation model from scratch in one command, in two stages that
# each resume from their last checkpoint when run again:
#   1. the band network on General MIDI arrangements (make_trainset.py, seed 7001);
#   2. the full-band network, started from stage 1, on real speech sung onto melodies
#      (voices.py, seed 7101) over those arrangements and instrument loops (seed 7002),
#      400 steps of a 900-step schedule.
# Then it exports stage 2, writes its training curve beside the model and checks the
# model contract. Everything is a function of the seeds; data and checkpoints go to OUT
# (default build/train), the model to MODEL (default: the one the build embeds).
#
# usage: model_pipeline/train/train.sh [--out DIR] [--model PATH.onnx] [--stage1 PATH.onnx]
#                             [--multitrack DIR]... [--only-multitrack] [--select DIR]
#                             [--step N] [--clips N] [--threads N] [--mask-power N]
#   --stage1      skip stage 1 and start stage 2 from this exported band network
#   --multitrack  also train on song folders (<song>/mixture.wav, vocals.wav, other
#                 stems; WAV or FLAC); with --only-multitrack, on them alone
#   --select      score checkpoints on these song folders (measure only, never trained on)
#   --step        stage-2 checkpoint to export (default 400, the one chosen)
#   --clips       arrangements to write for stage 1 (default 200; stage 2 uses the first 70)
#   --threads     torch threads (default 1; another count changes the float sums)
#   --mask-power  the exported mask raised to this whole power (default 1: the network's
#                 mask as it is; a sharper mask keeps less of the band and less voice)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/environment.sh"
out="$repo/build/train"
model="$repo/resources/models/partiva_default.onnx"
stage1=""
multitrack=()
only_multitrack=0
select_args=()
step=""
clips=200
threads=1
mask_power=1

while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --model) model=$2; shift 2 ;;
    --stage1) stage1=$2; shift 2 ;;
    --multitrack) multitrack+=(--multitrack "$2"); shift 2 ;;
    --only-multitrack) only_multitrack=1; shift ;;
    --select) select_args=(--select "$2" --select-every 100); shift 2 ;;
    --step) step=$2; shift 2 ;;
    --clips) clips=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --mask-power) mask_power=$2; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "train.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

# Debian 12 packages PyTorch 1.13 (CPU); only training needs it, never the build.
if ! "$py" -c "import torch" 2>/dev/null; then
  apt-get install -y python3-torch
fi
for tool in fluidsynth sox; do
  command -v "$tool" >/dev/null || { echo "train.sh: $tool is missing; run scripts/bootstrap.sh" >&2; exit 1; }
done

if [ "$only_multitrack" = 1 ]; then
  [ ${#multitrack[@]} -gt 0 ] || { echo "train.sh: --only-multitrack needs --multitrack DIR" >&2; exit 2; }
  # The user's songs alone: the full-band network from its own initialisation.
  run="$out/run-multitrack"
  "$py" -m model_pipeline.train.train - "$run" --arch fullband "${multitrack[@]}" "${select_args[@]}" \
    --steps 3000 --batch 8 --crop 96 --seed 7002 --threads "$threads"
  [ -n "$step" ] || step=3000
else
  "$here/fetch_data.sh" --out "$out/packages"
  data="$out/data"
  "$py" -m model_pipeline.train.make_trainset "$data" --seed 7001 --first 0 --count "$clips"

  if [ -z "$stage1" ]; then
    subset="$out/data-$clips"
    mkdir -p "$subset"
    for ((i = 0; i < clips; i++)); do
      f=$(printf "clip%05d.npz" "$i")
      ln -sf "$data/$f" "$subset/$f"
    done
    run1="$out/run-7001"
    "$py" -m model_pipeline.train.train "$subset" "$run1" --arch bands --steps 3600 --seed 7001 --threads "$threads"
    stage1="$out/stage1.onnx"
    "$py" -m model_pipeline.train.export "$run1/step_03600.pt" "$stage1"
  fi

  "$py" -m model_pipeline.train.voices "$out/packages/root" "$out/voices" --seed 7101 --first 0 --count 24
  link() {  # link FOLDER PATTERN FIRST COUNT SOURCE: a subset of the data under its own name
    mkdir -p "$1"
    for ((i = $3; i < $3 + $4; i++)); do ln -sf "$5/$(printf "$2" "$i")" "$1/"; done
  }
  link "$out/data-65" "clip%05d.npz" 0 65 "$data"
  link "$out/data-70" "clip%05d.npz" 0 70 "$data"
  link "$out/voices-5" "lines-7101-%03d.npz" 0 5 "$out/voices"
  run="$out/run-7002"
  common=(--arch fullband --init "$stage1" --loops "$out/packages/root/usr/share/sonic-pi/samples"
          --batch 8 --crop 96 --lr 5e-4 --warmup 50 --steps 900 --every 100 --seed 7002 --threads "$threads"
          "${multitrack[@]}" "${select_args[@]}")
  # The first 300 steps saw the material written by then (65 arrangements, 50 lines),
  # the next 100 all of it; the checkpoint at step 400 scored best on the real songs.
  "$py" -m model_pipeline.train.train "$out/data-65" "$run" "${common[@]}" --voices "$out/voices-5" --stop 300
  "$py" -m model_pipeline.train.train "$out/data-70" "$run" "${common[@]}" --voices "$out/voices" --stop 400
  [ -n "$step" ] || step=400
fi

ckpt=$(printf "%s/step_%05d.pt" "$run" "$step")
"$py" -m model_pipeline.train.export "$ckpt" "$model"
[ "$mask_power" = 1 ] || "$py" -m model_pipeline.train.sharpen "$model" "$model" --power "$mask_power"
cp "$run/curve.csv" "${model%.onnx}_curve.csv"
"$py" -m model_pipeline.modelgen.check_model_contract "$model"
echo "train.sh: wrote $model"
