#!/usr/bin/env bash
# Builds the Debian package partiva_<version>_amd64.deb from a finished build:
#
#   scripts/package.sh [build-dir]      (default: build/release)
#
# It holds /usr/lib/vst3/Partiva.vst3, /usr/lib/lv2/Partiva.lv2, /usr/bin/partiva-render,
# its manual page and /usr/share/doc/partiva. Depends is computed by dpkg-shlibdeps from
# the binaries; nothing is downloaded. The package is written into the build folder and
# its path printed last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)

fail() { echo "package.sh: error: $*" >&2; exit 1; }

artefacts=$build/processor/Partiva_artefacts/Release
vst3=$artefacts/VST3/Partiva.vst3
lv2=$artefacts/LV2/Partiva.lv2
tool=$build/render/partiva-render
for f in "$vst3/Contents/x86_64-linux/Partiva.so" "$lv2/Partiva.so" "$lv2/manifest.ttl" "$tool"; do
  [ -e "$f" ] || fail "$f is missing (build the Partiva_VST3, Partiva_LV2 and partiva-render targets first)"
done
for f in "$vst3/Contents/x86_64-linux" "$lv2"; do
  for lib in libonnxruntime_tessaron.so libsoxr.so.0; do
    [ -e "$f/$lib" ] || fail "$f/$lib is missing: the bundle is incomplete"
  done
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
changelog_version=$(sed -n '1s/^partiva (\([^)]*\)).*/\1/p' "$root/scripts/debian/changelog")
[ "$version" = "$changelog_version" ] || fail "scripts/debian/changelog is at $changelog_version, the build at $version"

work=$build/package
stage=$work/root
rm -rf "$work"
mkdir -p "$stage/DEBIAN" "$stage/usr/bin" "$stage/usr/lib/vst3" "$stage/usr/lib/lv2" \
         "$stage/usr/share/man/man1" "$stage/usr/share/doc/partiva"

cp -a "$vst3" "$stage/usr/lib/vst3/"
cp -a "$lv2" "$stage/usr/lib/lv2/"
cp "$tool" "$stage/usr/bin/partiva-render"

# As Debian's packaging tools leave them: no debugging symbols, libraries not executable.
while IFS= read -r -d '' f; do
  if [ "$(od -An -tx1 -N4 "$f" | tr -d ' ')" = 7f454c46 ]; then
    strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f"
  fi
done < <(find "$stage/usr" -type f -print0)
find "$stage" -type d -exec chmod 0755 {} +
find "$stage/usr" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/partiva-render"

gzip -9n < "$root/render/partiva-render.1" > "$stage/usr/share/man/man1/partiva-render.1.gz"
cp "$root/scripts/debian/copyright" "$stage/usr/share/doc/partiva/copyright"
gzip -9n < "$root/scripts/debian/changelog" > "$stage/usr/share/doc/partiva/changelog.gz"
chmod 0644 "$stage/usr/share/man/man1/partiva-render.1.gz" "$stage/usr/share/doc/partiva/"*

# dpkg-shlibdeps reads the source package's control file; the libraries in the bundles
# are found in the package itself (-S) and add no dependency.
mkdir -p "$work/src/debian"
printf 'Source: partiva\n\nPackage: partiva\nArchitecture: amd64\n' > "$work/src/debian/control"
mapfile -t objects < <(find "$stage/usr" -type f \( -name '*.so' -o -name '*.so.*' -o -path '*/usr/bin/*' \) | sort)
depends=$(cd "$work/src" && dpkg-shlibdeps -O -S"$stage" "${objects[@]}" 2>"$work/shlibdeps.log" |
          sed -n 's/^shlibs:Depends=//p') || { cat "$work/shlibdeps.log" >&2; fail "dpkg-shlibdeps failed"; }
[ -n "$depends" ] || { cat "$work/shlibdeps.log" >&2; fail "dpkg-shlibdeps found no dependencies"; }

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
    "$root/scripts/debian/control.in" > "$stage/DEBIAN/control"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb=$build/partiva_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" > /dev/null
echo "$deb"
