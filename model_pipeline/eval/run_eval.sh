#!/usr/bin/env bash
# Separation quality in one command: builds the development set if it is missing,
# renders every mixture through the real plug-in with partiva-render at 44.1 and
# 48 kHz (the 48 kHz mixes and reference stems are resampled with sox), and prints
# the SDR tables with the baselines.
#
# usage: model_pipeline/eval/run_eval.sh [--render PATH] [--plugin PATH.vst3] [--out DIR]
#                               [--devset DIR] [--simulate MODEL.onnx] [--no-render]
#   --render    partiva-render binary (default: build/release/render/partiva-render)
#   --plugin    the .vst3 bundle to host (default: the one the render tool was built with)
#   --simulate  also score MODEL.onnx through the numpy engine replica (44.1 kHz only)
#   --no-render score only baselines (and --simulate), without the plug-in
# The tables are written to OUT/results.md as well (default OUT: build/eval/run).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
py=/usr/bin/python3
export PYTHONPATH="$repo${PYTHONPATH:+:$PYTHONPATH}"
render="$repo/build/release/render/partiva-render"
plugin=""
out="$repo/build/eval/run"
devset="$repo/build/eval/devset"
simulate=""
do_render=1

while [ $# -gt 0 ]; do
  case "$1" in
    --render) render=$2; shift 2 ;;
    --plugin) plugin=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --devset) devset=$2; shift 2 ;;
    --simulate) simulate=$2; shift 2 ;;
    --no-render) do_render=0; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run_eval.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

for tool in sox fluidsynth; do
  command -v "$tool" >/dev/null || { echo "run_eval.sh: $tool is missing; run scripts/bootstrap.sh" >&2; exit 1; }
done
if [ "$do_render" = 1 ] && [ ! -x "$render" ]; then
  echo "run_eval.sh: no render tool at $render (build the partiva-render target, or pass --render, or --no-render)" >&2
  exit 1
fi

[ -f "$devset/manifest.json" ] || "$py" -m model_pipeline.eval.make_devset "$devset"
mkdir -p "$out"
# Absolute paths: the staged inputs are symbolic links into these folders.
devset=$(cd "$devset" && pwd)
out=$(cd "$out" && pwd)
results="$out/results.md"
: > "$results"

clips=$("$py" -c 'import json,sys; print(" ".join(c["name"] for c in json.load(open(sys.argv[1]))["clips"]))' "$devset/manifest.json")

# The same clips at 48 kHz: mixture and both references resampled alike.
devset48="$out/devset48"
if ! cmp -s "$devset/manifest.json" "$devset48/manifest.json"; then
  rm -rf "$devset48"
  for c in $clips; do
    mkdir -p "$devset48/$c"
    for part in mixture vocals accompaniment; do
      sox "$devset/$c/$part.wav" -e floating-point -b 32 "$devset48/$c/$part.wav" rate -v 48000
    done
  done
  cp "$devset/manifest.json" "$devset48/manifest.json"
fi

render_at() { # devset dir, estimate dir
  local src=$1 est=$2 staged="$2.in"
  rm -rf "$est" "$staged"
  mkdir -p "$staged" "$est"
  for c in $clips; do ln -s "$src/$c/mixture.wav" "$staged/$c.wav"; done
  local args=(-q -f -o "$est")
  [ -n "$plugin" ] && args+=(-p "$plugin")
  "$render" "${args[@]}" "$staged"/*.wav
  for c in $clips; do
    mkdir -p "$est/$c"
    mv "$est/$c.vocals.wav" "$est/$c/vocals.wav"
    mv "$est/$c.instrumental.wav" "$est/$c/instrumental.wav"
  done
  rm -rf "$staged"
}

est44=() est48=()
if [ "$do_render" = 1 ]; then
  echo "rendering at 44.1 kHz..." >&2
  render_at "$devset" "$out/plugin44100"
  echo "rendering at 48 kHz..." >&2
  render_at "$devset48" "$out/plugin48000"
  est44+=(--est "plug-in=$out/plugin44100")
  est48+=(--est "plug-in=$out/plugin48000")
fi
if [ -n "$simulate" ]; then
  echo "simulating $simulate..." >&2
  "$py" -m model_pipeline.eval.simulate "$devset" "$simulate" "$out/simulated" >/dev/null
  est44+=(--est "simulated=$out/simulated")
fi

"$py" -m model_pipeline.eval.score "$devset" "${est44[@]}" --title "44.1 kHz" --markdown "$results"
"$py" -m model_pipeline.eval.score "$devset48" "${est48[@]}" --title "48 kHz (mixture and stems resampled with sox)" --markdown "$results"
echo "tables written to $results" >&2
