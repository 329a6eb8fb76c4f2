#!/bin/sh
# Concurrent writers of one fallback file: ROUNDS rounds of WRITERS `service-secret set` runs,
# each of its own reference, started together; then every reference must be in the file, each
# run must have succeeded, and no output may hold the secret.
# Usage: service_secret_concurrency.sh EXE FOLDER ROUNDS WRITERS
set -eu
exe=$1 folder=$2 rounds=$3 writers=$4
secret='gho_Q7vXzConcurrent9wJ242'
rm -rf "$folder"
mkdir -p "$folder"
file="$folder/concurrent.cred"

round=1
while [ "$round" -le "$rounds" ]; do
  writer=1
  pids=''
  while [ "$writer" -le "$writers" ]; do
    printf '%s\n' "$secret" |
      "$exe" set "encfile:r$round/w$writer" --file "$file" >"$folder/out.$round.$writer" 2>&1 &
    pids="$pids $!"
    writer=$((writer + 1))
  done
  # Each writer's status, in turn.
  failed=0
  for pid in $pids; do
    wait "$pid" || failed=$((failed + 1))
  done
  if [ "$failed" -ne 0 ]; then
    echo "round $round: $failed of $writers writers failed"
    grep -L -- 'Concurrent' "$folder"/out.$round.* | xargs cat
    exit 1
  fi
  round=$((round + 1))
done

if grep -rl -- 'Concurrent' "$folder"/out.* >/dev/null 2>&1; then
  echo "an output holds a piece of the secret (not shown)"
  exit 1
fi
"$exe" list --file "$file" >"$folder/list"
expected=$((rounds * writers))
listed=$(wc -l <"$folder/list")
missing=0
round=1
while [ "$round" -le "$rounds" ]; do
  writer=1
  while [ "$writer" -le "$writers" ]; do
    grep -qx "encfile:r$round/w$writer" "$folder/list" || missing=$((missing + 1))
    writer=$((writer + 1))
  done
  round=$((round + 1))
done
echo "$listed references listed, $expected written, $missing missing"
[ "$missing" -eq 0 ] && [ "$listed" -eq "$expected" ]
