#!/usr/bin/env bash
# Boots a small Linux guest under QEMU with QEMU's emulated FTDI chip wired to
# kt47-sim on the host, runs the real kt47-setid (libftdi build) inside it with
# the given input, and compares its output byte for byte, its exit code, and
# the request frames that kt47-sim logged as received over the socket, in
# order. The frames prove that the dialogue went through the guest's USB stack
# and the emulated chip: a build of the tool on its own in-process bus prints
# the same dialogue but sends nothing.
#
# usage: run-guest-test.sh --setid PATH --sim PATH --work DIR --scenario NAME
#        run-guest-test.sh --kt47 PATH --sim PATH --work DIR --scenario NAME
#        run-guest-test.sh --program PATH --sim PATH --work DIR --scenario NAME
# --kt47 runs the kt47 command (libftdi build) for the kt47-* scenarios, with
# their command line; --program runs another binary in the guest in
# kt47-setid's place, for the scenarios made for one (contract: the D2XX
# contract built with libftdi).
# kt47-assign plays a production line: kt47-sim runs with --control, and this
# script attaches modules one after another on its standard input while the
# guest's kt47 assign gives them IDs. kt47-watch attaches a module and takes
# another off the same way while the guest's kt47 watch looks on.
# The scenarios stand below. Exit 77 (skipped) when QEMU or a kernel is
# missing, unless KT47_REQUIRE_QEMU=1, which makes that a failure.
set -euo pipefail

setid=""
kt47=""
program=""
while [ $# -gt 0 ]; do
  case "$1" in
    --setid) setid=$2 ;;
    --kt47) kt47=$2 ;;
    --program) program=$2 ;;
    --sim) simulator=$2 ;;
    --work) work=$2 ;;
    --scenario) name=$2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

# Request frames as they cross the socket (kt47-sim's hex notation).
attach='08 01 00 FF 02 00 03 00 00 00'
get_id='08 01 00 FF 02 00 03 00 05 05'
set_id_34_at_12='08 01 00 0C 03 00 02 00 04 22 26'
set_id_34_at_100='08 01 00 64 03 00 02 00 04 22 26'
read_back_at_34='08 01 00 22 02 00 03 00 05 05'
get_id_at_12='08 01 00 0C 02 00 03 00 05 05'
direct_get_id='05'

# A relay request of GET_ID records for IDs FIRST to LAST on channel 0.
relay_get_ids() {
  local id frame
  frame=$(printf '08 %02X' $(($2 - $1 + 1)))
  for ((id = $1; id <= $2; id++)); do frame+=$(printf ' 00 %02X 02 00 03 00 05 05' "$id"); done
  echo "$frame"
}

