#!/usr/bin/env bash
# Sets up, builds and separates a song into vocals and instrumental.
#
#   scripts/separate.sh              separates a synthesised ~20 s demo mix
#   scripts/separate.sh song.wav     separates your WAV or AIFF file
#
# The stems are written beside the input as <name>.vocals.wav and
# <name>.instrumental.wav. PARTIVA_BUILD_DIR overrides the build folder
# (default: build/release, the "release" preset).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

input=""
if [ $# -gt 1 ]; then
  echo "usage: $0 [file.wav|file.aiff]" >&2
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
  /usr/bin/python3 tools/demo/make_demo_mix.py "$input"
fi

step "Separating $input"
"$build/tools/render/partiva-render" "$input"

folder=$(dirname "$input")
name=$(basename "${input%.*}")
bundle="$build/processor/Partiva_artefacts/Release/VST3/Partiva.vst3"
cat <<INFO

Done.
  input:        $input
  vocals:       $folder/$name.vocals.wav
  instrumental: $folder/$name.instrumental.wav
  plug-in:      $bundle
                (copy this folder to ~/.vst3, or run: cmake --install $build)
INFO
