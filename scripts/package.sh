#!/usr/bin/env bash
# Builds the Debian package of the host software into build/package/ from a
# release build installed under /usr (build/package/release), and prints its
# path. What it holds and where: README, "Installing from the Debian package".
#
#   scripts/package.sh
#   QUORUSB_PACKAGE_MAINTAINER="Name <address>" scripts/package.sh
#
# dpkg-deb builds it; dpkg-shlibdeps finds its dependencies. The package has
# no maintainer script but a postinst that tells udev, and no conffiles, so
# `dpkg -r` takes it away completely.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

scripts/install-deps.sh

name=quorusb
out=build/package
tree=$out/release
cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQUORUSB_SANITIZE= \
  -DQUORUSB_BUILD_TESTS=OFF -DQUORUSB_BUILD_BENCHMARKS=OFF -DQUORUSB_FUZZ=OFF >/dev/null
cmake --build "$tree" -j"$(nproc)"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$tree/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
arch=$(dpkg --print-architecture)
maintainer=${QUORUSB_PACKAGE_MAINTAINER:-KEL card host software <kel-card@example.com>}
debian=packaging/debian

# The staged tree as debian/<package>/ under a work folder: where
# dpkg-shlibdeps looks for the shlibs of a package being built, so that
# libraries depending on each other inside the package need no Depends.
work=$out/staging
root=$work/debian/$name
rm -rf "$work"
mkdir -p "$root/DEBIAN"
DESTDIR="$PWD/$root" cmake --install "$tree" --strip >/dev/null

doc=$root/usr/share/doc/$name
install -d "$doc"
install -m 644 "$debian/copyright" "$doc/copyright"
subst() {
  sed -e "s|@NAME@|$name|g" -e "s|@VERSION@|$version|g" -e "s|@ARCH@|$arch|g" -e "s|@MAINTAINER@|$maintainer|g" \
      -e "s|@DATE@|$(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")|g" "$@"
}
subst "$debian/changelog.in" | gzip -9n >"$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"
find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} +
# Installed in /usr for good: pkg-config names the system folders plainly
# (and so leaves them out of the flags) instead of finding them from where
# the file lies.
sed -i 's|^prefix=.*|prefix=/usr|' "$root/usr/$libdir"/pkgconfig/*.pc

# The versioned libraries' shlibs; ldconfig by trigger; udev told by postinst.
for lib in "$root/usr/$libdir"/lib*.so.*.*; do
  soname=$(objdump -p "$lib" | sed -n 's/^ *SONAME *//p')
  [[ "$soname" =~ ^(.*)\.so\.([0-9]+)$ ]] && echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} $name (>= $version)"
done >"$root/DEBIAN/shlibs"
install -m 644 "$debian/triggers" "$root/DEBIAN/triggers"
install -m 755 "$debian/postinst" "$root/DEBIAN/postinst"

mapfile -t elves < <(find "$root/usr/bin" "$root/usr/$libdir" -maxdepth 1 -type f \( -perm -u+x -o -name '*.so*' \))
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -x"$name" -l"debian/$name/usr/$libdir" "${elves[@]#$work/}" |
          sed -n 's/^shlibs:Depends=//p')
[[ -n "$depends" ]] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
subst -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" "$debian/control.in" >"$root/DEBIAN/control"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums" "$root/DEBIAN/shlibs"

rm -f "$out"/*.deb
deb=$out/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
