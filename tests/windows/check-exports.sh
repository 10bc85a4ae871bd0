#!/usr/bin/env bash
# Checks that an FTD2XX.dll of ours (the simulated one, the tests' stand-in)
# exports the D2XX functions of kt47/d2xx/ftd2xx/ftd2xx.def and no other
# beside the EXTRA names given: the eight with FTDI's FTD2XX.dll's ordinals,
# the others by name (their ordinals there are not known to us, so programs
# look them up by name and any ordinal does).
#   check-exports.sh OBJDUMP FTD2XX.dll [EXTRA ...]
set -euo pipefail
dump=$("$1" -p "$2")
shift 2
base=$(sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p' <<<"$dump")
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \([A-Za-z0-9_]*\)$/\2 \1/p' |
  while read -r name index; do echo "$name=$((index + base))"; done | sort)
echo "exports:" $exports
with_ordinals="FT_Close=2 FT_ListDevices=28 FT_Open=1 FT_Read=3 FT_ResetPort=66 FT_SetLatencyTimer=29 FT_SetTimeouts=17 FT_Write=4"
by_name="FT_CreateDeviceInfoList FT_GetDeviceInfoDetail FT_GetLatencyTimer FT_GetLibraryVersion FT_OpenEx FT_Purge $*"
status=0
for want in $with_ordinals; do
  grep -qx "$want" <<<"$exports" || { echo "FAILED: no export $want"; status=1; }
done
for name in $by_name; do
  grep -q "^$name=" <<<"$exports" || { echo "FAILED: no export named $name"; status=1; }
done
names=$(sed 's/=.*//' <<<"$exports" | tr '\n' ' ')
want_names=$(printf '%s\n' $with_ordinals $by_name | sed 's/=.*//' | sort | tr '\n' ' ')
[ "$names" = "$want_names" ] || { echo "FAILED: exported names $names, want exactly $want_names"; status=1; }
[ $status -eq 0 ] && echo PASSED
exit $status
