#!/usr/bin/env bash
# Checks that a Windows program imports nothing but Windows system DLLs when
# it starts, FTD2XX.dll included (it loads FTDI's driver at its first D2XX
# call), so that it starts on any PC and says so itself when the driver is
# missing.
#   check-imports.sh OBJDUMP PROGRAM.exe
set -euo pipefail
objdump=$1
program=$2
dlls=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "imports of $(basename "$program"):" $dlls
[ -n "$dlls" ] || { echo "FAILED: no imports found (not a PE program?)"; exit 1; }
status=0
for dll in $dlls; do
  case "$(echo "$dll" | tr '[:upper:]' '[:lower:]')" in
    kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ntdll.dll | api-ms-win-*) ;;
    # Sockets, the random source and the browser's start of the web console.
    ws2_32.dll | mswsock.dll | bcrypt.dll | shell32.dll) ;;
    *) echo "FAILED: $dll is not a Windows system DLL"; status=1 ;;
  esac
done
[ $status -eq 0 ] && echo "PASSED"
exit $status
