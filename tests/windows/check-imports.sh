#!/usr/bin/env bash
# Checks that a Windows program imports nothing but FTD2XX.dll and Windows
# system DLLs, so that it runs on a PC that has only FTDI's driver.
#   check-imports.sh OBJDUMP PROGRAM.exe
set -euo pipefail
objdump=$1
program=$2
dlls=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "imports of $(basename "$program"):" $dlls
status=0
echo "$dlls" | grep -qx 'FTD2XX.dll' || { echo "FAILED: FTD2XX.dll is not imported"; status=1; }
for dll in $dlls; do
  case "$(echo "$dll" | tr '[:upper:]' '[:lower:]')" in
    ftd2xx.dll | kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ntdll.dll | api-ms-win-*) ;;
    *) echo "FAILED: $dll is neither FTD2XX.dll nor a Windows system DLL"; status=1 ;;
  esac
done
functions=$("$objdump" -p "$program" | awk '/DLL Name: FTD2XX.dll/{on=1; next} /DLL Name:/{on=0} on && /FT_/{print $NF}' | sort | tr '\n' ' ')
echo "from FTD2XX.dll: $functions"
[ $status -eq 0 ] && echo "PASSED"
exit $status
