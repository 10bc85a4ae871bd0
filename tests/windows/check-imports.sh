#!/usr/bin/env bash
# Checks that a Windows program imports nothing but FTD2XX.dll and Windows
# system DLLs, so that it runs on a PC that has only FTDI's driver; that it
# imports from FTD2XX.dll by name, or by ordinal only the eight ordinals that
# are FTDI's (kt47/d2xx/ftd2xx/ftd2xx.def); and that each FUNCTION given is among
# its imports by name.
#   check-imports.sh OBJDUMP PROGRAM.exe [FUNCTION ...]
set -euo pipefail
objdump=$1
program=$2
shift 2
dump=$("$objdump" -p "$program")
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
echo "imports of $(basename "$program"):" $dlls
status=0
echo "$dlls" | grep -qx 'FTD2XX.dll' || { echo "FAILED: FTD2XX.dll is not imported"; status=1; }
for dll in $dlls; do
  case "$(echo "$dll" | tr '[:upper:]' '[:lower:]')" in
    ftd2xx.dll | kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ntdll.dll | api-ms-win-*) ;;
    *) echo "FAILED: $dll is neither FTD2XX.dll nor a Windows system DLL"; status=1 ;;
  esac
done
# The FTD2XX.dll block: "vma hint name" per import, "<none>" for the name of
# one imported by ordinal (its ordinal then in the hint column).
entries=$(awk '/DLL Name: FTD2XX.dll/{on=1; next} on && NF == 0 {exit} on && NF >= 3 && $1 != "vma:" {print $2, $3}' <<<"$dump")
by_name=$(awk '$2 != "<none>" {print $2}' <<<"$entries" | sort | tr '\n' ' ')
echo "from FTD2XX.dll by name: $by_name"
while read -r ordinal name; do
  [ "$name" = "<none>" ] || continue
  case $((10#$ordinal)) in
    1 | 2 | 3 | 4 | 17 | 28 | 29 | 66) echo "from FTD2XX.dll by ordinal: $((10#$ordinal))" ;;
    *) echo "FAILED: imported by ordinal $((10#$ordinal)), which is not one of FTDI's known ordinals"; status=1 ;;
  esac
done <<<"$entries"
for function in "$@"; do
  grep -qw -- "$function" <<<"$by_name" || { echo "FAILED: $function is not imported from FTD2XX.dll by name"; status=1; }
done
[ $status -eq 0 ] && echo "PASSED"
exit $status
