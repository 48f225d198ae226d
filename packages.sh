# shellcheck shell=bash
# packages.sh: sourced by run.sh and bench.sh. install_missing PACKAGE...
# installs with apt-get (through sudo when not root) the Debian packages that
# are not installed; when apt-get is missing or fails it says so through the
# caller's say and goes on with what is installed, so that a build the
# packages were only needed for fails with its own message.
install_missing() {
  local missing=() p SUDO=""
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]})) && command -v apt-get >/dev/null || return 0
  say "installing ${missing[*]}"
  [ "$(id -u)" = 0 ] || SUDO=sudo
  { $SUDO apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >/dev/null ||
    say "apt-get failed; trying with what is installed"
}
