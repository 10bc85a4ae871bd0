#!/usr/bin/env bash
# Installs a build into a temporary prefix, as `cmake --install` does for a
# user, and uses it as another project would: every installed header compiles
# on its own, the example programs (reading an ID, changing it) build through
# find_package(KT47) and through pkg-config (also after the prefix has been
# moved), and run on the simulated bus; the installed Python modules import
# from the prefix.
# Usage: consumers.sh BUILD_DIR SOURCE_DIR CXX GENERATOR [PYTHON_DIR]
set -euo pipefail
build=$1 source=$2 cxx=$3 generator=$4 python_dir=${5:-}
example=$source/examples/read-id.cpp
set_id_example=$source/examples/set-id.cpp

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

# The simulated bus's call log: the SET_ID frames written (single-record
# relays, as the ID change sends them), and the reply the bus gave to the
# last write of a given request (the bytes of every read up to the next write).
set_id_frames() {
  sed -n 's/^FT_Write .* bytes=\(08 01 .. .. 03 00 02 00 04 .*\)$/\1/p' "$1" | paste -sd, -
}
reply_to() {
  awk -v request="$2" '$1 == "FT_Write" { sent = substr($0, index($0, "bytes=") + 6) == request; if (sent) reply = "" }
    $1 == "FT_Read" && sent { bytes = substr($0, index($0, "bytes=") + 6)
                              if (bytes != "") reply = reply == "" ? bytes : reply " " bytes }
    END { print reply }' "$1"
}
get_id_at_34='08 01 00 22 02 00 03 00 05 05' get_id_at_12='08 01 00 0C 02 00 03 00 05 05'

# run_set_id PROGRAM: each case is the bus, the argument, the exit code, the
# one line printed (on standard output for exit 0, else on standard error),
# the SET_ID frames on the wire, and the bus's own last answers to GET_ID at
# 34 and at 12 in its call log ('' where nothing asked): where the program
# says the module took 34, the simulated module must answer at 34 with ID 34
# and nothing at 12. Relay frames: SET_ID 34 to module 12 on channel 0 is
# 08 01 00 0C 03 00 02 00 04 22 26; a whole GET_ID piece is ID, 0x64, their sum.
run_set_id() {
  local program=$1 bus arg code text frames at34 at12 out err status log=$work/calls.log
  while IFS='|' read -r bus arg code text frames at34 at12; do
    : > "$log"
    set +e
    # shellcheck disable=SC2086
    out=$(KT47_SIM="$bus;log=$log" "$program" $arg 2>"$work/stderr")
    status=$?
    set -e
    err=$(cat "$work/stderr")
    local what="$program $arg on '$bus'"
    [ "$status" = "$code" ] || fail "$what: exit $status, not $code ($out$err)"
    if [ "$code" = 0 ]; then
      [ "$out" = "$text" ] && [ -z "$err" ] || fail "$what printed '$out' and '$err', not '$text'"
    else
      [ "$err" = "$text" ] && [ -z "$out" ] || fail "$what printed '$out' and '$err', not '$text' on standard error"
    fi
    [ "$(set_id_frames "$log")" = "$frames" ] ||
      fail "$what sent the SET_ID frames '$(set_id_frames "$log")', not '$frames'"
    [ "$(reply_to "$log" "$get_id_at_34")" = "$at34" ] ||
      fail "$what: the bus's last answer at 34 is '$(reply_to "$log" "$get_id_at_34")', not '$at34'"
    [ "$(reply_to "$log" "$get_id_at_12")" = "$at12" ] ||
      fail "$what: the bus's last answer at 12 is '$(reply_to "$log" "$get_id_at_12")', not '$at12'"
  done <<'CASES'
master=1;child=12|34|0|module 12 is now 34|08 01 00 0C 03 00 02 00 04 22 26|00 22 03 00 22 64 86 64|00 0C 00 00 64
master=1;child=34|34|0|the module has ID 34 already||00 22 03 00 22 64 86 64|
master=1;child=12,keepid|34|1|not changed: the module did not take ID 34: at ID 34 it reads back ID 12|08 01 00 0C 03 00 02 00 04 22 26|00 22 03 00 0C 64 70 64|
master=1;child=12,broadcast;child=34|34|1|not changed: ID 34 is taken on channel 0 (a module answers there with ID 34); nothing was sent. Give another ID, or IdChange::force to share it||00 22 03 00 22 64 86 64|
master=1|34|1|no module: no module answered (Unable to open ID=255 module)|||
none|34|1|no master: No FT device found|||
master=1;child=12|255|2|usage: set-id NEW (0 to 254)|||
master=1;child=12|-1|2|usage: set-id NEW (0 to 254)|||
master=1;child=12||2|usage: set-id NEW (0 to 254)|||
CASES
}

