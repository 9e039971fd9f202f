#!/usr/bin/env bash
# Sets up, builds and separates a song into vocals and instrumental.
#
#   scripts/separate.sh              separates a synthesised ~20 s demo mix
#   scripts/separate.sh song.mp3     separates your WAV, AIFF, FLAC, Ogg Vorbis, Opus,
#                                    MP3 or M4A/AAC file
#
# The stems are written beside the input as <name>.vocals.<ext> and
# <name>.instrumental.<ext>: WAV for WAV or AIFF input, 24-bit FLAC for compressed
# input. For many files or folders at once, run the render tool itself (see its
# --help). PARTIVA_BUILD_DIR overrides the build folder (default: build/release,
# the "release" preset).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

input=""
if [ $# -gt 1 ]; then
  echo "usage: $0 [audio file]" >&2
  exit 1
elif [ $# -eq 1 ]; then
  input=$(realpath -- "$1" 2>/dev/null || true)
  if [ -z "$input" ] || [ ! -f "$input" ]; then
    echo "separate.sh: error: input file not found: $1" >&2
    exit 2
  fi
fi

step() { printf '\n== %s\n' "$*"; }

step "Setting up dependencies"
bash scripts/bootstrap.sh

build=${PARTIVA_BUILD_DIR:-$root/build/release}
step "Configuring and building in $build"
if [ -z "${PARTIVA_BUILD_DIR:-}" ]; then
  cmake --preset release
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target Partiva_VST3 partiva-render -j"$(nproc)"

if [ -z "$input" ]; then
  step "Synthesising the demo mix"
  mkdir -p "$build/demo"
  input="$build/demo/demo_mix.wav"
  /usr/bin/python3 model_pipeline/demo/make_demo_mix.py "$input"
fi

step "Separating $input"
status=0
stems=$("$build/render/partiva-render" -- "$input") || status=$?
# 5: rendered, but the input was damaged (the tool printed what was wrong).
if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then
  exit "$status"
fi

bundle="$build/processor/Partiva_artefacts/Release/VST3/Partiva.vst3"
cat <<INFO

Done.
  input:        $input
  vocals:       $(grep '\.vocals\.' <<<"$stems")
  instrumental: $(grep '\.instrumental\.' <<<"$stems")
  plug-in:      $bundle
                (copy this folder to ~/.vst3, or run: cmake --install $build)
INFO
exit "$status"
