#!/usr/bin/env bash
# check_layout.sh OBJDUMP MODULE RUNTIME: the PE layout a host relies on, read
# from `objdump -p`: the module is a PE32 DLL without a time stamp, exports one
# entry point, VorMain at ordinal 1, under the DLL name imgdefl.ovn, and imports
# the runtime's services from vordfltn.dll by ordinal only (1, 2, 3, 4, 23),
# everything else from system DLLs. The runtime stand-in itself needs nothing
# beyond system DLLs (no libgcc, libstdc++ or winpthread DLL).
set -uo pipefail
objdump=$1 module=$2 runtime=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

dump() { TZ=UTC LC_ALL=C "$objdump" -p "$1"; }
module_dump=$(dump "$module") || { echo "FAIL: objdump cannot read $module"; exit 1; }
runtime_dump=$(dump "$runtime") || { echo "FAIL: objdump cannot read $runtime"; exit 1; }

# DLLs a Windows installation provides; anything else would have to ship along.
system_dll='^(KERNEL32|msvcrt|ntdll|USER32|ADVAPI32|api-ms-win-[a-z0-9-]+)\.dll$'

# The members of one DLL's import block: "ordinal name" lines, 0 for by-name.
# A by-ordinal member's thunk has the top bit set (80000017 for ordinal 23) and
# objdump prints the ordinal in the Hint/Ord column.
imports_of() {  # DUMP DLL
  awk -v dll="$2" '
    /^\tDLL Name: / { inside = ($3 == dll); next }
    inside && /^\tvma:/ { next }
    inside && NF == 0 { inside = 0 }
    inside && NF >= 3 { print (($1 ~ /^8000/) ? $2 : 0), $3 }' <<<"$1"
}

# --- the module ---------------------------------------------------------------
grep -q $'^Magic\t\t\t010b\t(PE32)' <<<"$module_dump" || fail "the module is not PE32"
grep -q $'^Time/Date\t\tThu Jan  1 00:00:00 1970' <<<"$module_dump" || fail "the module carries a time stamp"

grep -q $'^Name \t\t\t\t[0-9a-f]* imgdefl.ovn$' <<<"$module_dump" || fail "the export directory does not name imgdefl.ovn"
grep -q $'^Ordinal Base \t\t\t1$' <<<"$module_dump" || fail "ordinal base is not 1"
exported=$(awk '/^Export Address Table -- /{on=1; next} on && NF==0 {exit} on' <<<"$module_dump")
[ "$(wc -l <<<"$exported")" = 1 ] && grep -q '+base\[   1\]' <<<"$exported" ||
  fail "the export address table is not one entry at ordinal 1: $exported"
names=$(awk '/^\[Ordinal\/Name Pointer\] Table/{on=1; next} on && NF==0 {exit} on {print $NF}' <<<"$module_dump")
[ "$names" = VorMain ] || fail "exported names are [$names], not VorMain"

dlls=$(awk '/^\tDLL Name: /{print $3}' <<<"$module_dump")
grep -qx vordfltn.dll <<<"$dlls" || fail "the module does not import vordfltn.dll"
for dll in $dlls; do
  [ "$dll" = vordfltn.dll ] || [[ "$dll" =~ $system_dll ]] || fail "the module needs $dll"
done
runtime_imports=$(imports_of "$module_dump" vordfltn.dll)
if grep -q '^0 ' <<<"$runtime_imports"; then fail "imports from vordfltn.dll by name: $runtime_imports"; fi
ordinals=$(cut -d' ' -f1 <<<"$runtime_imports" | sort -n | tr '\n' ' ')
[ "$ordinals" = "1 2 3 4 23 " ] || fail "ordinals imported from vordfltn.dll are [$ordinals], not [1 2 3 4 23]"

# --- the runtime stand-in -----------------------------------------------------
for dll in $(awk '/^\tDLL Name: /{print $3}' <<<"$runtime_dump"); do
  [[ "$dll" =~ $system_dll ]] || fail "vordfltn.dll needs $dll"
done
runtime_exports=$(awk '/^Export Address Table -- /{on=1; next} on && NF==0 {exit} on' <<<"$runtime_dump" |
                  sed -n 's/.*+base\[ *\([0-9]*\)\].*/\1/p')
for ordinal in 1 2 3 4 23; do
  grep -qx "$ordinal" <<<"$runtime_exports" || fail "vordfltn.dll exports nothing at ordinal $ordinal"
done

if ((failures)); then exit 1; fi
echo "ok: one export VorMain @1 as imgdefl.ovn; vordfltn.dll imported by ordinals $ordinals"
