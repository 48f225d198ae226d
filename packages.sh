# shellcheck shell=bash
# packages.sh: sourced by test.sh, run.sh and bench.sh, the one way they
# install Debian packages. install_missing [--or-fail] PACKAGE... installs with
# apt-get (through sudo when not root) the packages that are not installed; a
# package of another architecture (wine32:i386) adds that architecture first.
# It speaks through the caller's say. Without --or-fail (run.sh, bench.sh) a
# missing or failing apt-get is said and the caller goes on with what is
# installed, so that a build the packages were only needed for fails with its
# own message; with --or-fail (test.sh) it returns 1, and the caller stops.
install_missing() {
  local strict="" missing=() p arch SUDO=""
  if [ "${1:-}" = --or-fail ]; then
    strict=1
    shift
  fi
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if ! command -v apt-get >/dev/null; then
    [ -n "$strict" ] || return 0
    say "cannot install ${missing[*]}: no apt-get"
    return 1
  fi
  say "installing ${missing[*]}"
  [ "$(id -u)" = 0 ] || SUDO=sudo
  for p in "${missing[@]}"; do
    [[ "$p" == *:* ]] || continue
    arch=${p##*:}
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      $SUDO dpkg --add-architecture "$arch" || { [ -z "$strict" ] || { say "cannot add the $arch architecture"; return 1; }; }
    fi
  done
  if ! { $SUDO apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >/dev/null; then
    if [ -n "$strict" ]; then
      say "apt-get failed to install ${missing[*]}"
      return 1
    fi
    say "apt-get failed; trying with what is installed"
  fi
  return 0
}
