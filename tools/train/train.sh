#!/usr/bin/env bash
# Trains the learned separation model from scratch in one command: writes the
# training mixes, trains the network, exports it to ONNX and checks the model
# contract. Everything is a function of the seed; the data and checkpoints go to
# OUT (default build/train), the model and its training curve to MODEL's folder.
#
# usage: tools/train/train.sh [--out DIR] [--model PATH.onnx] [--seed N] [--clips N]
#                             [--steps N] [--step N] [--jobs N] [--threads N]
#   --clips  training mixes to write (default 200, about 56 minutes of audio)
#   --steps  training steps (default 3600, batch 16)
#   --step   checkpoint to export (default: the last)
#   --jobs   fluidsynth renders at a time (default 1)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
py=/usr/bin/python3
export PYTHONPATH="$repo${PYTHONPATH:+:$PYTHONPATH}"
out="$repo/build/train"
model="$repo/resources/models/partiva_default.onnx"
seed=7001
clips=200
steps=3600
step=""
jobs=1
threads=1

while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --model) model=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --clips) clips=$2; shift 2 ;;
    --steps) steps=$2; shift 2 ;;
    --step) step=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

# Every clip depends on the seed and its index only, so the jobs split the range.
data="$out/data"
per=$(( (clips + jobs - 1) / jobs ))
pids=()
for ((j = 0; j < jobs; j++)); do
  first=$((j * per))
  count=$(( first + per > clips ? clips - first : per ))
  [ "$count" -gt 0 ] || continue
  OMP_NUM_THREADS=1 "$py" -m tools.train.make_trainset "$data" --seed "$seed" --first "$first" --count "$count" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

# Only the first CLIPS mixes train, also when the folder holds more.
subset="$out/data-$clips"
mkdir -p "$subset"
for ((i = 0; i < clips; i++)); do
  f=$(printf "clip%05d.npz" "$i")
  ln -sf "$data/$f" "$subset/$f"
done

run="$out/run-$seed"
"$py" -m tools.train.train "$subset" "$run" --steps "$steps" --seed "$seed" --threads "$threads"
[ -n "$step" ] || step=$steps
ckpt=$(printf "%s/step_%05d.pt" "$run" "$step")
"$py" -m tools.train.export "$ckpt" "$model"
cp "$run/curve.csv" "${model%.onnx}_curve.csv"
"$py" -m tools.modelgen.check_model_contract "$model"
echo "train.sh: wrote $model"
