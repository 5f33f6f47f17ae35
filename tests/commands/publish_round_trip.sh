#!/usr/bin/env bash
# dorazo-publish: publish a client build, serve the server folder, patch an
# older copy with dorazo-patch and get the build byte for byte; retire two
# files and see the next run archive them; refused paths and --check.
source "$(dirname "$0")/common.bash" "$@"

# --- the command line ---------------------------------------------------------
"$publish" --help >"$work/help" || fail "--help exited $?"
grep -q -- "--check" "$work/help" || fail "--help does not mention --check"
[[ "$("$publish" --version)" == "dorazo-publish 1.0.7" ]] || fail "--version"
for arguments in "" "only-one-folder" "--check" "--no-such-option"; do
  status=0
  # shellcheck disable=SC2086
  "$publish" $arguments >/dev/null 2>&1 || status=$?
  [[ $status -eq 2 ]] || fail "'$arguments': exit status $status, expected 2"
done

# --- a client build ----------------------------------------------------------
build="$work/build"
make_game_dir "$build"
mkdir -p "$build/maps" "$build/uifiles/default" "$build/Resources/SlideShow"
head -c 200000 /dev/urandom >"$build/big.eqg"
printf 'map\n' >"$build/maps/abysmal.txt"
printf 'ui\n' >"$build/uifiles/default/EQUI.xml"
printf 'slide\n' >"$build/Resources/SlideShow/Escape to Norrath.mp3"
printf 'comma\n' >"$build/odd,name.txt"
printf 'login ui\n' >"$build/eqlsUIConfig.ini"
printf 'to retire 1\n' >"$build/old_one.txt"
printf 'to retire 2\n' >"$build/uifiles/default/old_two.xml"
: >"$build/empty.dat"

server="$work/server"
"$publish" "$build" "$server" >"$work/out" 2>"$work/err" || fail "publish: $(cat "$work/err")"
if LC_ALL=C grep -q $'[\r\x1b]' "$work/out"; then fail "control characters in piped output"; fi
list="$server/viruro_rorovovu.csv"
[[ -f "$list" && -f "$server/davoze_zozodur.csv" ]] || fail "the lists were not written"
[[ ! -s "$server/davoze_zozodur.csv" ]] || fail "a first publish retires nothing: $(cat "$server/davoze_zozodur.csv")"
grep -qxF 'uifiles/default/EQUI.xml,'"$(md5sum "$build/uifiles/default/EQUI.xml" | cut -d' ' -f1 | tr a-f A-F)" "$list" ||
  fail "no uppercase row for a file in a subfolder: $(cat "$list")"
grep -qxF '"odd,name.txt",'"$(md5sum "$build/odd,name.txt" | cut -d' ' -f1 | tr a-f A-F)" "$list" ||
  fail "a comma in a name is not quoted"
[[ $(wc -l <"$list") -eq 10 ]] || fail "rows: $(cat "$list")"
"$publish" --check "$server" >"$work/out" 2>"$work/err" || fail "--check of a fresh publish: $(cat "$work/err")"

# --- an older copy of the client, patched from the published folder ----------
old="$work/old"
cp -a "$build" "$old"
printf 'outdated\n' >"$old/big.eqg"
rm "$old/uifiles/default/EQUI.xml" "$old/Resources/SlideShow/Escape to Norrath.mp3" "$old/odd,name.txt"
printf 'outdated map\n' >"$old/maps/abysmal.txt"
start_server "$server"
status=0
"$patch" --game-dir "$old" --no-launch --repatch-all >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 0 ]] || fail "patching the older copy: exit $status; $(cat "$work/err")"
# The patcher writes its own eqhost.txt and eqclient.ini into every client.
diff -r -x eqhost.txt -x eqclient.ini "$build" "$old" || fail "the patched copy differs from the published build"

# --- two files retired ----------------------------------------------------------
rm "$build/old_one.txt" "$build/uifiles/default/old_two.xml"
"$publish" "$build" "$server" >"$work/out" 2>"$work/err" || fail "second publish: $(cat "$work/err")"
grep -qxF "Retired: old_one.txt" "$work/out" || fail "second publish output: $(cat "$work/out")"
diff <(sort "$server/davoze_zozodur.csv") <(printf '%s\n' old_one.txt uifiles/default/old_two.xml | sort) ||
  fail "retired-file list: $(cat "$server/davoze_zozodur.csv")"
! grep -q "old_one" "$list" || fail "a retired file is still listed"
"$publish" --check "$server" >/dev/null 2>"$work/err" || fail "--check after retiring: $(cat "$work/err")"
"$patch" --game-dir "$old" --no-launch >"$work/out" 2>"$work/err" || fail "patch after retiring: $(cat "$work/err")"
for path in old_one.txt uifiles/default/old_two.xml; do
  [[ -f "$old/$path.archive" && ! -e "$old/$path" ]] || fail "$path was not archived"
done
# A retired file that comes back leaves the retired-file list, or every run
# would archive what it has just downloaded.
printf 'to retire 1\n' >"$build/old_one.txt"
"$publish" "$build" "$server" >/dev/null 2>"$work/err" || fail "third publish: $(cat "$work/err")"
[[ "$(cat "$server/davoze_zozodur.csv")" == "uifiles/default/old_two.xml" ]] ||
  fail "retired-file list after a file came back: $(cat "$server/davoze_zozodur.csv")"

