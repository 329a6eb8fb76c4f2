#!/bin/sh
# service-secret and the real systemd-creds in each shape of folder (as root, with an account of
# this run's own as "another account"): set, check, check --matches and list, each with its exit
# status and the words its message must hold. A refusal names its cause on every command; a
# shape that is refused for a write is refused for a read too.
# Usage: service_secret_folders.sh EXE WORK (WORK holds root's own notes only)
set -eu
exe=$1 work=$2
# Links are made to absolute paths below.
case $work in
  /*) ;;
  *) work=$PWD/$work ;;
esac
secret='gho_FoldersTableSecret_0123456789'

# The folders the other account acts in, and the copy of EXE it runs, lie under a base it can
# search; the build folder, under a home of mode 0700, may not be one.
. "$(dirname "$0")/every_account_base.sh"
every_account_scratch service-folders
shared=$scratch
# Until the account is made and the full cleanup set below.
trap 'rm -rf "$shared"' EXIT INT TERM

account="svcfold$$"
make_account "$account"
mounted=''
bound=''
cleanup() {
  for spot in "$mounted" "$bound"; do
    if [ -n "$spot" ]; then
      umount "$spot" 2>/dev/null || true
    fi
  done
  remove_account "$account"
  rm -rf "$work" "$shared"
}
trap cleanup EXIT INT TERM
uid=$(id -u "$account")
as_them="setpriv --reuid=$account --regid=$account --clear-groups"

rm -rf "$work"
install -d -m 0700 "$work"
b=$shared/b
# The other account runs this copy: the build folder's may be out of its reach.
their_exe=$shared/service-secret
install -m 0755 "$exe" "$their_exe"
install -d -m 0755 "$b" "$b/up"
install -d -m 0700 "$b/creds" "$b/up/creds"
ln -s "$b/creds" "$b/rootlink"
ln -s "$b/up" "$b/rootup"
ln -s "$b/creds" "$b/theirlink" && chown -h "$account" "$b/theirlink"
ln -s "$b/up" "$b/theirup" && chown -h "$account" "$b/theirup"
install -d -m 0755 -o "$account" "$b/theirs"
$as_them ln -s "$b/creds" "$b/theirs/creds"
install -d -m 1777 "$b/sticky"
install -d -m 0700 "$b/sticky/creds"
install -d -m 1777 -o "$account" "$b/their-sticky"
install -d -m 0700 "$b/their-sticky/creds"
install -d -m 0777 "$b/open"
install -d -m 0700 "$b/linked"
# The other account's own folder, through its own symlink, for a run as that account.
install -d -m 0700 -o "$account" "$b/theirs-own"
$as_them ln -s "$b/theirs-own" "$b/theirs/own-link"

failures=0
rows=0
# expect NAME INPUT EXIT FRAGMENT COMMAND...: runs COMMAND (the executable's arguments) with
# INPUT (secret, other or none) on standard input.
expect() {
  name=$1 input=$2 status=$3 fragment=$4
  shift 4
  rows=$((rows + 1))
  got=0
  case $input in
    secret) printf '%s\n' "$secret" | "$exe" "$@" >"$work/out" 2>"$work/err" || got=$? ;;
    other) printf '%s\n' 'gho_NotTheSecret' | "$exe" "$@" >"$work/out" 2>"$work/err" || got=$? ;;
    none) "$exe" "$@" </dev/null >"$work/out" 2>"$work/err" || got=$? ;;
  esac
  if grep -q -- 'FoldersTableSecret' "$work/out" "$work/err"; then
    echo "$name: the output holds the secret (not shown)"
    failures=$((failures + 1))
    return
  fi
  if [ "$got" -ne "$status" ] || ! grep -qF -- "$fragment" "$work/out" "$work/err"; then
    echo "$name: exit $got (wanted $status), wanted \"$fragment\" in:"
    cat "$work/out" "$work/err"
    failures=$((failures + 1))
  fi
}
ref=encfile:folders/a
# shape NAME FILE: the four commands on a shape that works.
works() {
  expect "$1: set" secret 0 "$ref: stored" set "$ref" --file "$2"
  expect "$1: check" none 0 "$ref: gho***789" check "$ref" --file "$2"
  expect "$1: check --matches" secret 0 "$ref: matches" check "$ref" --matches --file "$2"
  expect "$1: list" none 0 "$ref" list --file "$2"
}
# refused NAME FILE FRAGMENT: the four commands, each exit 3 with FRAGMENT in its message.
refused() {
  expect "$1: set" secret 3 "$3" set "$ref" --file "$2"
  expect "$1: check" none 3 "$3" check "$ref" --file "$2"
  expect "$1: check --matches" secret 3 "$3" check "$ref" --matches --file "$2"
  expect "$1: list" none 3 "$3" list --file "$2"
}

works "the folder itself" "$b/creds/f"
works "a symlink of root's as the folder" "$b/rootlink/f"
works "a symlink of root's above the folder" "$b/rootup/creds/f"
works "a sticky folder above" "$b/sticky/creds/f"
refused "a symlink of another account's as the folder" "$b/theirlink/f" \
  "$b/theirlink is a symlink of uid $uid's, another account, which could point it elsewhere"
refused "a symlink of another account's above the folder" "$b/theirup/creds/f" \
  "$b/theirup is a symlink of uid $uid's, another account"
refused "a symlink of root's in another account's folder" "$b/theirs/creds/f" \
  "the folder $b/theirs belongs to uid $uid, another account"
refused "a sticky folder of another account's above" "$b/their-sticky/creds/f" \
  "the folder $b/their-sticky belongs to uid $uid, another account"
refused "a sticky folder of mode 1777" "$b/sticky/f" \
  "the folder $b/sticky (mode 1777) lets other accounts add files beside the credential, sticky or not"
refused "a folder of mode 0777" "$b/open/f" \
  "the folder $b/open (mode 0777) lets other accounts add files beside the credential"
# A second name, in a folder of root's: every command refuses the file, naming the count.
printf '%s\n' "$secret" | "$exe" set "$ref" --file "$b/linked/f" >/dev/null
ln "$b/linked/f" "$b/linked-second-name"
refused "a hard link" "$b/linked/f" \
  "$b/linked/f has 2 names (hard links): a change would replace this one and leave the secrets under the others; find them with find / -samefile $b/linked/f"
expect "a hard link: remove" none 3 "has 2 names" remove "$ref" --file "$b/linked/f"
rm "$b/linked-second-name"
expect "a hard link removed: list" none 0 "$ref" list --file "$b/linked/f"
# The other account itself, in its own folder through its own symlink, on a file of its own:
# followed; what stops each command is the host key, which only root reads.
cp "$b/creds/f" "$b/theirs-own/f" && chown "$account" "$b/theirs-own/f"
for command in set check matches list; do
  case $command in
    set) args="set $ref" ;;
    check) args="check $ref" ;;
    matches) args="check $ref --matches" ;;
    list) args="list" ;;
  esac
  # shellcheck disable=SC2086
  printf '%s\n' "$secret" | $as_them "$their_exe" $args --file "$b/theirs/own-link/f" >"$work/out" \
    2>"$work/err" && got=0 || got=$?
  rows=$((rows + 1))
  if [ "$got" -ne 3 ] || ! grep -qF 'run as root' "$work/err"; then
    echo "the running account's own symlink, $command: exit $got, wanted 3 and \"run as root\":"
    cat "$work/err"
    failures=$((failures + 1))
  fi
done
# A read-only mount: reads work, each write says the file system is read-only, before the prompt
# for set.
install -d -m 0700 "$b/ro"
if mount -t tmpfs -o mode=0700 svc-folders-ro "$b/ro" 2>/dev/null; then
  mounted=$b/ro
  printf '%s\n' "$secret" | "$exe" set "$ref" --file "$b/ro/f" >/dev/null
  mount -o remount,ro "$b/ro"
  expect "read-only: set" none 3 "the folder $b/ro is on a read-only file system" set "$ref" --file "$b/ro/f"
  expect "read-only: remove" none 3 "cannot make the temp file $b/ro/f.tmp: Read-only file system" \
    remove "$ref" --file "$b/ro/f"
  expect "read-only: reseal" none 3 "cannot make the temp file $b/ro/f.tmp: Read-only file system" \
    reseal --file "$b/ro/f"
  expect "read-only: check" none 0 "$ref: gho***789" check "$ref" --file "$b/ro/f"
  expect "read-only: list" none 0 "$ref" list --file "$b/ro/f"
else
  echo "note: no tmpfs could be mounted here; the read-only rows did not run"
fi
# Obstacles a write would meet, found before the prompt (no input given: a set that read it
# would say the input is empty).
mkdir "$b/creds/f.tmp"
expect "a temp path that is a folder" none 3 "$b/creds/f.tmp is a folder, where a write makes its temp file" \
  set "$ref" --file "$b/creds/f"
rmdir "$b/creds/f.tmp"
: > "$b/creds/f.tmp" && chown "$account" "$b/creds/f.tmp"
expect "another account's temp file" none 3 "the temp file $b/creds/f.tmp belongs to uid $uid, not to this account" \
  set "$ref" --file "$b/creds/f"
rm "$b/creds/f.tmp"
cp "$b/creds/f" "$b/creds/g" && chown "$account" "$b/creds/g"
expect "another account's file" none 3 "$b/creds/g belongs to uid $uid, not to this account" \
  set "$ref" --file "$b/creds/g"
rm "$b/creds/g"

# The key the command line names reaches systemd-creds: one this machine lacks is refused before
# the prompt.
if [ -e /dev/tpmrm0 ] || [ -e /dev/tpm0 ]; then
  echo "note: this machine has a TPM2; the row of a key it lacks did not run"
else
  expect "--with-key=tpm2 without a TPM2" none 3 "with --with-key=tpm2: " \
    set "$ref" --with-key=tpm2 --file "$b/creds/f"
fi
# Something mounted over the file or its temp path, which a rename can neither replace nor remove
# (EBUSY): found before the prompt.
: > "$b/bound"
for spot in f f.tmp; do
  [ -e "$b/creds/$spot" ] || : > "$b/creds/$spot"
  if mount --bind "$b/bound" "$b/creds/$spot" 2>/dev/null; then
    bound=$b/creds/$spot
    expect "something mounted over $spot" none 3 "$b/creds/$spot has something mounted over it" \
      set "$ref" --file "$b/creds/f"
    umount "$b/creds/$spot"
    bound=''
  else
    echo "note: nothing could be bind-mounted here; the row for $spot did not run"
  fi
done
rm -f "$b/creds/f.tmp" "$b/bound"
expect "nothing mounted any more: check" none 0 "$ref: gho***789" check "$ref" --file "$b/creds/f"

echo "$rows rows, $failures failures"
[ "$failures" -eq 0 ]
