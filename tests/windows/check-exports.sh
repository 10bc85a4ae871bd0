#!/usr/bin/env bash
# Checks that the simulated FTD2XX.dll exports the eight functions by name with
# the driver's ordinals, as FTDI's FTD2XX.dll does.
#   check-exports.sh OBJDUMP FTD2XX.dll
set -euo pipefail
dump=$("$1" -p "$2")
base=$(sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p' <<<"$dump")
got=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(FT_[A-Za-z]*\)$/\2 \1/p' |
  while read -r name index; do echo "$name=$((index + base))"; done | sort | tr '\n' ' ')
want="FT_Close=2 FT_ListDevices=28 FT_Open=1 FT_Read=3 FT_ResetPort=66 FT_SetLatencyTimer=29 FT_SetTimeouts=17 FT_Write=4 "
echo "exports: $got"
[ "$got" = "$want" ] || { echo "FAILED: want $want"; exit 1; }
echo PASSED
