#!/usr/bin/env bash
# Fetches the instrumental soundtracks the training accompaniment is drawn from: Debian
# packages are downloaded and unpacked (nothing is installed) under OUT (default
# build/train/soundtracks). Nothing lands in the repository and nothing is fetched when
# the plug-in runs. Already unpacked packages are skipped, so a second run is quick.
# soundtracks.py then decodes what they hold (see README.md for the licence of each).
#
# usage: model_pipeline/train/fetch_soundtracks.sh [--out DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
out="$repo/build/train/soundtracks"
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fetch_soundtracks.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

# The packages of soundtracks.PACKAGES (kept in step with it).
debs=$(cd "$repo" && /usr/bin/python3 -c "from model_pipeline.train import soundtracks; print(' '.join(soundtracks.PACKAGES))")
mkdir -p "$out/deb"
for p in $debs; do
  [ -f "$out/deb/$p.done" ] && continue
  (cd "$out/deb" && rm -f "${p}"_*.deb && apt-get download "$p" 2>&1 | grep -v "unsandboxed" >&2 || true)
  dpkg-deb -x "$out/deb/${p}"_*.deb "$out/root"
  rm -f "$out/deb/${p}"_*.deb
  touch "$out/deb/$p.done"
done

echo "fetch_soundtracks.sh: packages in $out"
