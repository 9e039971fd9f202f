#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the whole test suite, then builds
# the Debian package and checks it as installed (the standard VST3 validators run on the
# installed bundle), then the engine, inference and logging suites under AddressSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/bootstrap.sh
cmake --preset release
cmake --build --preset release -j"$(nproc)"
ctest --preset release -j"$(nproc)" --timeout 1200

# The Debian package from this build, unpacked into a scratch root: its file list and
# lintian, the installed render tool, Steinberg's validator (extensive) and pluginval
# (strictness 10) on the installed VST3, and the installed LV2 against the VST3.
deb=$(bash scripts/package.sh build/release)
bash scripts/check_package.sh "$deb" build/release

# The suites without JUCE once more under AddressSanitizer + UndefinedBehaviorSanitizer
# (about 5 minutes from scratch). The whole suite under the sanitizers takes far longer
# to build: scripts/sanitize.sh asan|tsan.
# This pass includes the render tool's decoding and parsing (test_audio_io: every input
# format, the hostile corpus of tests/support/make_hostile_corpus.py, the stem files).
bash scripts/sanitize.sh asan-core
