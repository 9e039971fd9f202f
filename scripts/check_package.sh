#!/usr/bin/env bash
# Checks the Debian package as a user gets it:
#
#   scripts/check_package.sh path/to/partiva_<version>_amd64.deb [build-dir]
#
# its file list and control fields, lintian (no errors), then, unpacked into a scratch
# root: the installed partiva-render renders a file with the bundle installed beside
# it, Steinberg's validator and pluginval pass on the installed VST3, lv2info shows the
# installed LV2's ports, and the LV2 rendering freewheeling (offline) gives the VST3's
# offline render bit for bit, also after a deactivation and activation, and disabled
# through lv2:enabled it plays its input delayed by the latency.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=$(realpath "$1")
build=$(cd "${2:-$root/build/release}" && pwd)
uri=https://www.orvana.audio/plugins/partiva
block=512

fail() { echo "check_package.sh: error: $*" >&2; exit 1; }

work=$build/package-check
rm -rf "$work"
mkdir -p "$work"
export XDG_CONFIG_HOME=$work/config

echo "== file list"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort > "$work/files"
sort > "$work/expected" <<'EOF'
usr/bin/partiva-render
usr/lib/lv2/Partiva.lv2/Partiva.so
usr/lib/lv2/Partiva.lv2/dsp.ttl
usr/lib/lv2/Partiva.lv2/libonnxruntime_tessaron.so
usr/lib/lv2/Partiva.lv2/libsoxr.so.0
usr/lib/lv2/Partiva.lv2/manifest.ttl
usr/lib/lv2/Partiva.lv2/ui.ttl
usr/lib/vst3/Partiva.vst3/Contents/Resources/moduleinfo.json
usr/lib/vst3/Partiva.vst3/Contents/x86_64-linux/Partiva.so
usr/lib/vst3/Partiva.vst3/Contents/x86_64-linux/libonnxruntime_tessaron.so
usr/lib/vst3/Partiva.vst3/Contents/x86_64-linux/libsoxr.so.0
usr/share/doc/partiva/changelog.gz
usr/share/doc/partiva/copyright
usr/share/man/man1/partiva-render.1.gz
EOF
diff -u "$work/expected" "$work/files" || fail "the package's files differ from the expected list (- expected, + found)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $depends == *libc6* ]] || fail "Depends lacks libc6: dpkg-shlibdeps did not see the binaries"
[[ $depends != *libsoxr* ]] || fail "Depends names libsoxr, which the bundles carry"

echo "== lintian"
lintian --fail-on error --info "$deb" | tee "$work/lintian.log" || fail "lintian reports errors"

echo "== unpacked into $work/root"
dpkg-deb -x "$deb" "$work/root"
tool=$work/root/usr/bin/partiva-render

# Every option of --help is in the manual page.
man=$(zcat "$work/root/usr/share/man/man1/partiva-render.1.gz" | sed 's/\\-/-/g')
for option in $("$tool" --help | grep -oE -- '(^| )--?[a-z][a-z-]*' | tr -d ' ' | sort -u); do
  grep -qF -- "$option" <<< "$man" || fail "the manual page does not mention $option"
done

echo "== installed partiva-render (its default bundle: the installed one)"
/usr/bin/python3 "$root/tests/support/lv2_vst3_renders.py" make "$work/song.wav" "$work/song.f32" 8
# With the installed bundle moved away the tool must miss exactly that one.
vst3=$work/root/usr/lib/vst3/Partiva.vst3
mv "$vst3" "$vst3.away"
status=0
"$tool" -q -o "$work/missing" "$work/song.wav" 2> "$work/missing.err" || status=$?
mv "$vst3.away" "$vst3"
[ "$status" = 3 ] && grep -qF "plug-in bundle not found: $vst3" "$work/missing.err" ||
  fail "the installed tool does not look for $vst3 (exit $status: $(cat "$work/missing.err"))"
"$tool" -q -f -b "$block" -o "$work/vst3" "$work/song.wav"
[ -s "$work/vst3/song.vocals.wav" ] && [ -s "$work/vst3/song.instrumental.wav" ] || fail "the installed tool wrote no stems"

echo "== validators on the installed VST3"
bash "$root/scripts/validate.sh" "$work/root/usr/lib/vst3/Partiva.vst3"

echo "== lv2info on the installed LV2"
export LV2_PATH=$work/root/usr/lib/lv2
lv2info "$uri" > "$work/lv2info.txt" || fail "lv2info does not find $uri on $LV2_PATH"
ports() { # classes...: how many ports have all these classes
  awk -v want="$*" 'BEGIN { n = split(want, w, " ") }
    /^\tPort [0-9]+:/ { if (p) count += ok(); p = 1; cls = ""; next }
    p && /Type:/ { in_type = 1 }
    p && in_type && /http/ { cls = cls " " $NF }
    p && /Symbol:/ { in_type = 0 }
    function ok(  i) { for (i = 1; i <= n; i++) if (index(cls, "#" w[i]) == 0) return 0; return 1 }
    END { if (p) count += ok(); print count + 0 }' "$work/lv2info.txt"
}
[ "$(ports AudioPort InputPort)" = 2 ] || fail "the LV2 does not have two audio inputs (see $work/lv2info.txt)"
[ "$(ports AudioPort OutputPort)" = 2 ] || fail "the LV2 does not have two audio outputs (see $work/lv2info.txt)"
grep -q 'Designation:.*lv2core#latency' "$work/lv2info.txt" || fail "the LV2 has no latency port"
grep -q 'Symbol:.*freeWheeling' "$work/lv2info.txt" || fail "the LV2 has no freeWheeling port"
grep -q 'Symbol:.*enabled' "$work/lv2info.txt" || fail "the LV2 has no enabled port"
grep -q 'X11UI' "$work/lv2info.txt" || fail "the LV2 has no X11 UI"
echo "two audio inputs, two audio outputs, latency, freeWheeling and enabled ports, an X11 UI"

echo "== the installed LV2 freewheeling against the VST3's offline render (block $block)"
lv2_out=$("$build/tests/e2e/partiva_lv2_apply" -i "$work/song.f32" -o "$work/lv2.f32" -b "$block" \
            -c freeWheeling 1 --twice "$uri")
latency=$(sed -n 's/^latency //p' <<< "$lv2_out")
[ -n "$latency" ] && [ "$latency" -gt 0 ] || fail "the LV2 reported no latency (its engine did not start?)"
/usr/bin/python3 "$root/tests/support/lv2_vst3_renders.py" compare "$work/vst3/song.vocals.wav" "$work/lv2.f32" "$latency" 2

echo "== the installed LV2 disabled through lv2:enabled"
"$build/tests/e2e/partiva_lv2_apply" -i "$work/song.f32" -o "$work/lv2-bypassed.f32" -b "$block" \
  -c freeWheeling 1 -c enabled 0 "$uri" > /dev/null
/usr/bin/python3 "$root/tests/support/lv2_vst3_renders.py" bypassed "$work/song.f32" "$work/lv2-bypassed.f32" "$latency"
echo "check_package.sh: the package passed"
