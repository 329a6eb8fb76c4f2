#!/usr/bin/env bash
# Runs the test command, `cmake --workflow --preset default --fresh`, as a user without root,
# which lists the tests that skipped, each with its reason. Run as root: it creates the system user
# USER (default service-ci) when there is none, copies the tree's files (git's, tracked or new)
# into a fresh folder that user owns, and runs the workflow there as that user under setpriv,
# with a clean environment. Root never writes into a folder the user owns: the user unpacks the
# copy. Exits with the workflow's status.
#   scripts/test-as-user.sh [USER]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

user=${1:-service-ci}
if [ "$(id -u)" -ne 0 ]; then
  echo "test-as-user.sh: run as root; as any other user, run the workflow itself" >&2
  exit 2
fi
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi
if [ "$(id -u "$user")" -eq 0 ]; then
  echo "test-as-user.sh: $user is root" >&2
  exit 2
fi

# The copy goes where the user can reach it: the first of these folders that every account may
# search, it and every folder above it (a /tmp of mode 0700 keeps other accounts out).
reached_by_all() {
  local at=$1
  while :; do
    [ -d "$at" ] && [ -n "$(find "$at" -maxdepth 0 -perm -o+x)" ] || return 1
    [ "$at" = / ] && return 0
    at=$(dirname -- "$at")
  done
}
base=""
for candidate in "${TMPDIR:-/tmp}" /var/tmp /dev/shm; do
  if reached_by_all "$candidate"; then
    base=$candidate
    break
  fi
done
if [ -z "$base" ]; then
  echo "test-as-user.sh: no temp folder that $user can reach (${TMPDIR:-/tmp}, /var/tmp, /dev/shm)" >&2
  exit 2
fi
work=$(mktemp -d "$base/service-as-user.XXXXXX")
chown "$user:" "$work"
# The user's own temp folder beside the copy: the tests' scratch folders go there, whatever the
# host's /tmp lets other accounts do.
tree=$work/tree
as_user=(setpriv "--reuid=$user" "--regid=$(id -g "$user")" --init-groups
         env -i "PATH=/usr/local/bin:/usr/bin:/bin" "HOME=$work" "USER=$user" "LOGNAME=$user"
         "LANG=${LANG:-C.UTF-8}" "TMPDIR=$work/tmp")
for variable in CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL; do
  if [ -n "${!variable:-}" ]; then
    as_user+=("$variable=${!variable}")
  fi
done
"${as_user[@]}" mkdir -m 0700 "$tree" "$work/tmp"
git ls-files -z --cached --others --exclude-standard |
  xargs -0 tar --no-recursion -cf - -- |
  "${as_user[@]}" tar -xf - -C "$tree"

status=0
(cd "$tree" && "${as_user[@]}" cmake --workflow --preset default --fresh) || status=$?

# The workflow's last step lists the skips with their reasons; when a step before it failed, the
# list of what the tests run so far skipped is made here, from the same log.
if [ "$status" -ne 0 ]; then
  echo "Skipped as $user:"
  "${as_user[@]}" cmake "-DLOG=$tree/build/default/Testing/Temporary/LastTest.log" \
    -P "$tree/crates/service/tests/skip_reasons.cmake" || true
fi

"${as_user[@]}" rm -rf -- "$work"
exit "$status"
