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

# --- a client folder without eqgame.exe at its top: refused, nothing changes ---
# (an empty folder, or the client's subfolder given by mistake, would retire
# every file of every player's client)
mkdir -p "$work/emptydir"
cp -a "$server" "$work/server-before"
for wrong in "$work/emptydir" "$build/maps"; do
  status=0
  "$publish" "$wrong" "$server" >"$work/out" 2>"$work/err" || status=$?
  [[ $status -eq 1 ]] || fail "publishing $wrong: exit status $status"
  grep -q "no eqgame.exe at its top" "$work/err" || fail "publishing $wrong: $(cat "$work/err")"
  diff -r "$work/server-before" "$server" >/dev/null || fail "a refused publish of $wrong changed the server folder"
done

# --- a release without the first-use file: refused unless allowed; --check -------
# reports it (every player's first run and Repatch All would end in an error)
incomplete="$work/incomplete"
cp -a "$build" "$incomplete"
rm "$incomplete/eqlsUIConfig.ini"
status=0
"$publish" "$incomplete" "$work/incomplete.server" >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "a release without eqlsUIConfig.ini: exit status $status"
grep -q "has no eqlsUIConfig.ini at its top: .*\"The file list has no entry for eqlsUIConfig.ini\"" "$work/err" &&
  grep -q -- "--allow-incomplete" "$work/err" && grep -qxF "Nothing was published." "$work/err" ||
  fail "a release without eqlsUIConfig.ini, standard error: $(cat "$work/err")"
[[ ! -e "$work/incomplete.server/viruro_rorovovu.csv" ]] || fail "a refused incomplete release wrote a list"
"$publish" --allow-incomplete "$incomplete" "$work/incomplete.server" >/dev/null 2>"$work/err" ||
  fail "--allow-incomplete: $(cat "$work/err")"
status=0
"$publish" --check "$work/incomplete.server" >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "--check of an incomplete release: exit status $status"
grep -q "^viruro_rorovovu.csv: no row for eqlsUIConfig.ini, so the release is incomplete" "$work/err" ||
  fail "--check of an incomplete release: $(cat "$work/err")"
! grep -qF "The server folder is complete." "$work/out" || fail "--check of an incomplete release: $(cat "$work/out")"

# --- two files retired: more than a tenth of the list only when asked for ------
rm "$build/old_one.txt" "$build/uifiles/default/old_two.xml"
status=0
"$publish" "$build" "$server" >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "retiring 2 of 10 files without --allow-mass-retire: exit status $status"
grep -q "would retire 2 of the 10 files" "$work/err" && grep -q -- "--allow-mass-retire" "$work/err" ||
  fail "mass retirement, standard error: $(cat "$work/err")"
diff -r "$work/server-before" "$server" >/dev/null || fail "a refused mass retirement changed the server folder"
"$publish" --allow-mass-retire "$build" "$server" >"$work/out" 2>"$work/err" || fail "second publish: $(cat "$work/err")"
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
# A private key open to others, or another user's, signs nothing (as ssh
# refuses such a key), for --sign and --refresh alike.
rm -rf "$work/server-before" && cp -a "$server" "$work/server-before"
cp "$key" "$work/keys/open.pem"
chmod 644 "$work/keys/open.pem"
refused_keys=("$work/keys/open.pem|chmod 600 $work/keys/open.pem")
if [[ $(id -u) -eq 0 ]]; then
  cp "$key" "$work/keys/nobodys.pem"
  chown nobody "$work/keys/nobodys.pem"
  refused_keys+=("$work/keys/nobodys.pem|belongs to another user")
else
  echo "publish_round_trip: SKIPPED the key owned by another user (needs root to chown)" >&2
fi
for refused_key in "${refused_keys[@]}"; do
  for form in --sign --refresh; do
    status=0
    if [[ $form == --sign ]]; then
      "$publish" --sign "${refused_key%%|*}" "$build" "$server" >/dev/null 2>"$work/err" || status=$?
    else
      "$publish" --refresh "${refused_key%%|*}" "$server" >/dev/null 2>"$work/err" || status=$?
    fi
    [[ $status -eq 1 ]] && grep -qF "${refused_key#*|}" "$work/err" ||
      fail "$form with ${refused_key%%|*}: exit status $status; $(cat "$work/err")"
  done
done
diff -r "$work/server-before" "$server" >/dev/null || fail "a refused key changed the server folder"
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

# --- stale signatures: an unsigned publish over a signed folder is refused -------
public_key="$work/keys/operator.pub.pem"
"$publish" --check "$server" --public-key "$public_key" >/dev/null 2>"$work/err" ||
  fail "--check of a signed folder with its key: $(cat "$work/err")"
