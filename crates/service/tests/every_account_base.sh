#!/bin/sh
# Sourced by a test script that acts as a second account: the account itself, and where it can
# reach the folders it must act in. A checkout in a home of mode 0700 (root's, say), or a temp folder set
# inside one, keeps every other account out of the build folder, so such folders live elsewhere.

# every_account_reaches FOLDER: whether every account may search FOLDER and each folder above it.
# The path is resolved first, so that a symlink cannot hide a closed folder above its target.
every_account_reaches() {
  at=$(cd "$1" 2>/dev/null && pwd -P) || return 1
  while :; do
    mode=$(stat -c %a "$at" 2>/dev/null) || return 1
    [ -d "$at" ] || return 1
    case $mode in
      *[1357]) ;;
      *) return 1 ;;
    esac
    [ "$at" = / ] && return 0
    at=$(dirname "$at")
  done
}

# every_account_base: prints the temp folder when every account reaches it, else /var/tmp or
# /dev/shm; fails, printing nothing, when none is.
every_account_base() {
  for candidate in "${TMPDIR:-/tmp}" /var/tmp /dev/shm; do
    if every_account_reaches "$candidate"; then
      printf '%s\n' "$candidate"
      return 0
    fi
  done
  return 1
}

# every_account_scratch PREFIX: sets `scratch` to a new folder of this account's, mode 0755, under
# that base. Where no base is reachable no second account can take part: prints a `Skipped:` line
# (what root_only.sh's callers read) and ends the script with 0. Run in this shell, not in $(...),
# for that exit to end the script.
every_account_scratch() {
  if ! reach=$(every_account_base); then
    echo "Skipped: no folder every account may search (${TMPDIR:-/tmp}, /var/tmp or /dev/shm, with each folder above it) to hold the second account's folders"
    exit 0
  fi
  scratch=$(mktemp -d "$reach/$1-XXXXXX") || exit 1
  chmod 0755 "$scratch"
}

# useradd and userdel take the account files' lock, which another run may hold a moment: each is
# tried again for up to five seconds.
# make_account NAME: a system account without a home or a login shell; ends the script with 1
# when it cannot be made.
make_account() {
  tries=0
  until useradd --system --no-create-home --shell /usr/sbin/nologin "$1"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 50 ]; then
      echo "cannot make the account $1"
      exit 1
    fi
    sleep 0.1
  done
}

# remove_account NAME: removes it, once nothing runs as it any more.
remove_account() {
  tries=0
  while ! userdel "$1" 2>/dev/null && [ "$tries" -lt 50 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
}
