#!/usr/bin/env bash
# The Windows installer under Wine (run by scripts/test-windows, inside its
# Wine prefix, with DISPLAY on its private X server): it asks for no
# administrator rights, installs silently into the user's Programs folder with
# a Start-menu shortcut to the window and an entry among the installed
# programs; the installed window starts from that shortcut and shows every
# control, the installed dorazo-patch.exe runs; the silent uninstall takes away
# the files, the shortcut and the registry entries.
#   bash tests/windows/installer.bash INSTALLER_EXE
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

# The manifest makensis embeds for a per-user install: Windows starts it without a UAC prompt.
grep -aq 'requestedExecutionLevel level="asInvoker"' "$installer" || fail "the installer asks for elevation"

wine "$installer" /S || fail "the silent install exited $?"
# cmd's echo keeps the quotes that keep the spaces of the name together.
windows_folder() { winepath -u "$(wine cmd /c echo "$1" | tr -d '\r"')"; }
install_dir="$(windows_folder '%LOCALAPPDATA%\Programs\Dorazo Patcher')"
shortcut="$(windows_folder '%APPDATA%\Microsoft\Windows\Start Menu\Programs')/Dorazo Patcher.lnk"
for program in dorazo-patcher dorazo-patch dorazo-publish; do
  [[ -f "$install_dir/bin/$program.exe" ]] || fail "no $program.exe installed in $install_dir"
done
version="$(wine "$install_dir/bin/dorazo-patch.exe" --version | tr -d '\r')"
[[ "$version" == "dorazo-patch "* ]] || fail "the installed dorazo-patch.exe --version: $version"
wine reg query "$uninstall_key" /v QuietUninstallString >/dev/null 2>&1 || fail "no uninstall entry under HKCU"
wine reg query "$uninstall_key" /v DisplayIcon >/dev/null 2>&1 || fail "the uninstall entry has no icon"
[[ -f "$shortcut" ]] || fail "no Start-menu shortcut at $shortcut"
echo "ok: a silent per-user install with a Start-menu shortcut ($version)"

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
  "$close_window_script" "$window"
  timeout 30 wineserver -w || fail "the installed window still ran 30 s after it was closed"
  grep -q ' - INFO - GUI application has been closed\.' "$(windows_folder '%APPDATA%')/DodedeVoriziv/patcher.log" ||
    fail "the installed window did not close as it should"
  echo "ok: the installed window starts from its shortcut and shows every control"
else
  echo "skipped: the installed window (no DISPLAY: scripts/test-windows gives one)"
fi

# The uninstaller copies itself away and returns at once: wait for every Wine process to end.
wine "$install_dir/Uninstall.exe" /S || fail "the silent uninstall exited $?"
timeout 120 wineserver -w || fail "the uninstaller did not end within 120 s"
[[ ! -e "$install_dir" ]] || fail "the uninstall left $(ls -A "$install_dir")"
[[ ! -e "$shortcut" ]] || fail "the uninstall left the Start-menu shortcut"
! wine reg query "$uninstall_key" >/dev/null 2>&1 || fail "the uninstall left its registry entry"
echo "ok: a silent uninstall"
