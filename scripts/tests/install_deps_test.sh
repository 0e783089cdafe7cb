#!/usr/bin/env bash
# scripts/install-deps against stand-ins for dpkg-query (every package missing), apt-get (its lock
# held by another package manager for the first N calls of a command, or a failure of another kind)
# and sleep (returns at once, so ten minutes of waiting pass in a moment). One row per case: the
# exit code, how often the waiting line was said, and the apt-get calls made.
set -uo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/install-deps
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
exit 1
EOF
cat >"$work/bin/sleep" <<'EOF'
#!/bin/sh
echo "sleep $*" >>"$STUB_LOG"
EOF
# STUB_LOCKED_UPDATE / STUB_LOCKED_INSTALL: how many calls of that command find the lock held
# ("forever" for all); STUB_BROKEN=1: install fails with an error that is not the lock's.
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/bash
command=$1
for a in "$@"; do [ "$a" = install ] && command=install; [ "$a" = update ] && command=update; done
echo "apt-get $command" >>"$STUB_LOG"
count_file="$STUB_DIR/$command.count"
count=$(( $(cat "$count_file" 2>/dev/null || echo 0) + 1 ))
echo "$count" >"$count_file"
limit=0
[ "$command" = update ] && limit=${STUB_LOCKED_UPDATE:-0}
[ "$command" = install ] && limit=${STUB_LOCKED_INSTALL:-0}
if [ "$limit" = forever ] || [ "$count" -le "$limit" ]; then
  if [ "$command" = update ]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
  else
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
    echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  fi
  exit 100
fi
if [ "$command" = install ] && [ "${STUB_BROKEN:-0}" = 1 ]; then
  echo "E: Unable to locate package libnothing-dev" >&2
  exit 100
fi
exit 0
EOF
chmod +x "$work/bin/"*

# name | environment | exit code | waiting lines | update calls | install calls | sleeps | text in stderr
row() {
  local name=$1 env=$2 want_code=$3 want_said=$4 want_updates=$5 want_installs=$6 want_sleeps=$7 want_err=$8
  local dir="$work/$name" code=0
  mkdir -p "$dir"
  env PATH="$work/bin:$PATH" STUB_LOG="$dir/log" STUB_DIR="$dir" $env \
    bash "$script" >"$dir/out" 2>"$dir/err" || code=$?
  local said updates installs sleeps
  said=$(grep -c 'waiting up to 10 minutes' "$dir/out")
  updates=$(grep -c '^apt-get update' "$dir/log")
  installs=$(grep -c '^apt-get install' "$dir/log")
  sleeps=$(grep -c '^sleep 5' "$dir/log")
  local got="$code $said $updates $installs $sleeps" want="$want_code $want_said $want_updates $want_installs $want_sleeps"
  if [ "$got" != "$want" ] || { [ -n "$want_err" ] && ! grep -qF "$want_err" "$dir/err"; }; then
    echo "FAIL $name: got exit/said/updates/installs/sleeps $got, want $want${want_err:+ and \"$want_err\" in stderr}"
    sed 's/^/  out: /' "$dir/out"
    sed 's/^/  err: /' "$dir/err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

row free "" 0 0 1 1 0 ""
row locked-update "STUB_LOCKED_UPDATE=3" 0 1 4 1 3 ""
row locked-both "STUB_LOCKED_UPDATE=2 STUB_LOCKED_INSTALL=2" 0 1 3 3 4 ""
row locked-for-good "STUB_LOCKED_UPDATE=forever" 100 1 121 0 120 "still holds the dpkg lock after 10 minutes"
row other-failure "STUB_BROKEN=1" 100 0 1 1 0 "E: Unable to locate package libnothing-dev"

[ "$failures" -eq 0 ]
