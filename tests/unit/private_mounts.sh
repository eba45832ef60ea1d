#!/bin/sh
# Runs "$@" in a private mount namespace, where the test may mount small
# file systems on its own directories without the machine seeing them. Exit
# status 77 (skipped) when this machine does not let us make one (not root,
# no unshare).
set -eu
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "private_mounts.sh: cannot make a mount namespace here; skipped" >&2
  exit 77
fi
TAVRIN_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private -- "$@"
