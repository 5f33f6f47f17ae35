#!/usr/bin/env bash
# A signed release from publish to player: dorazo-publish --sign, the folder
# served on 127.0.0.1, an older copy patched by dorazo-patch; then what
# someone in the server's place could serve instead (a tampered list, the
# lists swapped, an earlier release replayed) refused with exit status 1 and
# the game left alone, and a --refresh taken.
#
#   signed_round_trip.sh PATCH PUBLISH DEMO_SERVER [PRIVATE_KEY [NEW_PRIVATE_KEY]]
#
# With PRIVATE_KEY, PATCH is a build that carries its public key (what an
# operator builds): the environment's key override must change nothing. Without
# it (the test suite's unkeyed build), a key is made here and handed to PATCH
# through DORAZO_LIST_PUBLIC_KEY_FILE, the override for try-outs. At the end
# the operator moves to a new key: with NEW_PRIVATE_KEY, PATCH carries both
# keys and takes a release signed with the new one; without it, the override
# names both keys, then the new one alone, which refuses the old key's release.
source "$(dirname "$0")/common.bash" "$@"

if [[ -n "${4:-}" ]]; then
  key="$(realpath "$4")"
  # A key the build must ignore: it carries its own.
  "$publish" --make-key "$work/other.pem" >/dev/null || fail "--make-key"
  export DORAZO_LIST_PUBLIC_KEY_FILE="$work/other.pub.pem"
else
  key="$work/keys/operator.pem"
  mkdir -p "$work/keys"
  "$publish" --make-key "$key" >"$work/out" 2>"$work/err" || fail "--make-key: $(cat "$work/err")"
  export DORAZO_LIST_PUBLIC_KEY_FILE="$work/keys/operator.pub.pem"
fi

# patch_expect STATUS WHAT [PATTERN]: one run of the patcher on the old copy;
# the exit status must be STATUS and standard error must match PATTERN.
patch_expect() {
  local expected="$1" what="$2" pattern="${3:-}" status=0
  "$patch" --game-dir "$old" --no-launch >"$work/out" 2>"$work/err" || status=$?
  [[ $status -eq $expected ]] || fail "$what: exit status $status, expected $expected; $(cat "$work/err")"
  if [[ -n "$pattern" ]]; then
    grep -q -- "$pattern" "$work/err" || fail "$what: standard error does not say \"$pattern\": $(cat "$work/err")"
  fi
}
# A digest of every file of a folder, to see that nothing changed.
folder_state() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum); }

build="$work/build"
make_game_dir "$build"
mkdir -p "$build/maps"
head -c 100000 /dev/urandom >"$build/big.eqg"
printf 'map\n' >"$build/maps/abysmal.txt"
printf 'to retire\n' >"$build/old_one.txt"
printf 'login ui\n' >"$build/eqlsUIConfig.ini"   # fetched on first use
server="$work/server"
"$publish" --sign "$key" "$build" "$server" >"$work/out" 2>"$work/err" || fail "signed publish: $(cat "$work/err")"
for name in dorazo_release.json dorazo_release.json.sig viruro_rorovovu.csv.sig davoze_zozodur.csv.sig; do
  [[ -s "$server/$name" ]] || fail "a signed publish wrote no $name"
done
grep -q '"type": "dorazo-release-statement"' "$server/dorazo_release.json" || fail "statement: $(head -c 300 "$server/dorazo_release.json")"

old="$work/old"
cp -a "$build" "$old"
printf 'outdated\n' >"$old/big.eqg"
rm "$old/maps/abysmal.txt"
start_server "$server"
patch_expect 0 "a signed release"
diff -r -x eqhost.txt -x eqclient.ini "$build" "$old" || fail "the patched copy differs from the published build"

