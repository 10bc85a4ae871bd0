#!/usr/bin/env bash
# The Windows release zip as a technician gets it: made by the build's
# package target, unpacked, and its programs run under Wine (in the prefix
# that scripts/test-windows made) with the dialogue runner's scenarios:
# without FTDI's driver, beside the tests' stand-in FTD2XX.dll, and beside
# the simulated FTD2XX.dll, which they refuse.
# Usage: release-zip.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd) version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
wine=/usr/lib/wine/wine64

cmake --build "$build" --target package > "$work/package.log" 2>&1 || { cat "$work/package.log"; fail "the package target"; }
zip=$build/packages/kt47-$version-win64.zip
[ -f "$zip" ] || fail "no $zip"
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
dir=$work/unpacked/kt47-$version-win64
files=$(cd "$work/unpacked" && find . -type f | sort | tr '\n' ' ')
want="./kt47-$version-win64/LICENSE.txt ./kt47-$version-win64/README.txt ./kt47-$version-win64/kt47-setid.exe ./kt47-$version-win64/kt47.exe "
[ "$files" = "$want" ] || fail "the zip holds $files; want $want"

# scenario PROGRAM NAME...: each of the dialogue runner's scenarios, run on the unpacked program.
scenario() {
  local program=$1
  shift
  for name in "$@"; do
    "$wine" "$build/bin/dialogue-runner.exe" "$dir/$program" "$name" </dev/null 2>"$work/stderr" ||
      { cat "$work/stderr"; fail "$program, $name"; }
  done
}

# No driver: help, version and usage errors; an operation says to install it.
help=$(cd "$dir" && "$wine" kt47.exe --help </dev/null) || fail "kt47.exe --help without the driver: exit $?"
grep -q '^Exit codes:' <<<"$help" || fail "kt47.exe --help printed: $help"
scenario kt47.exe kt47-no-driver-version kt47-no-driver-usage kt47-no-driver-get-id kt47-no-driver-json \
  kt47-no-driver-doctor
scenario kt47-setid.exe setid-no-driver

# An FTD2XX.dll in the folder the program is started from is not taken.
mkdir "$work/elsewhere"
cp "$build/tests/windows/stand-in/FTD2XX.dll" "$work/elsewhere/"
(cd "$work/elsewhere" && scenario kt47.exe kt47-no-driver-get-id)

# Beside an FTD2XX.dll that lacks a function: refused.
cp "$build/tests/windows/stand-in-without-purge/FTD2XX.dll" "$dir/"
scenario kt47.exe kt47-incomplete-driver

# Beside a driver that is not ours: the operations work.
cp "$build/tests/windows/stand-in/FTD2XX.dll" "$dir/"
scenario kt47-setid.exe stand-in-happy stand-in-no-device stand-in-exit-255
scenario kt47.exe kt47-stand-in-version kt47-stand-in-list kt47-stand-in-get-id kt47-stand-in-set-id \
  kt47-stand-in-set-id-taken

# Beside the simulator's FTD2XX.dll: refused.
cp "$build/bin/simulated/FTD2XX.dll" "$dir/"
scenario kt47.exe kt47-on-simulator-get-id kt47-on-simulator-set-id
scenario kt47-setid.exe setid-on-simulator
echo "the release zip, unpacked and run under Wine: ok"
