#!/usr/bin/env bash
# Runs Steinberg's VST3 validator (extensive mode) and pluginval at strictness level 10
# against the built bundle. Both must pass with no failure.
#
#   scripts/validate.sh [path/to/Partiva.vst3]
#
# The prebuilt validators are looked up in ../shared/tools beside the clone;
# PARTIVA_VALIDATORS_DIR overrides the folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bundle=${1:-$root/build/release/processor/Partiva_artefacts/Release/VST3/Partiva.vst3}
tools=${PARTIVA_VALIDATORS_DIR:-$root/../shared/tools}

if [ ! -d "$bundle" ]; then
  echo "validate.sh: error: no bundle at $bundle (build the Partiva_VST3 target first)" >&2
  exit 2
fi
for t in vst3-validator pluginval; do
  if [ ! -x "$tools/$t" ]; then
    echo "validate.sh: error: $tools/$t not found (set PARTIVA_VALIDATORS_DIR)" >&2
    exit 2
  fi
done

logs=$root/build/validate
mkdir -p "$logs"

# Both hosts write the plug-in's log under the user's config folder; keep it out of
# the user's real one.
export XDG_CONFIG_HOME=$logs/config

echo "== VST3 validator (extensive)"
if ! "$tools/vst3-validator" -e "$bundle" > "$logs/vst3-validator.log" 2>&1; then
  grep -E '\[(Failed|FAILED)\]|failed' "$logs/vst3-validator.log" | tail -20 >&2 || true
  echo "validate.sh: the VST3 validator failed; full output in $logs/vst3-validator.log" >&2
  exit 1
fi
grep -E 'Result:|passed|failed' "$logs/vst3-validator.log" | tail -3

echo "== pluginval (strictness 10, under Xvfb)"
# pluginval opens the editor, so it needs a display; Xvfb serves headless machines.
if ! xvfb-run -a "$tools/pluginval" --strictness-level 10 --validate "$bundle" \
       --timeout-ms 600000 > "$logs/pluginval.log" 2>&1; then
  tail -30 "$logs/pluginval.log" >&2
  echo "validate.sh: pluginval failed; full output in $logs/pluginval.log" >&2
  exit 1
fi
tail -2 "$logs/pluginval.log"
echo "validate.sh: both validators passed"
