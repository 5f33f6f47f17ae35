#!/usr/bin/env bash
# The Windows installer under Wine (run by scripts/test-windows, inside its
# Wine prefix): it asks for no administrator rights, installs silently into
# the user's Programs folder, the installed dorazo-patch.exe runs, and the
# silent uninstall takes away the files and the registry entries.
#   bash tests/windows/installer.bash INSTALLER_EXE
set -euo pipefail
installer="$(realpath "$1")"
fail() { echo "FAIL: $*" >&2; exit 1; }
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Dorazo Patcher'

# The manifest makensis embeds for a per-user install: Windows starts it without a UAC prompt.
grep -aq 'requestedExecutionLevel level="asInvoker"' "$installer" || fail "the installer asks for elevation"

wine "$installer" /S || fail "the silent install exited $?"
local_app_data="$(wine cmd /c echo %LOCALAPPDATA% | tr -d '\r')"
install_dir="$(winepath -u "$local_app_data\\Programs\\Dorazo Patcher")"
[[ -f "$install_dir/bin/dorazo-patch.exe" && -f "$install_dir/bin/dorazo-publish.exe" ]] ||
  fail "nothing installed in $install_dir"
version="$(wine "$install_dir/bin/dorazo-patch.exe" --version | tr -d '\r')"
[[ "$version" == "dorazo-patch "* ]] || fail "the installed dorazo-patch.exe --version: $version"
wine reg query "$uninstall_key" /v QuietUninstallString >/dev/null 2>&1 || fail "no uninstall entry under HKCU"
echo "ok: a silent per-user install ($version)"

# The uninstaller copies itself away and returns at once: wait for every Wine process to end.
wine "$install_dir/Uninstall.exe" /S || fail "the silent uninstall exited $?"
timeout 120 wineserver -w || fail "the uninstaller did not end within 120 s"
[[ ! -e "$install_dir" ]] || fail "the uninstall left $(ls -A "$install_dir")"
! wine reg query "$uninstall_key" >/dev/null 2>&1 || fail "the uninstall left its registry entry"
echo "ok: a silent uninstall"