rm -rf "$work/server-before" && cp -a "$server" "$work/server-before"
status=0
"$publish" "$build" "$server" >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "an unsigned publish over a signed folder: exit status $status"
grep -q "viruro_rorovovu.csv.sig" "$work/err" && grep -q -- "--remove-signatures" "$work/err" ||
  fail "an unsigned publish over a signed folder, standard error: $(cat "$work/err")"
diff -r "$work/server-before" "$server" >/dev/null || fail "the refused unsigned publish changed the server folder"
# --check: a signature that does not match its list (given the key), a list
# without a signature beside a signed one (with or without the key), and a
# release statement a keyed patcher would refuse (given the key).
while IFS='|' read -r what expected; do
  broken="$work/signatures-$RANDOM"
  cp -a "$server" "$broken"
  case "$what" in
    flipped-signature) printf '\x00\x00\x00\x00' | dd of="$broken/viruro_rorovovu.csv.sig" bs=1 seek=10 conv=notrunc status=none ;;
    changed-retired) printf 'something_else.txt\n' >"$broken/davoze_zozodur.csv" ;;
    missing-signature) rm "$broken/davoze_zozodur.csv.sig" ;;
    flipped-statement) printf '\x00\x00\x00\x00' | dd of="$broken/dorazo_release.json.sig" bs=1 seek=10 conv=notrunc status=none ;;
    expired-statement) sed -i -e 's/"issued": "[^"]*"/"issued": "2000-01-01T00:00:00Z"/' \
                              -e 's/"expires": "[^"]*"/"expires": "2000-01-08T00:00:00Z"/' "$broken/dorazo_release.json" ;;
    retired-not-named) printf 'something_else.txt\n' >"$broken/davoze_zozodur.csv" ;;
    missing-statement) rm "$broken/dorazo_release.json" ;;
    file-of-other-size) printf 'longer\n' >>"$broken/maps/abysmal.txt" ;;
  esac
  for key in "--public-key $public_key" ""; do
    [[ -n "$key" || "$what" == missing-signature ]] || continue
    status=0
    # shellcheck disable=SC2086  # the option and its value, or nothing
    "$publish" --check "$broken" $key >/dev/null 2>"$work/err" || status=$?
    [[ $status -eq 1 ]] || fail "--check with $what ${key:+(key given)}: exit status $status"
    grep -q -- "$expected" "$work/err" || fail "--check with $what: $(cat "$work/err")"
  done
done <<'CASES'
flipped-signature|^viruro_rorovovu.csv.sig: does not match
changed-retired|^davoze_zozodur.csv.sig: does not match
missing-signature|^davoze_zozodur.csv: no signature beside it
flipped-statement|^dorazo_release.json.sig: missing or not matching
expired-statement|^dorazo_release.json: expired at 2000-01-08T00:00:00Z
retired-not-named|^davoze_zozodur.csv: not the list dorazo_release.json names
missing-statement|^dorazo_release.json: missing, although a public key was given
file-of-other-size|^maps/abysmal.txt: dorazo_release.json names
CASES
"$publish" --remove-signatures "$build" "$server" >"$work/out" 2>"$work/err" ||
  fail "--remove-signatures: $(cat "$work/err")"
! compgen -G "$server/*.sig" >/dev/null || fail "signatures left: $(ls "$server"/*.sig)"
grep -qxF "Removed signature: viruro_rorovovu.csv.sig" "$work/out" || fail "--remove-signatures output: $(cat "$work/out")"
[[ ! -e "$server/dorazo_release.json" ]] || fail "--remove-signatures left the release statement"
"$publish" --check "$server" >/dev/null 2>"$work/err" || fail "--check after removing the signatures: $(cat "$work/err")"

# --- paths the patcher would refuse or a Windows player cannot hold: exit 1, a
# line naming each, nothing written --
refused_names=('back\slash.txt' ' leading blank.txt' 'trailing blank.txt ' $'line\ttab.txt'
               'folder /file.txt' 'CON.txt' 'sub/aux' 'Com1.dat' 'lpt9' 'nul.tar.gz' 'dot.' 'folder./file.txt'
               'a<b.txt' 'a>b.txt' 'a|b.txt' 'a*b.txt' 'a"b.txt' 'a?b.txt' 'a:b.txt')
for name in "${refused_names[@]}"; do
  refused="$work/refused-$RANDOM"
  make_game_dir "$refused"
  mkdir -p "$(dirname "$refused/$name")"
  printf 'x\n' >"$refused/$name"
  status=0
  "$publish" "$refused" "$refused.server" >"$work/out" 2>"$work/err" || status=$?
  [[ $status -eq 1 ]] || fail "'$name': exit status $status"
  grep -qF "${name##*/}" "$work/err" || fail "'$name': the refusal does not name it: $(cat "$work/err")"
  [[ ! -e "$refused.server/viruro_rorovovu.csv" ]] || fail "'$name': a list was written"
