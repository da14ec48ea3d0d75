# Sourced by the scripts that build from Debian's source packages
# (scripts/build-deps, scripts/openssl4-check): fetches a source package at
# an exact version, hashes checked by apt, through an apt configuration of
# its own (source list, lists and cache folders under the deps cache), so
# the machine's own lists neither add nor change a version. A version that
# cannot be fetched stops the caller and names it; nothing else is taken
# instead.
#
# The caller sets `cache` (the deps cache folder) and `debian_suites` (the
# suites its pins name) and defines fail(); debian_fetch_source then sets
# `debian_tree` to the unpacked tree.

# Where the suites come from; the archive's own signing keys check them.
mirror=${VEXLOR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${VEXLOR_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

debian_apt_options() {
  local aptdir=$cache/apt
  apt_opts=(
    -o "Dir::Etc::SourceList=$aptdir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache"
    -o Dir::Etc::Preferences=/nonexistent -o Dir::Etc::PreferencesParts=/nonexistent
    -o APT::Get::List-Cleanup=false
  )
  # Run as root, apt hands downloads to its _apt user, who cannot write
  # into a folder of root's home.
  [ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
}

# The archive's index is fetched only when a pinned source is not unpacked
# yet, and then once per run: only the suites of `debian_suites` are listed.
debian_apt_updated=false
debian_apt_update() {
  $debian_apt_updated && return 0
  [ -r "$keyring" ] || fail "no $keyring (scripts/install-deps static installs debian-archive-keyring)"
  local aptdir=$cache/apt suite uri
  mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  : > "$aptdir/sources.list"
  for suite in $(printf '%s\n' "${debian_suites[@]}" | sort -u); do
    uri=$mirror
    [[ $suite != *-security ]] || uri=$security_mirror
    echo "deb-src [signed-by=$keyring] $uri $suite main" >> "$aptdir/sources.list"
  done
  debian_apt_options
  apt-get "${apt_opts[@]}" update -qq >&2 || fail "apt-get update failed for $aptdir/sources.list"
  debian_apt_updated=true
}

# Each source package is unpacked with Debian's patches applied once, into
# a folder of the cache that every caller, target and key shares. A version
# already unpacked is not fetched again.
debian_fetch_source() { # package version
  local p=$1 v=$2 dir=$cache/src/${1}_$2
  if [ ! -e "$dir/.complete" ]; then
    debian_apt_update
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! (cd "$dir" && apt-get "${apt_opts[@]}" source -qq --only-source "$p=$v" >&2); then
      rm -rf "$dir"
      fail "$p $v cannot be fetched from $mirror (or $security_mirror); it is pinned in scripts/$(basename "$0")"
    fi
    touch "$dir/.complete"
  fi
  debian_tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$p-*")
  [ -d "$debian_tree" ] || fail "no unpacked tree in $dir"
}
