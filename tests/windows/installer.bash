#!/usr/bin/env bash
# The Windows installer under Wine (run by scripts/test-windows, inside its
# Wine prefix, with DISPLAY on its private X server): it asks for no
# administrator rights, installs silently into the user's Programs folder with
# Start-menu and desktop shortcuts to the window and an entry among the
# installed programs that names the version, the publisher, the size and the
# links; the installed window starts from that shortcut and shows every
# control, the installed dorazo-patch.exe runs; while the window runs, a silent
# install and a silent uninstall fail and leave the installed program whole;
# the silent uninstall takes away the files, the shortcuts and the registry
# entries and keeps the player's settings and logs. Every program (the
# installer, the uninstaller, the installed ones and dorazo-publish.exe of the
# operator's archive beside the installer, which the installer leaves out)
# carries the version, a manifest and the icon at every size Windows shows.
#   bash tests/windows/installer.bash INSTALLER_EXE
# With DORAZO_TEST_SIGNING_CERT naming the certificate (PEM) the programs were
# signed with, each signature is verified too.
set -euo pipefail
installer="$(realpath "$1")"
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
window_pid=""
cleanup() {
  [[ -z "$window_pid" ]] || kill "$window_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$root/tests/windows/window_checks.bash"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Dorazo Patcher'
# The installer is named after the version: dorazo-patcher-1.0.7-win64.exe.
[[ "$(basename "$installer")" =~ ^dorazo-patcher-([0-9]+)\.([0-9]+)\.([0-9]+)-win64\.exe$ ]] ||
  fail "the installer's name $(basename "$installer") carries no version"
version="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.${BASH_REMATCH[3]}"
operator_archive="$(dirname "$installer")/dorazo-publish-$version-win64.zip"
description="Keeps the EverQuest client in step with the Dorazo server"

# check_program EXE: the Windows resources of a program as windres reads them
# back: version information of this version, a manifest, and an icon with
# every size Windows draws it at (16 to 48 px for lists, title bars and
# taskbars at 100 to 200 %, 256 px for large icons); and, when a signing
# certificate is given, a valid signature by it.
check_program() {
  local exe=$1 name
  name="$(basename "$exe")"
  x86_64-w64-mingw32-windres -J coff -O rc -i "$exe" -o "$work/resources.rc" 2>"$work/windres.err" ||
    fail "windres cannot read the resources of $name: $(cat "$work/windres.err")"
  # (windres writes "FILEVERSION 1, 0, 7, 0".)
  local comma_version="${version//./, *}, *0"
  grep -Eq "^ *FILEVERSION $comma_version\$" "$work/resources.rc" ||
    fail "$name has no version information of $version: $(grep -E 'FILEVERSION' "$work/resources.rc" || echo none)"
  grep -Eq "VALUE \"ProductVersion\", \"$version(\.0)?\"" "$work/resources.rc" ||
    fail "$name names no product version $version"
  grep -q "VALUE \"CompanyName\", \"The Dorazo project\"" "$work/resources.rc" || fail "$name names no publisher"
  grep -Eq '^1 24 |RT_MANIFEST' "$work/resources.rc" || fail "$name has no manifest"
  # The image widths of the first icon group: "\060\060..." is 48 px, 0 is 256.
  local widths
  widths="$(awk '/RT_GROUP_ICON/ { group++ } group == 1 && /Element no/ { print }' "$work/resources.rc" |
            sed -E 's/^ *"\\([0-7]{3}).*/\1/' | while read -r octal; do
              width=$((8#$octal)); echo $((width == 0 ? 256 : width)); done | sort -n | uniq | tr '\n' ' ')"
  for size in 16 20 24 32 48 256; do
    [[ " $widths" == *" $size "* ]] || fail "the icon of $name has no $size px image (it has: ${widths:-no icon})"
  done
  if [[ -n "${DORAZO_TEST_SIGNING_CERT:-}" ]]; then
    osslsigncode verify -CAfile "$DORAZO_TEST_SIGNING_CERT" -in "$exe" >"$work/verify.out" 2>&1 ||
      fail "the signature of $name does not verify: $(tail -n 5 "$work/verify.out")"
  fi
}

# The manifest makensis embeds for a per-user install: Windows starts it without a UAC prompt.
grep -aq 'requestedExecutionLevel level="asInvoker"' "$installer" || fail "the installer asks for elevation"
check_program "$installer"
echo "ok: the installer carries version $version, a manifest and every icon size"

# The operator's tool comes in an archive of its own beside the installer.
[[ -f "$operator_archive" ]] || fail "no operator's archive $operator_archive beside the installer"
mkdir "$work/operator"
(cd "$work/operator" && cmake -E tar xf "$operator_archive") || fail "cannot unpack $operator_archive"
publish_exe="$(find "$work/operator" -name dorazo-publish.exe)"
[[ -n "$publish_exe" ]] || fail "$operator_archive holds no dorazo-publish.exe"
check_program "$publish_exe"
publish_version="$(wine "$publish_exe" --version | tr -d '\r')"
[[ "$publish_version" == "dorazo-publish $version"* ]] || fail "the archive's dorazo-publish.exe --version: $publish_version"
echo "ok: the operator's archive holds dorazo-publish.exe"

wine "$installer" /S || fail "the silent install exited $?"
# cmd's echo keeps the quotes that keep the spaces of the name together.
windows_folder() { winepath -u "$(wine cmd /c echo "$1" | tr -d '\r"')"; }
# A folder's short name (no blanks), for the uninstaller's "_?=", which takes the
# rest of its command line unquoted: Wine would quote a name with blanks.
short_name() { winepath -s "$(winepath -w "$1" | tr -d '\r')" | tr -d '\r'; }
install_dir="$(windows_folder '%LOCALAPPDATA%\Programs\Dorazo Patcher')"
state_dir="$(windows_folder '%APPDATA%')/DodedeVoriziv"
shortcut="$(windows_folder '%APPDATA%\Microsoft\Windows\Start Menu\Programs')/Dorazo Patcher.lnk"
desktop_shortcut="$(windows_folder '%USERPROFILE%\Desktop')/Dorazo Patcher.lnk"
for program in dorazo-patcher dorazo-patch; do
  [[ -f "$install_dir/bin/$program.exe" ]] || fail "no $program.exe installed in $install_dir"
  check_program "$install_dir/bin/$program.exe"
done
check_program "$install_dir/Uninstall.exe"
[[ ! -e "$install_dir/bin/dorazo-publish.exe" ]] || fail "the players' installer installs the operator's dorazo-publish.exe"
installed_version="$(wine "$install_dir/bin/dorazo-patch.exe" --version | tr -d '\r')"
[[ "$installed_version" == "dorazo-patch $version"* ]] || fail "the installed dorazo-patch.exe --version: $installed_version"
echo "ok: every installed program carries version $version, a manifest and every icon size"

# The entry among the installed programs, as Settings > Apps shows it.
registry_value() {
  { wine reg query "$uninstall_key" /v "$1" 2>/dev/null || true; } | tr -d '\r' |
    awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
installed_kilobytes=$(find "$install_dir" -type f -printf '%s\n' | awk '{ bytes += $1 } END { printf "%d", (bytes + 1023) / 1024 }')
while IFS='|' read -r name pattern; do
  value="$(registry_value "$name")"
  [[ "$value" =~ ^$pattern$ ]] || fail "the uninstall entry's $name is '${value}', not $pattern"
done <<EOF
DisplayName|Dorazo Patcher $version
DisplayVersion|$version
Publisher|The Dorazo project
URLInfoAbout|https://[^/ ]+/
HelpLink|https://[^/ ]+/
QuietUninstallString|"[^"]+\\\\Uninstall\.exe" /S
DisplayIcon|.+\\\\dorazo-patcher\.exe,0
EstimatedSize|0x[0-9a-f]+
EOF
estimated=$(( $(registry_value EstimatedSize) ))
(( estimated * 10 >= installed_kilobytes * 9 && estimated * 10 <= installed_kilobytes * 11 )) ||
  fail "the uninstall entry's EstimatedSize is $estimated KB; the installed files take $installed_kilobytes KB"
for link in "$shortcut" "$desktop_shortcut"; do
  [[ -f "$link" ]] || fail "no shortcut at $link"
  # The description Explorer shows as the shortcut's tip, in UTF-16 in the link.
  strings -el "$link" | grep -qF "$description" || fail "the shortcut $link has no description"
done
echo "ok: a silent per-user install with its entry among the installed programs, Start-menu and desktop shortcuts"

# press_button TITLE WORD OUT_PNG: presses the button WORD (the lowest such
# word: the buttons are at the bottom) of a shown window whose title matches
# TITLE, where a picture of it shows it; false when none shows it now. A
# button's first letter is underlined (its keyboard key), which OCR may drop.
press_button() {
  local title=$1 word=$2 out=$3 window at threshold
  for window in $(xdotool search --onlyvisible --name "$title" 2>/dev/null || true); do
    for threshold in 75% 60% 50%; do
      screen_words "$window" "$out" "$threshold" 2>/dev/null || true
    done >"$out.words"
    at="$(awk -v word="$word" '($5 == word || (length(word) > 3 && $5 == substr(word, 2))) && $2 >= top {
                                 top = $2; x = $1 + int($3 / 2); y = $2 + int($4 / 2) }
                               END { if (x != "") print x, y }' "$out.words")"
    if [[ -n "$at" ]]; then
      xdotool mousemove --window "$window" ${at% *} ${at#* } click 1
      return 0
    fi
  done
  return 1
}
# wait_and_press TITLE WORD OUT_PNG: press_button once a window shows the button, within 60 s.
wait_and_press() {
  local end=$((SECONDS + 60))
  while ((SECONDS < end)); do
    press_button "$@" && return 0
    sleep 1
  done
  fail "no window titled $1 shows a $2 button within 60 s ($3)"
}

# The installed files as they are: a failed install or uninstall must leave them so.
installed_files() { (cd "$install_dir" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
# expect_intact WHAT: the installed program is whole and still listed.
expect_intact() {
  installed_files >"$work/after"
  diff -q "$work/installed" "$work/after" >/dev/null || fail "$1 changed the installed program: $(diff "$work/installed" "$work/after" | head -n 5)"
  [[ -f "$shortcut" ]] || fail "$1 removed the Start-menu shortcut"
  wine reg query "$uninstall_key" /v UninstallString >/dev/null 2>&1 || fail "$1 removed the uninstall entry"
}

# The window, started the way the Start menu starts it: through the shortcut.
if [[ -n "${DISPLAY:-}" ]]; then
  export DORAZO_PATCH_DOWNLOAD_URL="http://127.0.0.1:1/" DORAZO_PATCH_NOTES_RSS_URL="http://127.0.0.1:1/feed.rss" \
         DORAZO_WIKI_STATUS_URL="http://127.0.0.1:1"
  # A shortcut is opened through the shell, which hands back no process to
  # wait on: start returns once the window's program is started.
  wine start /unix "$shortcut" >"$work/window.out" 2>&1 || fail "starting the shortcut exited $?"
  window="$(wait_for_window)"
  check_main_window "$window" "$work/installed.png"
  cp "$work/installed.png" "$(dirname "$installer")/installed-window.png"
  echo "ok: the installed window starts from its shortcut and shows every control"

  # The window holds its instance lock: an upgrade or an uninstall now would
  # replace or remove a running program. Silent, they fail and change nothing.
  installed_files >"$work/installed"
  status=0
  wine "$installer" /S >"$work/reinstall.out" 2>&1 || status=$?
  [[ $status -ne 0 ]] || fail "a silent install while the window runs exited 0"
  expect_intact "a silent install while the window runs"
  # Run as Uninstall.exe, the uninstaller starts a copy of itself in the
  # temporary folder and returns 0 at once; a copy run with "_?=" and the
  # install folder does the work itself, so its status is the uninstall's.
  cp "$install_dir/Uninstall.exe" "$work/Uninstall.exe"
  status=0
  wine "$work/Uninstall.exe" /S "_?=$(short_name "$install_dir")" >"$work/uninstall.out" 2>&1 || status=$?
  [[ $status -ne 0 ]] || fail "a silent uninstall while the window runs exited 0"
  expect_intact "a silent uninstall while the window runs"
  echo "ok: while the window runs, a silent install and a silent uninstall fail and leave it whole"

  "$close_window_script" "$window"
  timeout 30 wineserver -w || fail "the installed window still ran 30 s after it was closed"
  grep -q ' - INFO - GUI application has been closed\.' "$state_dir/patcher.log" ||
    fail "the installed window did not close as it should"
else
  echo "skipped: the installed window, and installing and uninstalling while it runs (no DISPLAY: scripts/test-windows gives one)"
fi

# The player's settings and logs, as the window left them (or as a player's would be).
mkdir -p "$state_dir"
[[ -f "$state_dir/settings.json" ]] || echo '{}' >"$state_dir/settings.json"
[[ -f "$state_dir/patcher.log" ]] || echo 'a log line' >"$state_dir/patcher.log"
(cd "$state_dir" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/state"

# The uninstaller copies itself away and returns at once: wait for every Wine process to end.
wine "$install_dir/Uninstall.exe" /S || fail "the silent uninstall exited $?"
timeout 120 wineserver -w || fail "the uninstaller did not end within 120 s"
[[ ! -e "$install_dir" ]] || fail "the uninstall left $(ls -A "$install_dir")"
[[ ! -e "$shortcut" ]] || fail "the uninstall left the Start-menu shortcut"
[[ ! -e "$desktop_shortcut" ]] || fail "the uninstall left the desktop shortcut"
! wine reg query "$uninstall_key" >/dev/null 2>&1 || fail "the uninstall left its registry entry"
(cd "$state_dir" && sha256sum --quiet -c "$work/state") >/dev/null 2>&1 ||
  fail "the silent uninstall did not keep the player's settings and logs in $state_dir"
echo "ok: a silent uninstall, which keeps the player's settings and logs"

# Uninstalling by hand, the player answers that the settings and logs go too.
if [[ -n "${DISPLAY:-}" ]]; then
  wine "$installer" /S || fail "the second silent install exited $?"
  cp "$install_dir/Uninstall.exe" "$work/Uninstall.exe"
  wine "$work/Uninstall.exe" "_?=$(short_name "$install_dir")" >"$work/uninstall-by-hand.out" 2>&1 &
  uninstaller_pid=$!
  wait_and_press '^Dorazo Patcher Uninstall' Uninstall "$work/confirm.png"
  wait_and_press '^Dorazo Patcher Uninstall' No "$work/keep-question.png"
  # Close ends the uninstaller once it says Completed.
  uninstaller_window="$(xdotool search --onlyvisible --name '^Dorazo Patcher Uninstall' | head -n1)"
  waits_to_show "$uninstaller_window" "$work/finished.png" "Completed" 2>"$work/missing" ||
    fail "the uninstall by hand does not end Completed ($work/finished.png): $(cat "$work/missing")"
  press_button '^Dorazo Patcher Uninstall' Close "$work/finished.png" ||
    fail "the finished uninstaller shows no Close button ($work/finished.png)"
  for _ in $(seq 600); do
    kill -0 "$uninstaller_pid" 2>/dev/null || break
    sleep 0.05
  done
  ! kill -0 "$uninstaller_pid" 2>/dev/null || fail "the uninstaller still runs 30 s after Close was pressed"
  status=0
  wait "$uninstaller_pid" || status=$?
  [[ $status -eq 0 ]] || fail "the uninstall by hand exited $status"
  [[ ! -e "$install_dir/bin" ]] || fail "the uninstall by hand left $(ls -A "$install_dir/bin")"
  [[ ! -e "$state_dir" ]] || fail "the player answered No, and the uninstall kept $state_dir: $(ls -A "$state_dir")"
  echo "ok: uninstalling by hand, the player has the settings and logs removed"
else
  echo "skipped: uninstalling by hand (no DISPLAY)"
fi
