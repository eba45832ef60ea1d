#!/bin/sh
# Runs "$@" in a private mount namespace whose /dev is a fresh tmpfs holding
# only null, zero, random and urandom (bound from the real /dev), so that the
# program can bind its own /dev/log. Exit status 77 (skipped) when this
# machine does not let us make one (not root, no unshare).
set -eu
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "private_dev_log.sh: cannot make a mount namespace here; skipped" >&2
  exit 77
fi
real_dev=$(mktemp -d)
trap 'rmdir "$real_dev"' EXIT
unshare --mount --propagation private -- /bin/sh -eu -c '
  real_dev="$1"; shift
  mount --bind /dev "$real_dev"
  mount -t tmpfs tmpfs /dev
  for node in null zero random urandom; do
    touch "/dev/$node"
    mount --bind "$real_dev/$node" "/dev/$node"
  done
  TAVRIN_PRIVATE_DEV_LOG=1 exec "$@"
' sh "$real_dev" "$@"