# --- a list changed on the way -------------------------------------------------
list="$server/viruro_rorovovu.csv"
cp "$list" "$work/list"
printf 'eqgame.exe,%s\n' "$(printf 'not the game' | md5sum | cut -d' ' -f1 | tr a-f A-F)" >>"$list"
before="$(folder_state "$old")"
patch_expect 1 "a tampered list" "is not the one the release statement names"
grep -qxF "Error: Failed to download the file list." "$work/err" || fail "tampered list: $(cat "$work/err")"
[[ "$(folder_state "$old")" == "$before" ]] || fail "a tampered list changed the game"
cp "$work/list" "$list"

# --- the file list served as the retired-file list, with its signature ----------
cp -a "$server" "$work/server-signed"
cp "$server/viruro_rorovovu.csv" "$server/davoze_zozodur.csv"
cp "$server/viruro_rorovovu.csv.sig" "$server/davoze_zozodur.csv.sig"
patch_expect 1 "the lists swapped" "retired-file list .* is not the one the release statement names"
if find "$old" -name '*.archive' | grep -q .; then fail "the swapped lists renamed: $(find "$old" -name '*.archive')"; fi
[[ -f "$old/eqgame.exe" ]] || fail "eqgame.exe was renamed"
rm -rf "$server" && cp -a "$work/server-signed" "$server"

# --- an earlier release replayed whole ---------------------------------------------
rm "$build/old_one.txt"
printf 'second build\n' >"$build/maps/abysmal.txt"
"$publish" --sign "$key" --allow-mass-retire "$build" "$server" >"$work/out" 2>"$work/err" || fail "second publish: $(cat "$work/err")"
patch_expect 0 "the second release"
[[ -f "$old/old_one.txt.archive" && ! -e "$old/old_one.txt" ]] || fail "old_one.txt was not archived"
rm -rf "$server" && cp -a "$work/server-signed" "$server"
before="$(folder_state "$old")"
patch_expect 1 "an earlier release replayed" "older than the release"
[[ "$(folder_state "$old")" == "$before" ]] || fail "a replayed release changed the game"
[[ "$(cat "$old/maps/abysmal.txt")" == "second build" ]] || fail "the replay brought the first build back"

# --- the daily refresh ----------------------------------------------------------------
rm -rf "$server" && mkdir "$server"
"$publish" --sign "$key" "$build" "$server" >/dev/null 2>"$work/err" || fail "third publish: $(cat "$work/err")"
cp "$server/viruro_rorovovu.csv" "$work/list"
"$publish" --refresh "$key" "$server" >"$work/out" 2>"$work/err" || fail "--refresh: $(cat "$work/err")"
grep -q "^Release [0-9]* signed, valid until " "$work/out" || fail "--refresh output: $(cat "$work/out")"
cmp -s "$server/viruro_rorovovu.csv" "$work/list" || fail "--refresh changed the file list"
patch_expect 0 "a refreshed release"
status=0
"$publish" --refresh "$work/other-key.pem" "$server" >/dev/null 2>&1 || status=$?
[[ $status -ne 0 ]] || fail "--refresh with a missing key file succeeded"
"$publish" --make-key "$work/stranger.pem" >/dev/null || fail "--make-key"
status=0
"$publish" --refresh "$work/stranger.pem" "$server" >/dev/null 2>"$work/err" || status=$?
[[ $status -eq 1 ]] && grep -q "not signed by this key" "$work/err" || fail "--refresh with another key: $status $(cat "$work/err")"
patch_expect 0 "the release after a refused refresh"

