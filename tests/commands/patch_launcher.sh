#!/usr/bin/env bash
# dorazo-patch for launchers: --server, --dry-run, --launch-offline, the Wine
# launcher from WINE, and a start without HOME.
source "$(dirname "$0")/common.bash" "$@"

"$demo" generate "$work/demo" --files 6 --size-kb 16 >/dev/null
make_game_dir "$work/demo/client"
start_server "$work/demo/server"
live_url="$server_url"
dead_url="http://127.0.0.1:1/"

# A "wine" on the search path and another one named by WINE: each writes
# where and how it was started.
mkdir -p "$work/path-bin" "$work/own-bin"
for launcher in "$work/path-bin/wine" "$work/own-bin/lutris-wine"; do
  printf '#!/bin/sh\nexec >/dev/null 2>&1 </dev/null\n{ pwd; printf "%%s\\n" "$0" "$@"; } >"%s.tmp" && mv "%s.tmp" "%s"\n' \
    "$work/launched" "$work/launched" "$work/launched" >"$launcher"
  chmod +x "$launcher"
done
export PATH="$work/path-bin:$PATH"
unset WINE

# tree_state DIR: every file below DIR with its digest, for "nothing changed".
tree_state() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 md5sum); }

# --- --server: the download address without the environment ----------------------
for bad in "ftp://example.org/" "not a url" ""; do
  status=0
  "$patch" --server "$bad" --no-launch >/dev/null 2>"$work/err" || status=$?
  [[ $status -eq 2 ]] || fail "--server '$bad': exit status $status, expected 2"
done

# --- --dry-run: 10 when files would be downloaded, nothing written, 0 when up to date ---
export DORAZO_PATCH_DOWNLOAD_URL="$dead_url"
cp -a "$work/demo/client" "$work/client"
before="$(tree_state "$work/client")"
status=0
"$patch" --dry-run --server "$live_url" --game-dir "$work/client" --no-launch >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 10 ]] || fail "--dry-run of an outdated client: exit status $status; $(cat "$work/err")"
while IFS=, read -r path digest; do
  [[ -f "$work/client/$path" ]] && [[ "$(md5sum "$work/client/$path" | cut -d' ' -f1)" == "${digest,,}" ]] && continue
  [[ "$path" == eqlsUIConfig.ini ]] && continue  # fetched only on first use or Repatch All
  grep -qxF "Would download: $path" "$work/out" || fail "--dry-run does not name $path: $(cat "$work/out")"
done <"$work/demo/server/viruro_rorovovu.csv"
[[ "$(tree_state "$work/client")" == "$before" ]] || fail "--dry-run changed the game folder"
[[ ! -e "$config/settings.json" ]] || fail "--dry-run wrote settings.json"
[[ ! -e "$config/staging" ]] || fail "--dry-run staged files"

"$patch" --server "$live_url" --game-dir "$work/client" --no-launch >"$work/out" 2>"$work/err" ||
  fail "--server: $(cat "$work/err")"
[[ "$(tail -n1 "$work/out")" == "Completed" ]] || fail "--server: $(cat "$work/out")"
settings_before="$(cat "$config/settings.json")"
status=0
"$patch" --dry-run --server "$live_url" --game-dir "$work/client" --no-launch >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 0 ]] || fail "--dry-run of a patched client: exit status $status; $(cat "$work/err")"
grep -qxF "Up to date." "$work/out" || fail "--dry-run of a patched client: $(cat "$work/out")"
[[ "$(cat "$config/settings.json")" == "$settings_before" ]] || fail "--dry-run wrote settings.json"

# --- WINE names the launcher (Lutris sets it); without it, wine on the search path ---
while IFS='|' read -r wine expected; do
  rm -f "$work/launched"
  if [[ -n "$wine" ]]; then export WINE="$wine"; else unset WINE; fi
  "$patch" --server "$live_url" --game-dir "$work/client" --launch >"$work/out" 2>"$work/err" ||
    fail "launching with WINE='$wine': $(cat "$work/err")"
  wait_for 30 "the game to be started" test -s "$work/launched"
  mapfile -t launched <"$work/launched"
  [[ "${launched[1]}" == "$expected" && "${launched[2]}" == "$work/client/eqgame.exe" && "${launched[3]}" == patchme ]] ||
    fail "WINE='$wine': started as ${launched[*]}"
done <<CASES
$work/own-bin/lutris-wine|$work/own-bin/lutris-wine
|$work/path-bin/wine
CASES
unset WINE

# --- --launch-offline: the game starts when the patch server cannot be reached ------
rm -f "$work/launched"
status=0
"$patch" --game-dir "$work/client" --launch-offline >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "--launch-offline: exit status $status, expected 1 (the patch failed)"
grep -q "^Warning: the patch server cannot be reached" "$work/err" || fail "--launch-offline: $(cat "$work/err")"
wait_for 30 "the game to be started offline" test -s "$work/launched"
rm -f "$work/launched"
status=0
"$patch" --game-dir "$work/client" --no-launch >/dev/null 2>&1 || status=$?
[[ $status -eq 1 && ! -e "$work/launched" ]] || fail "without --launch-offline the game started ($status)"
status=0
"$patch" --game-dir "$work/client" --no-launch --launch-offline >/dev/null 2>&1 || status=$?
[[ $status -eq 2 ]] || fail "--no-launch with --launch-offline: exit status $status, expected 2"

# --- no HOME: the account's home from the password database, else a clear error ----
# As nobody (home /nonexistent) and as an account the database does not know,
# from a folder anyone may write to: nothing is ever created there.
chmod 755 "$work"
shared="$work/shared"
mkdir -p "$shared"
chmod 777 "$shared"
while IFS='|' read -r account expected; do
  status=0
  (cd "$shared" && env -u HOME setpriv --reuid="$account" --regid="$account" --clear-groups \
     "$patch" --game-dir "$shared" --no-launch) >"$work/out" 2>"$work/err" || status=$?
  [[ $status -eq 1 ]] || fail "no HOME as $account: exit status $status"
  grep -q "^Error: $expected" "$work/err" || fail "no HOME as $account: $(cat "$work/err")"
  [[ -z "$(ls -A "$shared")" ]] || fail "no HOME as $account: created $(ls -A "$shared")"
done <<'CASES'
65534|cannot set up logging in /nonexistent/.dodedevoriziv
54321|no home folder: HOME is not set and the account (user 54321) has none in the password database
CASES
echo "ok"
