#!/bin/sh
# Stands in for systemd's systemctl below a test or demo root (copied to ROOT/usr/bin/systemctl,
# with ROOT/run/systemd/system made), so that a service run by the test in a console counts as
# running: a unit is loaded while ROOT/run/standin/<unit>.pid exists, and active while the process
# it names lives. Only "show" is answered; every other request fails.
root=$(cd "$(dirname "$0")/../.." && pwd)
[ "$1" = show ] || exit 1
for unit; do :; done
pidfile="$root/run/standin/$unit.pid"
if [ ! -f "$pidfile" ]; then
  echo LoadState=not-found
  echo ActiveState=inactive
  exit 0
fi
pid=$(cat "$pidfile")
echo LoadState=loaded
case "$pid" in
  ''|*[!0-9]*) echo ActiveState=inactive ;;
  *) if [ -d "/proc/$pid" ]; then echo ActiveState=active; else echo ActiveState=inactive; fi ;;
esac