# --- a sequence planted by someone without the key ------------------------------
# Whoever can write to the server folder cannot choose the next sequence: one
# planted near the end of the range would make every later release wrap to a
# number keyed players refuse. --sign and --refresh refuse it, players refuse
# the planted statement, and --restart-sequence signs at the clock's sequence.
for planted in 18446744073709551614 1000000000000000000; do
  sed -i -E "s/\"sequence\": [0-9]+/\"sequence\": $planted/" "$server/dorazo_release.json"
  grep -q "\"sequence\": $planted," "$server/dorazo_release.json" || fail "planting $planted"
  rm -rf "$work/server-planted" && cp -a "$server" "$work/server-planted"
  for form in --sign --refresh; do
    status=0
    if [[ $form == --sign ]]; then
      "$publish" --sign "$key" "$build" "$server" >"$work/out" 2>"$work/err" || status=$?
      expected="(sequence $planted) is not signed by this key, so its sequence cannot be trusted"
      grep -qF -- "--restart-sequence publishes at the clock's sequence" "$work/err" ||
        fail "the refusal does not offer --restart-sequence: $(cat "$work/err")"
    else
      "$publish" --refresh "$key" "$server" >"$work/out" 2>"$work/err" || status=$?
      expected="not signed by this key"
    fi
    [[ $status -eq 1 ]] && grep -qF "$expected" "$work/err" ||
      fail "$form over a planted sequence $planted: exit status $status; $(cat "$work/err")"
    diff -r "$work/server-planted" "$server" >/dev/null || fail "$form over a planted sequence changed the server folder"
  done
  patch_expect 1 "a planted sequence $planted" "is not signed by the operator's key"
  before=$(date +%s)
  "$publish" --sign "$key" --restart-sequence "$build" "$server" >"$work/out" 2>"$work/err" ||
    fail "--restart-sequence over $planted: $(cat "$work/err")"
  after=$(date +%s)
  sequence=$(sed -n 's/^Release \([0-9]*\) signed, .*/\1/p' "$work/out")
  [[ -n $sequence && $sequence -ge $before && $sequence -le $after ]] ||
    fail "--restart-sequence over $planted signed sequence '$sequence', not the clock's ($before to $after)"
  "$publish" --check "$server" --public-key "${key%.pem}.pub.pem" >/dev/null 2>"$work/err" ||
    fail "--check after --restart-sequence: $(cat "$work/err")"
done

# --- moving to a new key --------------------------------------------------------------
# publish_afresh KEY: the build published with KEY into an emptied server
# folder (the previous statement is another key's), once the clock has passed
# the sequence the patcher accepted last and the folder's (a restarted
# sequence may be below the first): a fresh folder's sequence is the time.
clock_past() { (( $(date +%s) > $1 )); }
publish_afresh() {
  local last states=("$config/release_state.json")
  # Under Wine the patcher keeps its state in the prefix's application data.
  if [[ -n ${WINEPREFIX:-} ]]; then
    states+=("$WINEPREFIX"/drive_c/users/*/AppData/Roaming/*/release_state.json)
  fi
  last=$(cat "$server/dorazo_release.json" "${states[@]}" 2>/dev/null |
    grep -o '"sequence": *[0-9]*' | grep -o '[0-9]*$' | sort -n | tail -n1 || true)
  wait_for 30 "the clock to pass the last sequence $last" clock_past "$last"
  rm -rf "$server" && mkdir "$server"
  "$publish" --sign "$1" "$build" "$server" >/dev/null 2>"$work/err" || fail "publish with $1: $(cat "$work/err")"
}
if [[ -n "${5:-}" ]]; then
  publish_afresh "$(realpath "$5")"
  patch_expect 0 "a release signed with the build's second key"
elif [[ -z "${4:-}" ]]; then
  "$publish" --make-key "$work/keys/new.pem" >/dev/null || fail "--make-key"
  export DORAZO_LIST_PUBLIC_KEY_FILE="$work/keys/operator.pub.pem:$work/keys/new.pub.pem"
  publish_afresh "$work/keys/new.pem"
  patch_expect 0 "a release signed with the new key, the old one still carried"
  publish_afresh "$key"
  patch_expect 0 "a release signed with the old key, the new one carried too"
  export DORAZO_LIST_PUBLIC_KEY_FILE="$work/keys/new.pub.pem"
  before="$(folder_state "$old")"
  patch_expect 1 "the old key's release, the new key alone carried" "is not signed by the operator's key"
  [[ "$(folder_state "$old")" == "$before" ]] || fail "a release of a dropped key changed the game"
fi
echo "ok"
