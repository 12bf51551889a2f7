#!/bin/sh
# The static D-Bus probe has no dynamic libraries, reaches a real bus, and names a missing socket
# when run in an empty root.
set -eu
bin=$1
ldd "$bin" 2>&1 | grep -q 'not a dynamic executable'
dir=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
cat >"$dir/system.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_type="method_call"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow receive_type="method_return"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$dir/system.conf" --print-address --nofork --nopidfile --nosyslog \
  >"$dir/address" &
pid=$!
i=0
while ! grep -q . "$dir/address" 2>/dev/null; do
  i=$((i + 1))
  [ $i -lt 500 ] || { echo "dbus-daemon did not start"; exit 1; }
  sleep 0.02
done
out=$(DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$dir/address") "$bin")
[ "$out" = "connected" ] || { echo "got: $out"; exit 1; }
mkdir "$dir/root"
cp "$bin" "$dir/root/probe"
out=$(DBUS_SYSTEM_BUS_ADDRESS=unix:path=/missing chroot "$dir/root" /probe || true)
[ "$out" = "Failed to connect to socket /missing: No such file or directory" ] ||
  { echo "got: $out"; exit 1; }
