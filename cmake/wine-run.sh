#!/bin/sh
# wine-run.sh PROGRAM [ARGS...]: runs a Windows program under Wine for ctest.
# Each build folder gets its own prefix (WINEPREFIX, under the folder ctest runs
# the test in unless already set), so parallel builds never share a wineserver;
# no display and no debug channels are needed. The prefix is made on first use;
# the win32 tests create it once beforehand in a fixture, because the first
# start takes several seconds.
set -eu
: "${WINEPREFIX:=$PWD/wineprefix}"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
