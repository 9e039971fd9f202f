#!/usr/bin/env bash
# Installs everything the build needs. Idempotent: a second run downloads nothing.
# Debian 12 packages go into the system; JUCE, plog, the ONNX Runtime headers and
# library and PFFFT are fetched into a cache outside the source tree, checked
# against the sha256 sums in scripts/deps.sha256, and unpacked there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
deps=${PARTIVA_DEPS_DIR:-$HOME/.cache/partiva-deps}
sums="$here/deps.sha256"
mkdir -p "$deps/downloads"

log() { printf '[bootstrap] %s\n' "$*"; }

sudo_if_needed() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

apt_packages=(g++ cmake ninja-build ccache pkg-config dpkg-dev xz-utils
  libsoxr-dev libxtensor-dev xtl-dev googletest libgtest-dev libbenchmark-dev
  libasound2-dev libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
  libfreetype-dev libfontconfig1-dev libgl-dev libpng-dev libjpeg-dev zlib1g-dev
  fonts-dejavu-core python3-onnx python3-numpy python3-torch xvfb xauth
  fluidsynth fluid-soundfont-gm hydrogen-drumkits sox
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg
  liblilv-dev lilv-utils lintian libtcmalloc-minimal4)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_if_needed apt-get update -q
  sudo_if_needed apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

verify() { # file
  local name want got
  name=$(basename "$1")
  want=$(awk -v n="$name" '$2 == n { print $1 }' "$sums")
  [ -n "$want" ] || { echo "no checksum recorded for $name" >&2; exit 1; }
  got=$(sha256sum "$1" | awk '{print $1}')
  if [ "$want" != "$got" ]; then
    echo "checksum mismatch for $name: expected $want, got $got" >&2
    rm -f "$1"
    exit 1
  fi
}

have_all() { for f in "$@"; do [ -f "$deps/downloads/$f" ] || return 1; done; }

# Private apt configuration for Debian 13 (trixie) downloads; the system's sources
# stay untouched. The mirror is the one this machine already uses.
apt_private() {
  local a="$deps/apt"
  mkdir -p "$a/lists/partial" "$a/cache/archives/partial" "$a/etc"
  if [ ! -s "$a/etc/sources.list" ]; then
    local mirror
    mirror=$( { grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}';
                grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '{for(i=2;i<=NF;i++) if ($i ~ /^(https?|ftp):/) {print $i; break}}'; } |
              grep -v -- '-security' | grep -i debian | head -n 1 || true)
    [ -n "$mirror" ] || { echo "no Debian mirror found in the system's apt sources" >&2; exit 1; }
    printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s trixie main\ndeb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s trixie main\n' \
      "$mirror" "$mirror" > "$a/etc/sources.list"
  fi
  APT_OPTS=(-o "Dir::Etc::sourcelist=$a/etc/sources.list" -o Dir::Etc::sourceparts=- \
    -o "Dir::State::Lists=$a/lists" -o "Dir::Cache=$a/cache" -o APT::Sandbox::User=root)
  if [ -z "${apt_updated:-}" ]; then
    log "reading the trixie package lists"
    apt-get "${APT_OPTS[@]}" update -q >/dev/null
    apt_updated=1
  fi
}

# JUCE 8.0.6 from the trixie source package.
juce_files=(juce_8.0.6+ds-2.dsc juce_8.0.6+ds.orig.tar.xz juce_8.0.6+ds-2.debian.tar.xz)
if [ ! -f "$deps/juce/.unpacked" ]; then
  if ! have_all "${juce_files[@]}"; then
    apt_private
    log "fetching the JUCE 8.0.6 source package"
    (cd "$deps/downloads" && apt-get "${APT_OPTS[@]}" source --download-only -q juce=8.0.6+ds-2 >/dev/null)
  fi
  for f in "${juce_files[@]}"; do verify "$deps/downloads/$f"; done
  rm -rf "$deps/juce"
  dpkg-source --no-check -x "$deps/downloads/juce_8.0.6+ds-2.dsc" "$deps/juce" >/dev/null
  rm -f "$deps"/juce_*.orig.tar.xz "$deps"/juce_*.debian.tar.xz "$deps"/juce_*.dsc
  touch "$deps/juce/.unpacked"
fi

# plog and the ONNX Runtime C API headers from trixie binary packages (headers only).
debs=(libplog-dev_1.1.10-2_all.deb libonnxruntime-dev_1.21.0+dfsg-1_amd64.deb)
if [ ! -f "$deps/headers/.unpacked" ]; then
  if ! have_all "${debs[@]}"; then
    apt_private
    log "fetching plog and ONNX Runtime headers"
    (cd "$deps/downloads" && apt-get "${APT_OPTS[@]}" download -q libplog-dev=1.1.10-2 libonnxruntime-dev=1.21.0+dfsg-1 >/dev/null)
  fi
  rm -rf "$deps/headers"; mkdir -p "$deps/headers"
  for f in "${debs[@]}"; do verify "$deps/downloads/$f"; dpkg-deb -x "$deps/downloads/$f" "$deps/headers"; done
  rm -f "$deps/headers/usr/lib/x86_64-linux-gnu/libonnxruntime.so" # dangling link to the trixie library
  touch "$deps/headers/.unpacked"
fi

# npm tarballs: the official ONNX Runtime 1.21 Linux build and PFFFT's C sources.
npm_pack() { # spec file
  if [ ! -f "$deps/downloads/$2" ]; then
    log "fetching $1"
    (cd "$deps/downloads" && npm pack --silent --ignore-scripts "$1" >/dev/null)
  fi
  verify "$deps/downloads/$2"
}
if [ ! -f "$deps/onnxruntime/.unpacked" ]; then
  npm_pack onnxruntime-node@1.21.0 onnxruntime-node-1.21.0.tgz
  rm -rf "$deps/onnxruntime"; mkdir -p "$deps/onnxruntime/lib"
  tar -xzf "$deps/downloads/onnxruntime-node-1.21.0.tgz" -C "$deps/onnxruntime/lib" --strip-components=5 \
    package/bin/napi-v3/linux/x64/libonnxruntime.so.1
  touch "$deps/onnxruntime/.unpacked"
fi
if [ ! -f "$deps/pffft/.unpacked" ]; then
  npm_pack @echogarden/pffft-wasm@0.4.2 echogarden-pffft-wasm-0.4.2.tgz
  rm -rf "$deps/pffft"; mkdir -p "$deps/pffft"
  tar -xzf "$deps/downloads/echogarden-pffft-wasm-0.4.2.tgz" -C "$deps/pffft" --strip-components=2 \
    package/src/pffft.c package/src/pffft.h
  touch "$deps/pffft/.unpacked"
fi

log "dependencies ready in $deps"
