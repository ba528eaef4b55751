#!/bin/sh
# Builds quillmark_<version>_<arch>.deb from a build tree with Debian's own tools (dpkg-deb,
# dpkg-shlibdeps, lintian). Usage: scripts/package.sh [build-dir] [output-dir]
#   build-dir   the tree to package (default: build); its bin/ is the program folder
#   output-dir  where the .deb goes (default: the build dir)
# The monitor, its desktop entries and icons are packaged when the build tree has them:
#   bin/KVLQuillmarkMonitor, etc/xdg/autostart/*.desktop (or share/autostart/), and
#   share/applications/*.desktop, share/icons/ (to /usr/share).
# Set QUILLMARK_LINTIAN=0 to skip lintian.
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(cd "${1:-build}" && pwd)
out=$(mkdir -p "${2:-$build}" && cd "${2:-$build}" && pwd)
bin=$build/bin
lib=/usr/lib/quillmark

version=$(sed -n 's/^project(Quillmark VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
[ -n "$version" ] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }
for f in KVLQuillmark KVLQuillmarkWorker KVL/KVLZDGPKICryptATLAdapter.so; do
  [ -f "$bin/$f" ] || { echo "package.sh: $bin/$f is missing; build first" >&2; exit 1; }
done

work=$build/package
rm -rf "$work"
root=$work/root
mkdir -p "$root/DEBIAN" "$root$lib/KVL" "$root$lib/components" "$root/var/lib/KVLQuillmark"
umask 022

# Programs and libraries, stripped the way Debian's helpers do (debug data stays in the tree).
programs="KVLQuillmark KVLQuillmarkWorker"
[ -f "$bin/KVLQuillmarkMonitor" ] && programs="$programs KVLQuillmarkMonitor"
for p in $programs; do
  install -m 0755 "$bin/$p" "$root$lib/$p"
  strip --remove-section=.comment --remove-section=.note "$root$lib/$p"
done
install -m 0644 "$bin/KVL/KVLZDGPKICryptATLAdapter.so" "$root$lib/KVL/"
for c in "$bin"/components/*.so; do
  [ -f "$c" ] || continue
  install -m 0644 "$c" "$root$lib/components/"
done
for so in "$root$lib"/KVL/*.so "$root$lib"/components/*.so; do
  [ -f "$so" ] || continue
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$so"
done

# The monitor's desktop entries name the installed program.
desktop() { # source target
  mkdir -p "$(dirname "$2")"
  sed -e "s|^Exec=[^ ]*KVLQuillmarkMonitor|Exec=$lib/KVLQuillmarkMonitor|" \
    -e "s|^TryExec=.*KVLQuillmarkMonitor|TryExec=$lib/KVLQuillmarkMonitor|" "$1" >"$2"
  chmod 0644 "$2"
}
# The autostart entry is a conffile and outlives "dpkg -r": TryExec makes sessions pass it over
# once the program is gone.
for d in "$build"/etc/xdg/autostart/*.desktop "$build"/share/autostart/*.desktop; do
  [ -f "$d" ] || continue
  target=$root/etc/xdg/autostart/${d##*/}
  desktop "$d" "$target"
  grep -q '^TryExec=' "$target" ||
    sed -i "/^\[Desktop Entry\]/a TryExec=$lib/KVLQuillmarkMonitor" "$target"
done
for d in "$build"/share/applications/*.desktop; do
  [ -f "$d" ] && desktop "$d" "$root/usr/share/applications/${d##*/}"
done
if [ -d "$build/share/icons" ]; then
  mkdir -p "$root/usr/share"
  cp -R "$build/share/icons" "$root/usr/share/"
fi

# Documents: the component's functions and the web client with its demo page.
doc=$root/usr/share/doc/quillmark
mkdir -p "$doc/web"
install -m 0644 docs/component.md debian/copyright "$doc/"
install -m 0644 web/quillmark.js web/quillmark.d.ts web/package.json "$doc/web/"
cp -R web/demo "$doc/web/"
date=$(date -R -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" debian/changelog | gzip -9n >"$doc/changelog.gz"

# What the About box lists as installed, and nothing else: the folder belongs to installers.
mkdir -p "$root/var/lib/KVLQuillmark/Quillmark"
printf 'Quillmark' >"$root/var/lib/KVLQuillmark/Quillmark/DisplayName.txt"
printf '%s' "$version" >"$root/var/lib/KVLQuillmark/Quillmark/Version.txt"

find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f ! -perm -0100 -exec chmod 0644 {} +

# Maintainer scripts: the shared part put in where each says #SETS#.
for s in postinst prerm postrm; do
  awk -v sets="debian/sets.sh" '
    /^#SETS#$/ { while ((getline line < sets) > 0) print line; close(sets); next } { print }
  ' "debian/$s" >"$root/DEBIAN/$s"
  chmod 0755 "$root/DEBIAN/$s"
done

# Depends from what the programs and libraries link.
mkdir -p "$work/shlibs/debian"
printf 'Source: quillmark\n\nPackage: quillmark\nArchitecture: any\n' >"$work/shlibs/debian/control"
elves=$(find "$root$lib" -type f \( -name '*.so' -o -perm -0100 \) | sort)
# shellcheck disable=SC2086
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O $elves 2>"$work/shlibdeps.log" |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { cat "$work/shlibdeps.log" >&2; exit 1; }
# Loaded, not linked: Qt's SVG image plugin draws the monitor's icons.
case "$depends" in *libqt6gui6*) depends="$depends, libqt6svg6" ;; esac
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" debian/control.in >"$root/DEBIAN/control"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | sort |
  xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
# Files under /etc are the administrator's to change (an autostart entry may be switched off).
if [ -d "$root/etc" ]; then
  (cd "$root" && find etc -type f -printf '/%p\n' | sort) >"$root/DEBIAN/conffiles"
  chmod 0644 "$root/DEBIAN/conffiles"
fi

deb=$out/quillmark_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"

if [ "${QUILLMARK_LINTIAN:-1}" != 0 ] && command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >&2
fi
