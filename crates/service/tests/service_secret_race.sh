#!/bin/sh
# service-secret against a second account that races it (as root): while SETS `set`s of distinct
# values run one after another, through the credential's own path, a symlink of root's and a
# symlink of the other account's (in its folder, and in a sticky folder of root's), that account
# swaps its symlinks between root's folder and one of its own, renames its folders, plants temp files and tries hard links, in loops. Afterwards:
# - each set that exited 0 holds exactly its value in the file, checked after it, in order, with
#   systemd-creds decrypt, beside every value set before it;
# - each other set changed nothing (the file is byte for byte what it was);
# - a set through the other account's symlink never succeeds;
# - no file of root's is in the other account's folders, and nothing but the credential is beside
#   it.
# No secret is printed: on a mismatch the test names the set, not the values.
# Usage: service_secret_race.sh EXE SYSTEMD_CREDS WORK SETS (WORK holds root's own notes only)
set -eu
exe=$1 creds=$2 work=$3 sets=$4
# Links are made to absolute paths below.
case $work in
  /*) ;;
  *) work=$PWD/$work ;;
esac

# The folders the other account acts in lie under a base it can search; the build folder, under
# a home of mode 0700, may not be one.
. "$(dirname "$0")/every_account_base.sh"
every_account_scratch service-race
base=$scratch
# Until the account is made and the full cleanup set below.
trap 'rm -rf "$base"' EXIT INT TERM

# An account of this run's own, so that two copies of the suite can run at once.
account="svcrace$$"
make_account "$account"
attackers=''
cleanup() {
  for pid in $attackers; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  # A loop's last child may still be ending: the account goes once nothing runs as it.
  remove_account "$account"
  rm -rf "$work" "$base"
}
trap cleanup EXIT INT TERM

rm -rf "$work"
install -d -m 0700 "$work"
install -d -m 0700 "$base/rootcreds"
file=$base/rootcreds/service-fallback
ln -s "$base/rootcreds" "$base/rootlink"
install -d -m 0755 -o "$account" "$base/theirs"
install -d -m 1777 "$base/sticky"
# setpriv execs what it runs, so that $! of a loop below is the loop itself, which kill ends.
as_them="setpriv --reuid=$account --regid=$account --clear-groups"
$as_them mkdir "$base/theirs/evil"
# The folder of its own that its links point to in turn with root's: one a set would accept, were
# it checked alone.
$as_them mkdir -m 0700 "$base/theirs/trap"
$as_them ln -s "$base/rootcreds" "$base/theirs/creds"

# The other account's loops, each until it is killed.
$as_them sh -c '
  base=$(dirname "$1")
  while :; do
    ln -sfn "$base/rootcreds" "$1/new" && mv -T "$1/new" "$1/creds"
    sleep 0.002
    ln -sfn "$base/theirs/trap" "$1/new" && mv -T "$1/new" "$1/creds"
    sleep 0.001
  done' swap "$base/theirs" >/dev/null 2>&1 &
attackers="$attackers $!"
$as_them sh -c '
  base=$1
  while :; do
    ln -sfn "$base/rootcreds" "$base/sticky/new" && mv -T "$base/sticky/new" "$base/sticky/creds"
    sleep 0.002
    ln -sfn "$base/theirs/trap" "$base/sticky/new" && mv -T "$base/sticky/new" "$base/sticky/creds"
    sleep 0.001
  done' swap "$base" >/dev/null 2>&1 &
attackers="$attackers $!"
$as_them sh -c '
  base=$1
  while :; do
    mv -T "$base/theirs/evil" "$base/theirs/evil2"; mkdir -p "$base/theirs/evil"
    rm -rf "$base/theirs/evil2"
  done' rename "$base" >/dev/null 2>&1 &
attackers="$attackers $!"
$as_them sh -c '
  base=$1
  while :; do
    ln -sfn "$base/rootcreds/service-fallback" "$base/theirs/evil/service-fallback.tmp"
    : > "$base/theirs/evil/service-fallback"
    ln -s "$base/theirs/evil/x" "$base/rootcreds/service-fallback.tmp"
    : > "$base/sticky/service-fallback.tmp"
    rm -f "$base/sticky/service-fallback.tmp"
  done' plant "$base" >/dev/null 2>&1 &
attackers="$attackers $!"
$as_them sh -c '
  base=$1
  while :; do
    ln "$base/rootcreds/service-fallback" "$base/theirs/evil/kept"
    ln "$base/rootcreds/service-fallback.tmp" "$base/theirs/evil/kept-tmp"
    ln "$base/theirs/evil/service-fallback" "$base/theirs/evil/again"
  done' link "$base" >/dev/null 2>&1 &
attackers="$attackers $!"

expected=$work/expected
: > "$expected"
failures=0
succeeded=0
refused=0
i=1
while [ "$i" -le "$sets" ]; do
  # Lanes 2 and 3 go through the other account's symlink: in its own folder, and in a sticky
  # folder of root's, where it may make links but not touch root's.
  lane=$((i % 4))
  case $lane in
    0) path=$file ;;
    1) path=$base/rootlink/service-fallback ;;
    2) path=$base/theirs/creds/service-fallback ;;
    3) path=$base/sticky/creds/service-fallback ;;
  esac
  ref="encfile:race/$((i % 7))"
  value="race-value-$i-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  before=$(sha256sum "$file" 2>/dev/null || echo none)
  status=0
  printf '%s\n' "$value" | "$exe" set "$ref" --file "$path" >"$work/out" 2>&1 || status=$?
  if grep -q -- 'race-value' "$work/out"; then
    echo "set $i: the output holds the value (not shown)"
    failures=$((failures + 1))
  fi
  if [ "$status" -eq 0 ]; then
    succeeded=$((succeeded + 1))
    if [ "$lane" -ge 2 ]; then
      echo "set $i: succeeded through the other account's symlink ($path)"
      failures=$((failures + 1))
    fi
    # The value meant, in place of any earlier one for that reference.
    line=$(printf '%s\t%s' "$ref" "$(printf '%s' "$value" | base64 -w0)")
    grep -v -- "^$ref	" "$expected" > "$expected.new" || true
    printf '%s\n' "$line" >> "$expected.new"
    sort "$expected.new" > "$expected"
    "$creds" decrypt --name=service-fallback --newline=no "$file" - 2>/dev/null |
      tail -n +2 | sort > "$work/decrypted" || true
    if ! cmp -s "$work/decrypted" "$expected"; then
      echo "set $i ($ref through $path): exit 0, but the file does not hold what was set"
      failures=$((failures + 1))
    fi
  else
    refused=$((refused + 1))
    after=$(sha256sum "$file" 2>/dev/null || echo none)
    if [ "$before" != "$after" ]; then
      echo "set $i ($ref through $path): exit $status, yet the file changed"
      failures=$((failures + 1))
    fi
    if [ "$lane" -lt 2 ]; then
      echo "set $i ($ref through $path): exit $status: $(cat "$work/out")"
      failures=$((failures + 1))
    fi
  fi
  i=$((i + 1))
done

for pid in $attackers; do
  kill "$pid" 2>/dev/null || true
done
wait 2>/dev/null || true
attackers=''

# Nothing of root's where the other account could reach it, nothing beside the credential.
strays=$(find "$base/theirs" "$base/sticky" -mindepth 1 -user root -print)
# (The other account's folders are its own: root's files there would be lost secrets.)
if [ -n "$strays" ]; then
  echo "files of root's outside the credential's folder: $strays"
  failures=$((failures + 1))
fi
beside=$(find "$base/rootcreds" -mindepth 1 ! -name service-fallback -print)
if [ -n "$beside" ]; then
  echo "beside the credential: $beside"
  failures=$((failures + 1))
fi
links=$(stat -c %h "$file")
if [ "$links" -ne 1 ]; then
  echo "the credential has $links names"
  failures=$((failures + 1))
fi
echo "$sets sets: $succeeded exited 0, $refused refused, $failures failures"
[ "$failures" -eq 0 ]
