#!/usr/bin/env bash
# The installed Windows library, used as another project would: installs the
# cross build into a temporary prefix, builds the example program against it
# through find_package(KT47) with the same toolchain, and runs it under Wine
# (and the example that gives a module a new ID through the library's
# verified change):
# on the simulated bus, and beside the tests' stand-in FTD2XX.dll (beside the
# simulated one it refuses). Runs in the Wine prefix that scripts/test-windows made.
# Usage: install-consumers.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
cmake -S "$source/tests/install/find-package" -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64.cmake" -DKT47_DIR="$work/prefix/lib/cmake/KT47" \
  -DKT47_EXAMPLE="$source/examples/read-id.cpp" -DKT47_SET_ID_EXAMPLE="$source/examples/set-id.cpp" \
  > "$work/configure.log" ||
  { cat "$work/configure.log"; fail "find_package(KT47) project did not configure"; }
cmake --build "$work/consumer" > "$work/build.log" || { cat "$work/build.log"; fail "the consumer build"; }
cp "$build/tests/windows/stand-in/FTD2XX.dll" "$work/consumer/"  # the tests' stand-in driver, beside the programs

# The simulated bus (KT47_SIM) for the simulated programs, the stand-in
# driver's children (STAND_IN_FTD2XX) for those built for FTDI's driver.
for program in read-id-simulated read-id; do
  out=$(cd "$work/consumer" && KT47_SIM='master=1;child=37' STAND_IN_FTD2XX=37 /usr/lib/wine/wine64 "$program.exe" </dev/null) ||
    fail "$program.exe on a child at 37: exit $?"
  [ "$out" = $'child ID 37\r' ] || fail "$program.exe printed '$out'"
done
for program in set-id-simulated set-id; do
  out=$(cd "$work/consumer" && KT47_SIM='master=1;child=12' STAND_IN_FTD2XX=12 /usr/lib/wine/wine64 "$program.exe" 34 </dev/null) ||
    fail "$program.exe 34 on a child at 12: exit $?"
  [ "$out" = $'module 12 is now 34\r' ] || fail "$program.exe 34 printed '$out'"
done
# Beside the simulated FTD2XX.dll, the program built for FTDI's driver finds no device.
cp "$build/bin/simulated/FTD2XX.dll" "$work/consumer/"
if out=$(cd "$work/consumer" && KT47_SIM='master=1;child=37' /usr/lib/wine/wine64 read-id.exe </dev/null 2>"$work/err"); then
  fail "read-id.exe beside the simulated FTD2XX.dll succeeded: $out"
fi
grep -q "is the KT47 simulator's DLL, not FTDI's driver" "$work/err" || fail "read-id.exe said: $(cat "$work/err")"
echo "installed, built against and run under Wine: ok"