# Each scenario: the bus that kt47-sim plays (KT47_SIM syntax), the operator's
# input, the exact output (printf escapes) and exit code expected, and the
# request frames kt47-sim must have received, in order.
opened='Open KT47 OK\nOpen Child Module OK\n'
prompted='Input New ID 0-254(Exit: 255):'
expect_caught=0
runs=setid  # or program (--program) or kt47 (--kt47), with program_args
program_args=""
expect_from_guest=""  # list: the expected output follows from the USB device the guest saw
mask=""  # a sed -E expression applied to the output before it is compared
guest_file=""  # a file the guest prints back after the run, compared with expect_file (SERIAL: the chip's)
file_mask=""  # a sed -E expression applied to that file before it is compared
line_ids=""  # the IDs that modules arriving at ID 12, one after another, must be given (kt47-sim --control)
watch_play=0  # 1: a module at 11 is attached and the one at 12 taken off while kt47 watch runs (--control)
collapse_frames=0  # 1: a run of one request repeated (polling) counts as one frame
guest_holder=""  # arguments of a kt47 run in the guest's background first, holding the chip while the program runs
case "$name" in
  happy|fake-tool)
    bus='master=1;child=12'
    input='34\n'
    expect_out="${opened}Current ID:12\r\n${prompted}Set new ID OK\r\nClose KT47 OK\n"
    expect_rc=1
    expect_frames=("$attach" "$get_id" "$set_id_34_at_12" "$read_back_at_34")
    # fake-tool is run with a build of the tool on its own in-process bus:
    # it passes only when that tool prints the happy dialogue and the frame
    # check still rejects it.
    [ "$name" = fake-tool ] && expect_caught=1 ;;
  silent)  # the master never answers the first relay request
    bus='child=12;fault=silent@1'
    input='34\n'
    expect_out='Open KT47 OK\nOpen Child Module Error:Unable to open ID=255 module\r\n\n'
    expect_rc=0
    expect_frames=("$attach") ;;
  cut)  # GetId's reply stops after 6 bytes, inside the child's piece
    bus='child=12;fault=cut:6@2'
    input='34\n'
    expect_out="${opened}Error:Rx data size mismatch 3 0\r\n\n"
    expect_rc=0
    expect_frames=("$attach" "$get_id") ;;
  readback-differs)  # the child takes ID 34 but its read-back still reports 12
    bus='master=1;child=12,keepid'
    input='34\n'
    expect_out="${opened}Current ID:12\r\n${prompted}Set new ID Failed\r\nClose KT47 OK\n"
    expect_rc=1
    expect_frames=("$attach" "$get_id" "$set_id_34_at_12" "$read_back_at_34") ;;
  short-piece)  # the read-back's reply states a piece of 2 bytes, not 3
    bus='master=1;child=100;fault=length:2@4'
    input='34\n'
    expect_out="${opened}Current ID:100\r\n${prompted}Set new ID Rx data size mismatch 3 2\r\n"
    expect_rc=0
    expect_frames=("$attach" "$get_id" "$set_id_34_at_100" "$read_back_at_34") ;;
  short-first-read)  # the first GetId's reply states a piece of 2 bytes (64 64): no ID is shown, none set
    bus='master=1;child=100,keepid;fault=length:2@2'
    input='34\n'
    expect_out="${opened}Error:Rx data size mismatch 3 2\r\n\n"
    expect_rc=0
    expect_frames=("$attach" "$get_id") ;;
  contract)  # the D2XX contract against the emulated chip; its rows' findings go to stderr
    runs=program
    program_args=7
    bus='master=7;child=12'
    input=''
    expect_out='d2xx contract: PASSED\n'
    expect_rc=0
    # The direct GET_IDs of its rows (opened by serial number, by location,
    # by index; the short read; the answer read in steps; the purge, before
    # and after; after the reset; after the close), and nothing from the
    # writes on the closed handle.
    expect_frames=("$direct_get_id" "$direct_get_id" "$direct_get_id" "$direct_get_id" "$direct_get_id"
      "$direct_get_id" "$direct_get_id" "$direct_get_id" "$direct_get_id") ;;
  kt47-list)  # the emulated chip as listed, its master's ID asked over a link of its own (--probe)
    runs=kt47
    program_args='--json list --probe'
    bus='master=5;child=12'
    input=''
    expect_from_guest=list
    expect_rc=0
    expect_frames=("$direct_get_id") ;;
  kt47-list-quiet)  # the emulated chip as listed, opened by nobody: no frame reaches the master
    runs=kt47
    program_args='--json list'
    bus='master=5;child=12'
    input=''
    expect_from_guest=list
    expect_rc=0
    expect_frames=() ;;
  kt47-set-id)  # current ID, nothing at 34 yet, the change, the read-back at 34, nothing left at 12
    runs=kt47
    program_args='set-id 34'
    bus='master=1;child=12'
    input=''
    expect_out='set-id: 12 -> 34, read back at 34\n'
    expect_rc=0
    expect_frames=("$attach" "$get_id" "$read_back_at_34" "$set_id_34_at_12" "$read_back_at_34" "$get_id_at_12") ;;
  kt47-scan)  # IDs 0-254 on channel 0 in nine relay requests of up to 31 GET_IDs
    runs=kt47
    program_args='--json scan'
    bus='master=1;child=3;child=200'
    input=''
    present='{"channel":0,"id":%d,"status":100,"type":"entry","verdict":"present"}\n'
    expect_out="$(printf "$present" 3)\n$(printf "$present" 200)\n"
    expect_out+='{"asked":255,"echoed":0,"elapsed_ms":TIME,"exchanges":9,"garbled":0,"present":2,"refused":0,"type":"summary"}\n'
    mask='s/"elapsed_ms":[0-9][0-9.eE+-]*,/"elapsed_ms":TIME,/'
    expect_rc=0
    expect_frames=()
    for first in 0 31 62 93 124 155 186 217; do expect_frames+=("$(relay_get_ids $first $((first + 30)))"); done
    expect_frames+=("$(relay_get_ids 248 254)") ;;
  kt47-assign)  # three modules arrive at ID 12 one after another and get 20, 21, 22
    runs=kt47
    guest_file=/line.log
    expect_rc=0
    program_args="--json assign --ids 20-29 --log $guest_file --count 3"
    bus='master=1'
    line_ids='20 21 22'
    input=''
    given='{"channel":0,"elapsed_ms":TIME,"event":"cycle","exchanges":5,"new_id":%d,"old_id":12,"result":"given","type":"event"}\n'
    expect_out='{"event":"log","file":"/line.log","held":[],"records":0,"torn_bytes":0,"type":"event"}\n'
    expect_out+="$(printf "$given" 20)\n$(printf "$given" 21)\n$(printf "$given" 22)\n"
    expect_out+='{"event":"summary","failed":0,"given":3,"ids":[20,21,22],"type":"summary"}\n'
    mask='s/"elapsed_ms":[0-9]+,/"elapsed_ms":TIME,/'
    record='{"channel":0,"elapsed_ms":TIME,"new_id":%d,"old_id":12,"result":"%s","serial":"SERIAL","time":TIME}\n'
    expect_file=""
    for id in $line_ids; do expect_file+="$(printf "$record" "$id" setting)\n$(printf "$record" "$id" given)\n"; done
    file_mask='s/"elapsed_ms":[0-9]+,/"elapsed_ms":TIME,/; s/"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z"/"time":TIME/'
    # Collapsed: the wait at 255, the check that nobody has the next ID, the
    # check that the module is alone at 12, its SET_ID, the read-back at the
    # new ID, the check that 12 has gone quiet, the wait for the module's
    # removal (at the new ID), the wait at 255 again... The last module is not
    # waited for.
    collapse_frames=1
    at12='08 01 00 0C 02 00 03 00 05 05'
    expect_frames=("$get_id")
    for id in $line_ids; do
      at=$(printf '08 01 00 %02X 02 00 03 00 05 05' "$id")
      expect_frames+=("$at" "$at12" "$(printf '08 01 00 0C 03 00 02 00 04 %02X %02X' "$id" $((4 + id)))" "$at" "$at12")
      [ "$id" = "${line_ids##* }" ] || expect_frames+=("$at" "$get_id")
    done ;;
  kt47-watch)  # 12 is there, 11 arrives, 12 leaves: three changes, each confirmed alone, then --until ends it
    runs=kt47
    program_args='--json watch --ids 10-14 --interval 200 --until 0/12=absent --for 100'
    bus='master=1;child=12'
    input=''
    watch_play=1
    change='{"type":"change","time":TIME,"channel":0,"id":%d,"from":"%s","to":"%s"}\n'
    expect_out="$(printf "$change" 12 absent present)\n$(printf "$change" 11 absent present)\n"
    expect_out+="$(printf "$change" 12 present absent)\n"
    expect_out+='{"type":"summary","scans":N,"changes":3,"exchanges":N,"elapsed_ms":N,"present":1,"garbled":0,"refused":0,"end":"until"}\n'
    mask='s/"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z"/"time":TIME/; s/"(scans|exchanges|elapsed_ms)":[0-9]+/"\1":N/g'
    expect_rc=0
    # The scan of 10-14 again and again; each change asked again alone before it is told.
    collapse_frames=1
    scan=$(relay_get_ids 10 14)
    at11='08 01 00 0B 02 00 03 00 05 05'
    expect_frames=("$scan" "$get_id_at_12" "$scan" "$at11" "$scan" "$get_id_at_12") ;;
  kt47-doctor)  # every check ok over the guest's USB: the master's own GET_ID, the module at 255, a health run
    runs=kt47
    program_args='--json doctor'
    bus='master=1;child=12'
    input=''
    check='{"type":"check","name":"%s","ok":true,"detail":D,"hint":""}\n'
    expect_out=""
    for check_name in backend devices usb_driver usb_permission udev_rule open latency master child health; do
      expect_out+="$(printf "$check" "$check_name")\n"
    done
    mask='s/"detail":"[^"]*"/"detail":D/'
    expect_rc=0
    expect_frames=("$direct_get_id")
    for _ in $(seq 21); do expect_frames+=("$get_id"); done ;;
  kt47-busy)  # another kt47 holds the chip: the failure names that process, and nothing is sent
    runs=kt47
    guest_holder='--json watch --ids 12 --interval 100 --for 600000'
    program_args='--json get-id'
    bus='master=1;child=12'
    input=''
    expect_out='{"error":"a master is there but cannot be opened: TEXT; it is busy: held by process PID (under-test) on USB CHIP (serial number \\"SERIAL\\"); end that program, or choose another master","exit":4,"type":"error"}\n'
    mask='s/opened: [^;]*; it is busy/opened: TEXT; it is busy/; s/process [0-9]+ /process PID /; s/on USB [0-9.-]+ /on USB CHIP /; s/serial number \\"[^\\]*\\"/serial number \\"SERIAL\\"/'
    expect_rc=4
    # Only the holder's polls of 12 reach the master.
    collapse_frames=1
    expect_frames=("$get_id_at_12") ;;
  *) echo "unknown scenario $name" >&2; exit 2 ;;
