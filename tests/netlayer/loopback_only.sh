#!/bin/sh
# Runs the socket layer's test programs given as arguments where loopback is
# the only interface up, as in a build without a network (a container, a
# build chroot): in a network namespace of their own, made with unshare -n
# as root, else with unshare -rn where unprivileged user namespaces are
# allowed. Where neither can be made, or `ip` is missing, the test is skipped
# (77).
set -u
if ! command -v ip >/dev/null 2>&1; then
  echo "loopback-only: no ip program here: skipped"
  exit 77
fi
if unshare -n true 2>/dev/null; then
  enter="unshare -n"
elif unshare -rn true 2>/dev/null; then
  enter="unshare -rn"
else
  echo "loopback-only: no network namespace can be made here: skipped"
  exit 77
fi
exec $enter sh -c '
  ip link set lo up || exit 1
  echo "loopback-only: interfaces:"; ip -brief address
  status=0
  for program in "$@"; do
    "$program" || status=1
  done
  exit $status' loopback-only "$@"
