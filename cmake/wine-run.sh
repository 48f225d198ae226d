#!/bin/sh
# wine-run.sh PROGRAM [ARGS...]: runs a Windows program under Wine for ctest.
# Each build folder gets its own prefix (WINEPREFIX, under the folder ctest runs
# the test in unless already set), so parallel builds never share a wineserver;
# a 32-bit prefix (the module and its hosts are 32-bit, and it is the only kind
# that Debian's wine32 alone can make); no display and no debug channels. The
# prefix is made on first use; the win32 tests create it once beforehand in a
# fixture, because the first start takes several seconds. Stubbing out mscoree
# and mshtml keeps that first start from offering to install Mono and Gecko,
# and without winemenubuilder it writes nothing outside the prefix.
set -eu
: "${WINEPREFIX:=$PWD/wineprefix}"
export WINEPREFIX
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