esac
case "$runs" in
  program) run=$program ;;
  kt47) run=$kt47 ;;
  *) run=$setid ;;
esac
[ -n "$run" ] || { echo "scenario $name needs --$runs" >&2; exit 2; }

skip() {
  if [ "${KT47_REQUIRE_QEMU:-0}" = 1 ]; then
    echo "FAILED: $1 (KT47_REQUIRE_QEMU=1)" >&2
    exit 1
  fi
  echo "SKIPPED: $1"
  exit 77
}

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (Debian: qemu-system-x86)"
command -v busybox >/dev/null || skip "busybox is not installed (Debian: busybox-static)"
kernel_image=$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$kernel_image" ] && [ -r "$kernel_image" ] || skip "no readable kernel in /boot (Debian: linux-image-amd64)"
kernel_version=${kernel_image#/boot/vmlinuz-}
[ -d "/lib/modules/$kernel_version" ] || skip "no modules for kernel $kernel_version"

dir="$work/$name"
rm -rf "$dir"
mkdir -p "$dir"
sim_pid=""
qemu_pid=""
cleanup() {
  [ -n "$qemu_pid" ] && kill -9 "$qemu_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null || true
}
trap cleanup EXIT

# The kernel as an uncompressed ELF: booting it skips decompressing the
# bzImage under emulation. Made once per kernel, shared by the runs.
vmlinux="$work/vmlinux-$kernel_version"
if [ ! -s "$vmlinux" ]; then
  offset=$(grep -abo $'\xfd7zXZ\x00' "$kernel_image" | head -n 1 | cut -d: -f1 || true)
  [ -n "$offset" ] || skip "cannot find the compressed kernel inside $kernel_image"
  tail -c +"$((offset + 1))" "$kernel_image" | xz -dc 2>/dev/null >"$vmlinux.$$" || true
  if readelf -h "$vmlinux.$$" >/dev/null 2>&1; then
    mv "$vmlinux.$$" "$vmlinux"
  else
    rm -f "$vmlinux.$$"
    vmlinux=$kernel_image
  fi
fi

# The guest's userland: busybox, the USB host modules, kt47-setid (or kt47,
# or the --program) with every library it loads, and an init that runs it
# once and powers off.
root="$dir/root"
mkdir -p "$root"/{bin,proc,sys,dev,modules,scenario}
cp "$(command -v busybox)" "$root/bin/busybox"
modules=""
add_module() {
  case " $modules " in *" $1 "*) return ;; esac
  local dep
  for dep in $(modinfo -k "$kernel_version" -F depends "$1" | tr ',' ' '); do add_module "$dep"; done
  cp "$(modinfo -k "$kernel_version" -n "$1")" "$root/modules/$1.ko"
  modules="$modules $1"
}
for m in usb-common usbcore xhci-hcd xhci-pci; do add_module "$m"; done
cp "$run" "$root/under-test"
for lib in $(ldd "$run" | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
printf "$input" >"$root/scenario/input"
cat >"$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $modules; do insmod /modules/\$m.ko; done
found=none
i=0
while [ \$i -lt 100 ]; do
  for d in /sys/bus/usb/devices/*; do
    [ "\$(cat \$d/idVendor 2>/dev/null)" = 0403 ] && [ "\$(cat \$d/idProduct 2>/dev/null)" = 6001 ] && found=\$d
  done
  [ "\$found" != none ] && break
  sleep 0.1
  i=\$((i + 1))
done
echo "KT47-DEVICE \$found"
# What the guest's kernel says of the chip, for the listing to be compared with.
for f in serial product busnum devpath; do echo "KT47-USB-\$f \$(cat \$found/\$f 2>/dev/null)"; done
if [ -n "$guest_holder" ]; then
  /under-test $guest_holder </dev/null >/holder.out 2>&1 &
  holder=\$!
  # Until it has told its first change: it holds the chip and talks to the master.
  i=0
  while [ \$i -lt 300 ] && [ ! -s /holder.out ]; do sleep 0.1; i=\$((i + 1)); done
fi
/under-test $program_args </scenario/input >/out.bin 2>/err.txt
echo "KT47-RC \$?"
echo KT47-OUT-BEGIN
od -An -tx1 -v /out.bin
echo KT47-OUT-END
if [ -n "$guest_file" ]; then
  echo KT47-FILE-BEGIN
  od -An -tx1 -v "$guest_file"
  echo KT47-FILE-END
fi
echo KT47-ERR-BEGIN
cat /err.txt
echo KT47-ERR-END
echo o >/proc/sysrq-trigger
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$dir/initramfs.cpio.gz"

# The simulated master on the socket that QEMU's emulated chip connects to;
# for a line, its control lines come from this script through a FIFO.
if [ -n "$line_ids" ] || [ "$watch_play" = 1 ]; then
  mkfifo "$dir/control"
  exec 3<>"$dir/control"
  KT47_SIM="$bus" "$simulator" --unix "$dir/device.sock" --once --control <"$dir/control" >"$dir/sim.out" 2>"$dir/sim.log" &
else
  KT47_SIM="$bus" "$simulator" --unix "$dir/device.sock" --once >"$dir/sim.out" 2>"$dir/sim.log" &
fi
sim_pid=$!
for _ in $(seq 100); do [ -S "$dir/device.sock" ] && break; sleep 0.05; done
[ -S "$dir/device.sock" ] || { echo "FAILED: kt47-sim did not start"; cat "$dir/sim.log"; exit 1; }

timeout --kill-after=5 150 qemu-system-x86_64 -machine q35 -accel tcg -cpu max -smp 1 -m 256M \
  -display none -monitor none -serial "file:$dir/console.log" -no-reboot \
  -kernel "$vmlinux" -initrd "$dir/initramfs.cpio.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 cryptomgr.notests=1" \
  -device qemu-xhci,id=xhci -device usb-serial,bus=xhci.0,chardev=c0 \
  -chardev "socket,id=c0,path=$dir/device.sock" </dev/null >"$dir/qemu.log" 2>&1 &
qemu_pid=$!

# The request frames kt47-sim has logged so far, one per line.
logged_frames() { sed -n 's/^kt47-sim: frame [0-9][0-9]* \[\([0-9A-F ]*\)\] -> \[.*$/\1/p' "$dir/sim.log"; }
# Waits (at most SECONDS) for a frame REQUEST after the first AFTER frames; prints its place.
wait_frame() {
  local after=$1 request=$2 deadline=$((SECONDS + $3)) at
  while [ $SECONDS -lt $deadline ] && kill -0 "$qemu_pid" 2>/dev/null; do
    at=$(logged_frames | awk -v after="$after" -v request="$request" 'NR > after && $0 == request { print NR; exit }')
    [ -n "$at" ] && { echo "$at"; return 0; }
    sleep 0.05
  done
  return 1
}
# Sends a control line to kt47-sim and waits (at most 10 s) for its answer.
acks=0
control() {
  local deadline=$((SECONDS + 10)) answer
  echo "$1" >&3
  acks=$((acks + 1))
  while [ $SECONDS -lt $deadline ]; do
    # Its answers, after the line saying where it listens.
    answer=$(grep -v '^kt47-sim: listening on ' "$dir/sim.out" | sed -n "${acks}p")
    if [ -n "$answer" ]; then
      [ "$answer" = "kt47-sim: $2" ] && return 0
      line_error="kt47-sim answered '$answer' to '$1'"
      return 1
    fi
    sleep 0.05
  done
  line_error="kt47-sim did not answer '$1'"
  return 1
}
# The line: once the tool waits at 255, a module at ID 12; once it has been
# given its ID and read back there, it is taken off; once the tool has found
# 255 empty after that, the next one. The last one stays.
play_line() {
  local at id last=${line_ids##* }
  at=$(wait_frame 0 "$get_id" 120) || { line_error="the tool never asked at ID 255"; return 1; }
  for id in $line_ids; do
    control "attach child=12" "attached child 12" || return 1
    at=$(wait_frame "$at" "$(printf '08 01 00 0C 03 00 02 00 04 %02X %02X' "$id" $((4 + id)))" 60) ||
      { line_error="no SET_ID $id to the module at 12"; return 1; }
    at=$(wait_frame "$at" "$(printf '08 01 00 %02X 02 00 03 00 05 05' "$id")" 30) ||
      { line_error="no read-back at $id"; return 1; }
    [ "$id" = "$last" ] && break
    control "detach $id" "detached child $id" || return 1
    at=$(logged_frames | wc -l)
    at=$(wait_frame "$at" "$get_id" 30) || { line_error="the tool never asked at 255 after module $id left"; return 1; }
  done
}
# The watch: once the module at 12 has been told (its confirmation, then a
# scan), a module at 11; once that has been told, 12 taken off.
play_watch() {
  local at scan
  scan=$(relay_get_ids 10 14)
  at=$(wait_frame 0 "$get_id_at_12" 120) || { line_error="the watch never asked 12 again alone"; return 1; }
  at=$(wait_frame "$at" "$scan" 30) || { line_error="no scan after the confirmation"; return 1; }
  control "attach child=11" "attached child 11" || return 1
  at=$(wait_frame "$at" '08 01 00 0B 02 00 03 00 05 05' 30) || { line_error="the watch never asked 11 alone"; return 1; }
  at=$(wait_frame "$at" "$scan" 30) || { line_error="no scan after 11's confirmation"; return 1; }
  control "detach 12" "detached child 12" || return 1
}
line_error=""
if [ "$watch_play" = 1 ] && ! play_watch; then
  kill -TERM "$qemu_pid" 2>/dev/null || true
fi
if [ -n "$line_ids" ] && ! play_line; then
  kill -TERM "$qemu_pid" 2>/dev/null || true
fi
wait "$qemu_pid" || true
qemu_pid=""
# kt47-sim ends once QEMU has closed the socket; its log is complete then.
for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""

console=$(tr -d '\r' <"$dir/console.log")
show() {
  [ -z "$line_error" ] || echo "--- the line stopped: $line_error"
  echo "--- guest console"; echo "$console"
  echo "--- kt47-sim"; cat "$dir/sim.log"
  echo "--- qemu"; cat "$dir/qemu.log"
}
grep -q '^KT47-RC ' <<<"$console" || { echo "FAILED: the guest did not run $(basename "$run")"; show; exit 1; }
grep -q '^KT47-DEVICE /sys' <<<"$console" || { echo "FAILED: the guest saw no FTDI device"; show; exit 1; }
rc=$(sed -n 's/^KT47-RC //p' <<<"$console")
out_hex=$(sed -n '/^KT47-OUT-BEGIN$/,/^KT47-OUT-END$/p' <<<"$console" | grep -v '^KT47-' | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
hex() { od -An -tx1 -v | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
if [ -n "$mask" ]; then
  out_hex=$(printf "$(sed -E 's/([0-9a-f]{2}) ?/\\x\1/g' <<<"$out_hex")" | sed -E "$mask" | hex)
fi
if [ "$expect_from_guest" = list ]; then
  # One line for the chip: its serial number and product string as the
  # guest's kernel read them (a serial is needed to tell chips apart), the
  # serial cut to the 15 characters that the D2XX listing holds (QEMU's has
  # 16); its location from the bus number and port path (bus 1, ports 2.4:
  # 0x01000024); not busy (no ftdi_sio in the guest); the simulated master's ID.
  usb() { sed -n "s/^KT47-USB-$1 //p" <<<"$console"; }
  usb_serial=$(usb serial | cut -c1-15)
  [ -n "$usb_serial" ] || { echo "FAILED: the guest's kernel shows no serial number for the chip"; show; exit 1; }
  path=0
  for port in $(usb devpath | tr '.' ' '); do path=$((path * 16 + port)); done
  location=$(($(usb busnum) << 24 | path))
  if [ "$name" = kt47-list ]; then probed='"master_id":5,"probed":true'; else probed='"master_id":null,"probed":false'; fi
  want_hex=$(printf '{"busy":false,"description":"%s","index":0,"location":%d,%s,"serial":"%s","type":"device"}\n' \
    "$(usb product)" "$location" "$probed" "$usb_serial" | hex)
else
  want_hex=$(printf "$expect_out" | hex)
fi

# The request frames kt47-sim received, one per line, in the order it logged them.
seen_frames=$(logged_frames)
[ "$collapse_frames" = 1 ] && seen_frames=$(uniq <<<"$seen_frames")
want_frames=$(printf '%s\n' "${expect_frames[@]}")
numbered() {
  if [ -z "$1" ]; then echo "    (none)"; else nl -w5 -s': ' <<<"$1"; fi
}

status=0
if [ -n "$line_error" ]; then
  echo "FAILED: the line stopped: $line_error"
  status=1
fi
if [ -n "$guest_file" ]; then
  file_hex=$(sed -n '/^KT47-FILE-BEGIN$/,/^KT47-FILE-END$/p' <<<"$console" | grep -v '^KT47-' | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
  file_hex=$(printf "$(sed -E 's/([0-9a-f]{2}) ?/\\x\1/g' <<<"$file_hex")" | sed -E "$file_mask" | hex)
  usb_serial=$(sed -n "s/^KT47-USB-serial //p" <<<"$console" | cut -c1-15)
  want_file=$(printf "$expect_file")
  want_file_hex=$(printf '%s\n' "${want_file//SERIAL/$usb_serial}" | hex)
  if [ "$file_hex" != "$want_file_hex" ]; then
    echo "FAILED: $guest_file differs"
    echo "  got:  $file_hex"
    echo "  want: $want_file_hex"
    status=1
  fi
fi
if [ "$out_hex" != "$want_hex" ]; then
  echo "FAILED: output differs"
  echo "  got:  $out_hex"
  echo "  want: $want_hex"
  status=1
fi
if [ "$rc" != "$expect_rc" ]; then
  echo "FAILED: exit code $rc, want $expect_rc"
  status=1
fi
frames_ok=1
if [ "$seen_frames" != "$want_frames" ]; then
  frames_ok=0
  frames_report=$(
    echo "  got ($(grep -c . <<<"$seen_frames" || true)):"; numbered "$seen_frames"
    echo "  want (${#expect_frames[@]}):"; numbered "$want_frames"
  )
fi

if [ "$expect_caught" = 1 ]; then
  # The tool under test must print the dialogue without the frames crossing.
  if [ $status -ne 0 ]; then show; exit 1; fi
  if [ $frames_ok = 1 ]; then
    echo "FAILED: $name: the frames crossed the socket; $setid is not a tool on its own bus"
    show
    exit 1
  fi
  echo "the request frames kt47-sim received over the socket differ, as they must:"
  echo "$frames_report"
  echo "PASSED: $name: same dialogue printed, and the frame check rejected it"
  exit 0
fi

if [ $frames_ok = 0 ]; then
  echo "FAILED: the request frames kt47-sim received over the socket differ"
  echo "$frames_report"
  status=1
fi
if [ $status -ne 0 ]; then show; exit 1; fi
echo "PASSED: $name: output, exit code $rc and ${#expect_frames[@]} request frames$([ "$collapse_frames" = 1 ] && echo " (repeats collapsed)") as expected"