done
# A name that is not UTF-8 (Latin-1 "café"): shown with the byte escaped.
refused="$work/refused-latin1"
make_game_dir "$refused"
printf 'x\n' >"$refused/caf"$'\xe9'".txt"
status=0
"$publish" "$refused" "$refused.server" >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] && grep -qF 'caf\xE9.txt: not valid UTF-8' "$work/err" || fail "a Latin-1 name: $status $(cat "$work/err")"
[[ ! -e "$refused.server/viruro_rorovovu.csv" ]] || fail "a Latin-1 name: a list was written"

# --- links and special files ---------------------------------------------------
special="$work/special"
make_game_dir "$special"
printf 'inside\n' >"$special/real.txt"
printf 'login ui\n' >"$special/eqlsUIConfig.ini"
ln -s real.txt "$special/alias.txt"   # a link within the client: published as its file
printf 'operator secret\n' >"$work/secret.txt"
ln -s "$work/secret.txt" "$special/link.txt"
status=0
"$publish" "$special" "$work/special.server" >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "a link out of the client folder: exit status $status"
grep -q "link.txt: .*outside the client folder" "$work/err" || fail "a link out of the client folder: $(cat "$work/err")"
[[ ! -e "$work/special.server" ]] || fail "a link out of the client folder: something was written"
rm "$special/link.txt"
ln -s nowhere.txt "$special/dangling.txt"
mkfifo "$special/pipe"
status=0
"$publish" "$special" "$work/special.server" >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "a dangling link and a FIFO: exit status $status"
grep -q "dangling.txt: a link to nothing" "$work/err" && grep -q "pipe: a FIFO" "$work/err" &&
  grep -q -- "--skip-special" "$work/err" || fail "a dangling link and a FIFO: $(cat "$work/err")"
[[ ! -e "$work/special.server" ]] || fail "a dangling link and a FIFO: something was written"
"$publish" --skip-special "$special" "$work/special.server" >"$work/out" 2>"$work/err" ||
  fail "--skip-special: $(cat "$work/err")"
grep -q "Skipped: dangling.txt: a link to nothing" "$work/err" && grep -q "Skipped: pipe: a FIFO" "$work/err" ||
  fail "--skip-special does not name what it skipped: $(cat "$work/err")"
grep -qxF "alias.txt,$(md5sum "$special/real.txt" | cut -d' ' -f1 | tr a-f A-F)" "$work/special.server/viruro_rorovovu.csv" ||
  fail "a link within the client is not published as its file: $(cat "$work/special.server/viruro_rorovovu.csv")"
! grep -qE "^(dangling.txt|pipe)," "$work/special.server/viruro_rorovovu.csv" || fail "a skipped entry is listed"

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
    no-eqgame) sed -i '/^eqgame.exe,/d' "$broken/viruro_rorovovu.csv" ;;
    windows-name) echo "CON.txt,00000000000000000000000000000000" >>"$broken/viruro_rorovovu.csv" ;;
    aliased) grep '^maps/abysmal.txt,' "$broken/viruro_rorovovu.csv" | sed 's#^maps/#maps//#' >>"$broken/viruro_rorovovu.csv" ;;
    case-aliased) grep '^eqgame.exe,' "$broken/viruro_rorovovu.csv" | sed 's/^eqgame.exe/EQGAME.EXE/' >>"$broken/viruro_rorovovu.csv" ;;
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
no-eqgame|no row for eqgame.exe
windows-name|CON.txt: refused: .*Windows
aliased|maps//abysmal.txt: the same file as row
case-aliased|EQGAME.EXE: the same file on Windows as row
CASES

# --- --check warns (exit 0) when retired paths need the server to declare UTF-8 ---
warned="$work/warned"
cp -a "$server" "$warned"
printf 'caf\xc3\xa9.txt\n' >>"$warned/davoze_zozodur.csv"
"$publish" --check "$warned" >/dev/null 2>"$work/err" || fail "--check with a non-ASCII retired path: $(cat "$work/err")"
grep -q "^Warning: davoze_zozodur.csv .*not plain ASCII.*charset=utf-8" "$work/err" ||
  fail "no warning for a non-ASCII retired path: $(cat "$work/err")"
"$publish" --check "$server" >/dev/null 2>"$work/err" || fail "--check: $(cat "$work/err")"
! grep -q "Warning" "$work/err" || fail "a warning for an ASCII retired-file list: $(cat "$work/err")"
echo "ok"
