#!/usr/bin/env bash
# Fetches the recordings the training mixes are built from: Debian packages are
# downloaded and unpacked (nothing is installed) under OUT (default
# build/train/packages). Nothing lands in the repository and nothing is fetched when
# the plug-in runs. Already unpacked packages are skipped, so a second run is quick.
# (The drum kits and SoundFonts come installed by scripts/bootstrap.sh.)
#
# usage: model_pipeline/train/fetch_data.sh [--out DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
out="$repo/build/train/packages"
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fetch_data.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

# Voices (speech to be sung, a little real singing) and instruments; see README.md for
# the version and licence of each.
debs=(tuxpaint-stamps-default klettres-data hedgewars-data ktuberling-data
      fillets-ng-data fillets-ng-data-cs fillets-ng-data-nl sonic-pi-samples)
mkdir -p "$out/deb"
for p in "${debs[@]}"; do
  [ -f "$out/deb/$p.done" ] && continue
  (cd "$out/deb" && rm -f "${p}"_*.deb && apt-get download "$p" 2>&1 | grep -v "unsandboxed" >&2 || true)
  dpkg-deb -x "$out/deb/${p}"_*.deb "$out/root"
  rm -f "$out/deb/${p}"_*.deb
  touch "$out/deb/$p.done"
done

echo "fetch_data.sh: packages in $out"
