# Sourced by the build scripts: fetches one of Debian's source packages with a
# private apt set-up (no root needed, nothing of the system's apt configuration
# is changed). apt checks the archive's signatures and the files' hashes.
#
#   fetch_debian_source PACKAGE VERSION DEST   unpacks PACKAGE=VERSION (Debian's
#                                              patches applied) into DEST

fetch_debian_source() {
  local package=$1 version=$2 dest=$3 work main security
  work=$(mktemp -d)
  # The mirrors the system already uses, with their source indexes.
  main=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -v security | head -1)
  security=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep security | head -1)
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
  {
    echo "deb-src ${main:-http://deb.debian.org/debian} bookworm main"
    echo "deb-src ${security:-http://deb.debian.org/debian-security} bookworm-security main"
  } > "$work/sources.list"
  local apt=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User="$(id -un)")
  echo "fetching Debian's $package source ${version:+($version)}"
  apt-get "${apt[@]}" -qq update
  (cd "$work" && apt-get "${apt[@]}" -qq source --download-only "$package${version:+=$version}")
  rm -rf "$dest.new"
  mkdir -p "$(dirname "$dest")"
  dpkg-source --no-check -x "$work"/"${package}"_*.dsc "$dest.new" >/dev/null 2>&1
  rm -rf "$dest"
  mv "$dest.new" "$dest"
  rm -rf "$work"
}
