#!/usr/bin/env bash
# Installs a build into a temporary prefix, as `cmake --install` does for a
# user, and uses it as another project would: every installed header compiles
# on its own, the example program builds through find_package(KT47) and
# through pkg-config (also after the prefix has been moved), and runs on the
# simulated bus; the installed Python modules import from the prefix.
# Usage: consumers.sh BUILD_DIR SOURCE_DIR CXX GENERATOR [PYTHON_DIR]
set -euo pipefail
build=$1 source=$2 cxx=$3 generator=$4 python_dir=${5:-}
example=$source/examples/read-id.cpp

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log"
while IFS= read -r file; do
  case "$file" in "$prefix"/*) ;; *) fail "installed outside the prefix: $file" ;; esac
done < "$build/install_manifest.txt"
[ -z "$(find "$prefix/include" -path '*sim*' -o -path '*tests*')" ] || fail "simulator or test headers installed"
# No path of the build machine's tree in what was installed (the package,
# the .pc files, the headers).
leaks=$(grep -rlF -e "$(cd "$source" && pwd -P)" -e "$(cd "$build" && pwd -P)" "$prefix/include" "$prefix/lib/cmake" \
  "$prefix/lib/pkgconfig" || true)
[ -z "$leaks" ] || fail "build or source paths in: $leaks"

# Each header on its own, as <kt47/...> with only the prefix's include/ on the
# path; nothing of ours is reachable by a bare module/ or master/ path.
for header in $(cd "$prefix/include" && find kt47 -name '*.h' | sort); do
  printf '#include <%s>\n' "$header" | "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
    -I"$prefix/include" -x c++ - || fail "$header does not compile on its own"
done
[ "$(cd "$prefix/include" && ls)" = kt47 ] || fail "something besides kt47/ below include/: $(ls "$prefix/include")"

# run PROGRAM: on a simulated master with a child at 37 it prints its ID;
# without a master it says so and exits 1.
run() {
  local out err status
  out=$(KT47_SIM='master=1;child=37' "$1") || fail "$1 on a child at 37: exit $?"
  [ "$out" = "child ID 37" ] || fail "$1 printed '$out'"
  set +e
  err=$(KT47_SIM=none "$1" 2>&1 >/dev/null)
  status=$?
  set -e
  [ "$status" = 1 ] || fail "$1 without a master: exit $status"
  [ "$err" = $'no master: No FT device found\r' ] || fail "$1 without a master said '$err'"
}

cmake -S "$source/tests/install/find-package" -B "$work/find-package" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DKT47_EXAMPLE="$example" > "$work/configure.log" ||
  { cat "$work/configure.log"; fail "find_package(KT47) project did not configure"; }
cmake --build "$work/find-package" > "$work/build.log" || { cat "$work/build.log"; fail "find_package build"; }
run "$work/find-package/read-id-simulated"
# Each shared library keeps its own bus (no real master is attached here).
[ "$(KT47_SIM='master=1;child=37' "$work/find-package/two-buses")" = "real -1 simulated 37" ] ||
  fail "two shared libraries on two buses: $(KT47_SIM='master=1;child=37' "$work/find-package/two-buses")"

# pkg-config, from a prefix that has been moved since it was installed.
mv "$prefix" "$work/moved"
prefix=$work/moved
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
for package in kt47-simulated kt47; do
  # shellcheck disable=SC2046
  "$cxx" -std=c++17 -o "$work/read-id-$package" "$example" $(pkg-config --cflags --libs "$package") ||
    fail "pkg-config build against $package"
done
# One version everywhere: the project's, as the tool and both packages tell it.
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$prefix/lib/cmake/KT47/KT47ConfigVersion.cmake")
[ -n "$version" ] || fail "no version in the CMake package"
[ "$(pkg-config --modversion kt47)" = "$version" ] || fail "kt47.pc has another version than the package"
[ "$(pkg-config --modversion kt47-simulated)" = "$version" ] || fail "kt47-simulated.pc has another version"
[ "$("$prefix/bin/kt47" --version)" = "kt47 $version" ] || fail "kt47 --version does not say $version"
run "$work/read-id-kt47-simulated"

if [ -n "$python_dir" ]; then
  cd "$work"
  PYTHONPATH="$prefix/$python_dir" python3 -c '
import kt47, kt47_simulated, sys
for module in (kt47, kt47_simulated):
    assert module.__file__.startswith(sys.argv[1]), module.__file__
    assert module.__version__ == sys.argv[2], module.__version__
kt47_simulated.describe_bus("master=1;child=37")
with kt47_simulated.Master() as master:
    assert master.module().get_id() == 37
' "$prefix/" "$version" || fail "the installed Python modules"
fi
echo "installed, built against and run: ok"