# --- signed lists: a key pair, a signed publish, a tampered list refused -------
key="$work/keys/operator.pem"
mkdir -p "$work/keys"
"$publish" --make-key "$key" >"$work/out" 2>"$work/err" || fail "--make-key: $(cat "$work/err")"
[[ "$(stat -c %a "$key")" == 600 ]] || fail "the private key is readable by others: $(stat -c %a "$key")"
grep -q "BEGIN PRIVATE KEY" "$key" && grep -q "BEGIN PUBLIC KEY" "$work/keys/operator.pub.pem" || fail "key files"
status=0
"$publish" --make-key "$key" >/dev/null 2>&1 || status=$?
[[ $status -eq 1 ]] || fail "--make-key over an existing key: exit $status"
status=0
"$publish" --sign "$work/keys/operator.pub.pem" "$build" "$server" >/dev/null 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "--sign with a public key: exit $status"
"$publish" --sign "$key" "$build" "$server" >"$work/out" 2>"$work/err" || fail "signed publish: $(cat "$work/err")"
for name in viruro_rorovovu.csv davoze_zozodur.csv dorazo_release.json; do
  [[ $(stat -c %s "$server/$name.sig") -eq 64 ]] || fail "$name.sig is not a 64-byte signature"
  grep -qxF "Signed: $name.sig" "$work/out" || fail "signed publish output: $(cat "$work/out")"
done
export DORAZO_LIST_PUBLIC_KEY_FILE="$work/keys/operator.pub.pem"
"$patch" --game-dir "$old" --no-launch >"$work/out" 2>"$work/err" || fail "patch from a signed server: $(cat "$work/err")"
cp "$list" "$work/signed-list"
printf 'eqgame.exe,%s\n' "$(printf 'not the game' | md5sum | cut -d' ' -f1 | tr a-f A-F)" >>"$list"
cp "$old/eqgame.exe" "$work/eqgame-before"
status=0
"$patch" --game-dir "$old" --no-launch >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "a tampered list: exit $status"
grep -qxF "Error: Failed to download the file list." "$work/err" || fail "tampered list, standard error: $(cat "$work/err")"
grep -q "viruro_rorovovu.csv is not the one the release statement names" "$work/err" ||
  fail "the error does not say why: $(cat "$work/err")"
cmp -s "$old/eqgame.exe" "$work/eqgame-before" || fail "the game was changed from a tampered list"
cmp -s "$config/viruro_rorovovu.csv" "$work/signed-list" || fail "the local list is not the last signed one"
cp "$work/signed-list" "$list"
unset DORAZO_LIST_PUBLIC_KEY_FILE

# --- paths the patcher would refuse: exit 1, a line naming each, nothing written --
while IFS='|' read -r name reason; do
  refused="$work/refused-$RANDOM"
  make_game_dir "$refused"
  mkdir -p "$(dirname "$refused/$name")"
  printf 'x\n' >"$refused/$name"
  status=0
  "$publish" "$refused" "$refused.server" >"$work/out" 2>"$work/err" || status=$?
  [[ $status -eq 1 ]] || fail "'$name' ($reason): exit status $status"
  grep -qF "${name##*/}" "$work/err" || fail "'$name': the refusal does not name it: $(cat "$work/err")"
  [[ ! -e "$refused.server/viruro_rorovovu.csv" ]] || fail "'$name': a list was written"
done <<'CASES'
back\slash.txt|a folder separator on Windows
 leading blank.txt|the patcher removes blanks
trailing blank.txt |the patcher removes blanks
line	tab.txt|a control character
CASES
case_only="$work/case-only"
make_game_dir "$case_only"
printf a >"$case_only/Same.txt"; printf b >"$case_only/SAME.txt"
status=0
"$publish" "$case_only" "$work/case-only.server" >/dev/null 2>"$work/err" || status=$?
[[ $status -eq 1 ]] && grep -q "differ only by case" "$work/err" || fail "names differing by case: $status $(cat "$work/err")"

# --- --check: one line per problem, exit 1 ------------------------------------------
while IFS='|' read -r what expected; do
  broken="$work/broken-$RANDOM"
  cp -a "$server" "$broken"
  case "$what" in
    tampered) printf 'tampered\n' >>"$broken/big.eqg" ;;
    missing) rm "$broken/maps/abysmal.txt" ;;
    duplicate) head -n1 "$broken/viruro_rorovovu.csv" >>"$broken/viruro_rorovovu.csv" ;;
    climbing) echo "../outside.dll,00000000000000000000000000000000" >>"$broken/viruro_rorovovu.csv" ;;
    not-a-digest) echo "eqgame.exe,XYZ" >"$broken/viruro_rorovovu.csv" ;;
    blank-retired) printf 'a\n\nb\n' >"$broken/davoze_zozodur.csv" ;;
    no-list) rm "$broken/viruro_rorovovu.csv" ;;
  esac
  status=0
  "$publish" --check "$broken" >/dev/null 2>"$work/err" || status=$?
  [[ $status -eq 1 ]] || fail "--check with $what: exit status $status"
  grep -q -- "$expected" "$work/err" || fail "--check with $what: $(cat "$work/err")"
done <<'CASES'
tampered|^big.eqg: digest
missing|^maps/abysmal.txt: missing
duplicate|duplicate of row 1
climbing|../outside.dll: refused
not-a-digest|not an MD5 digest
blank-retired|davoze_zozodur.csv line 2: empty
no-list|viruro_rorovovu.csv: missing
CASES
echo "ok"
