#!/usr/bin/env bash
# The .deb as a user gets it: made by CPack from the build, its contents and
# control fields as dpkg-deb shows them, and unpacked into a scratch root
# where its kt47 runs.
# Usage: deb.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 source=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out") > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(find "$work/out" -maxdepth 1 -name '*.deb')
[ "$(wc -l <<<"$deb")" = 1 ] && [ -n "$deb" ] || fail "want one .deb, found: $deb"
[ "$(basename "$deb")" = "kt47_${version}_$(dpkg --print-architecture).deb" ] || fail "named $(basename "$deb")"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for want in ./usr/bin/kt47 ./usr/bin/kt47-setid ./lib/udev/rules.d/60-kt47-ftdi.rules ./usr/share/doc/kt47/copyright \
  ./usr/include/kt47/master/KT47.h ./usr/include/kt47/d2xx/d2xx.h ./usr/lib/libkt47_master.a \
  ./usr/lib/pkgconfig/kt47.pc ./usr/lib/cmake/KT47/KT47Config.cmake; do
  grep -qx -- "$want" <<<"$contents" || fail "the .deb lacks $want"
done
# Nothing of the simulated bus, of the tests or of the Python build.
odd=$(grep -iE 'sim|test|python' <<<"$contents" || true)
[ -z "$odd" ] || fail "the .deb holds $odd"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kt47 ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
# The libraries the programs link, as dpkg-shlibdeps names their packages.
depends=$(field Depends)
needed=$(objdump -p "$build/tool/kt47/kt47" | sed -n 's/^ *NEEDED *//p')
grep -q '^libftdi1' <<<"$needed" || fail "kt47 does not link libftdi1 (needs: $needed)"
for library in libftdi1 libusb-1.0; do
  grep -q "^$library" <<<"$needed" || continue
  grep -q "$library" <<<"$depends" || fail "kt47 links $library, but Depends is: $depends"
done

dpkg -x "$deb" "$work/root"
cmp -s "$work/root/usr/share/doc/kt47/copyright" "$source/LICENSE" || fail "the copyright file is not LICENSE"
cmp -s "$work/root/lib/udev/rules.d/60-kt47-ftdi.rules" "$source/contrib/udev/60-kt47-ftdi.rules" ||
  fail "the udev rule differs from contrib/udev"
out=$("$work/root/usr/bin/kt47" --version) || fail "the unpacked kt47 --version: exit $?"
[ "$(sed -n 1p <<<"$out")" = "kt47 $version" ] || fail "kt47 --version said: $out"
[[ "$(sed -n 2p <<<"$out")" == "D2XX backend: libftdi (libftdi1 "* ]] || fail "kt47 --version said: $out"
echo "the .deb: contents, control fields and its kt47 --version: ok"