cmake -S "$source/tests/install/find-package" -B "$work/find-package" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DKT47_EXAMPLE="$example" \
  -DKT47_SET_ID_EXAMPLE="$set_id_example" > "$work/configure.log" ||
  { cat "$work/configure.log"; fail "find_package(KT47) project did not configure"; }
cmake --build "$work/find-package" > "$work/build.log" || { cat "$work/build.log"; fail "find_package build"; }
run "$work/find-package/read-id-simulated"
run_set_id "$work/find-package/set-id-simulated"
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
  # shellcheck disable=SC2046
  "$cxx" -std=c++17 -o "$work/set-id-$package" "$set_id_example" $(pkg-config --cflags --libs "$package") ||
    fail "pkg-config build of set-id against $package"
done
# One version everywhere: the project's, as the tool and both packages tell it.
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$prefix/lib/cmake/KT47/KT47ConfigVersion.cmake")
[ -n "$version" ] || fail "no version in the CMake package"
[ "$(pkg-config --modversion kt47)" = "$version" ] || fail "kt47.pc has another version than the package"
[ "$(pkg-config --modversion kt47-simulated)" = "$version" ] || fail "kt47-simulated.pc has another version"
[ "$("$prefix/bin/kt47" --version | head -n 1)" = "kt47 $version" ] || fail "kt47 --version does not say $version"
# The manual page, made from the program's own help, and the bash completion,
# which reads it: the installed kt47 completes its commands and options.
man_page=$prefix/share/man/man1/kt47.1
[ -f "$man_page" ] || fail "no manual page kt47(1)"
grep -q '^\.SH EXAMPLES' "$man_page" && grep -q '^\.SS "Exit codes:"' "$man_page" && grep -q 'set\\-id 34' "$man_page" ||
  fail "the manual page lacks its examples or exit codes"
completion=$prefix/share/bash-completion/completions/kt47
[ -f "$completion" ] || fail "no bash completion"
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kt47; printf "%s\n" "${COMPREPLY[@]}"' \
    completion "$completion" "$prefix/bin/kt47" "$@"
}
[ "$(complete_words set)" = set-id ] || fail "kt47 set<TAB> gave '$(complete_words set)'"
[ "$(complete_words se)" = "$(printf 'set-id\nserve')" ] || fail "kt47 se<TAB> gave '$(complete_words se)'"
[ "$(complete_words --id 3 help "sc")" = scan ] || fail "kt47 help sc<TAB> gave '$(complete_words --id 3 help sc)'"
[ "$(complete_words scan --ba)" = --batch ] || fail "kt47 scan --ba<TAB> gave '$(complete_words scan --ba)'"
[ "$(complete_words list --pr)" = --probe ] || fail "kt47 list --pr<TAB> gave '$(complete_words list --pr)'"
[ "$(complete_words --color a)" = "$(printf 'auto\nalways')" ] || fail "kt47 --color a<TAB>"
[ "$(complete_words --js)" = --json ] || fail "kt47 --js<TAB> gave '$(complete_words --js)'"
# serve --log-dir takes a folder.
mkdir -p "$work/logs-here"
[ "$(cd "$work" && complete_words serve --log-dir logs-h)" = logs-here ] || fail "kt47 serve --log-dir logs-h<TAB>"
# A shared option's value is not the command, even when it reads like one.
[ "$(complete_words --serial list sc)" = scan ] || fail "kt47 --serial list sc<TAB> gave '$(complete_words --serial list sc)'"

run "$work/read-id-kt47-simulated"
run_set_id "$work/set-id-kt47-simulated"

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
  for stub in kt47.pyi kt47_simulated.pyi; do [ -f "$prefix/$python_dir/$stub" ] || fail "no $stub"; done
  # The installed stubs type the example as a user's type checker sees it.
  if python3 -c 'import mypy' 2>/dev/null; then
    MYPYPATH="$prefix/$python_dir" python3 -m mypy --strict --no-incremental --cache-dir "$work/mypy" \
      "$source/examples/commission.py" > "$work/mypy.log" || fail "mypy --strict on the example: $(cat "$work/mypy.log")"
  fi
fi
echo "installed, built against and run: ok"
