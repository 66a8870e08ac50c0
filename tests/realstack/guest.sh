#!/bin/sh
# Inside the VM, chrooted into this machine's root: a system bus, two virtual LE controllers
# (btvirt: hci0 for the bridge, hci1 for ambla-pad), bluetoothd, then the cases under node's
# test runner, whose TAP report lands in the scratch share for the host's runner.
set -u
scratch=/tmp/realstack
. "$scratch/env"
export HOME=/tmp PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
cd "$AMBLA_ROOT"

busybox ip link set lo up
mkdir -p /run/dbus
sed "s|@SOCKET@|/run/dbus/system_bus_socket|" tests/bluez/system-bus.conf > /tmp/system-bus.conf
dbus-daemon --config-file=/tmp/system-bus.conf --fork --nopidfile
btvirt -L -l2 > /tmp/btvirt.log 2>&1 &
for _ in $(seq 1 50); do [ -e /sys/class/bluetooth/hci1 ] && break; sleep 0.2; done
echo "controllers: $(ls /sys/class/bluetooth | tr '\n' ' ')"
# AMBLA_REALSTACK_TRACE=1: every HCI packet (btmon) and bluetoothd's debug lines, copied into the
# scratch share at the end (written there directly, the tail is lost at power-off).
if [ -n "${AMBLA_REALSTACK_TRACE:-}" ]; then
    btmon -w /tmp/hci.btsnoop > /dev/null 2>&1 &
    btmon_pid=$!
    /usr/libexec/bluetooth/bluetoothd -n -E -d > /tmp/bluetoothd.log 2>&1 &
else
    /usr/libexec/bluetooth/bluetoothd -n -E > /tmp/bluetoothd.log 2>&1 &
fi
has_bluez() {
    dbus-send --system --print-reply --reply-timeout=2000 --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.bluez 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 1 150); do has_bluez && break; sleep 0.2; done
has_bluez || { echo "bluetoothd did not take org.bluez"; cat /tmp/bluetoothd.log; }
echo "bluetoothd: $(has_bluez && echo on the bus)"

# Ended ahead of the VM's own bound (the guest's clock is the host's, from the emulated RTC), so
# that a case that hangs still leaves a report and a VM that powers off.
remaining=$((AMBLA_REALSTACK_DEADLINE - $(date +%s)))
[ "$remaining" -gt 10 ] || remaining=10
timeout --kill-after=5 "$remaining" \
    node --test --test-concurrency=1 --test-reporter=tap tests/realstack/cases.guest.mjs > "$scratch/results.tap" 2> "$scratch/cases.err"
echo "cases ended with status $?"
echo "--- bluetoothd"
tail -n 40 /tmp/bluetoothd.log
if [ -n "${AMBLA_REALSTACK_TRACE:-}" ]; then
    kill "$btmon_pid"; wait "$btmon_pid"
    btmon -T -r /tmp/hci.btsnoop > "$scratch/btmon.txt" 2>&1
    cp /tmp/bluetoothd.log "$scratch/bluetoothd.log"
fi
