#!/usr/bin/env bash
# Fails unless MODULE is a PE32 i386 DLL that exports exactly the host's four
# discovery functions, by name, and imports only Windows system DLLs and the
# host library: no mingw runtime DLL.
set -euo pipefail
objdump=$1
module=$2

[ "$(basename "$module")" = VELMARK.FLT ] || { echo "module is named $(basename "$module")"; exit 1; }
dump=$("$objdump" -p "$module")
grep -q 'file format pei-i386' <<<"$dump" || { echo "$module is not for i386"; exit 1; }
grep -qE '^Magic\s+010b\s+\(PE32\)' <<<"$dump" || { echo "$module is not PE32"; exit 1; }
sed -n '/^Characteristics/,/^$/p' <<<"$dump" | grep -qx $'\tDLL' || { echo "$module is not a DLL"; exit 1; }

exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
expected=$(printf '%s\n' LibClassDesc LibDescription LibNumberClasses LibVersion)
if [ "$exports" != "$expected" ]; then
    echo "exports differ:"; diff <(echo "$expected") <(echo "$exports") || true; exit 1
fi

allowed='^(kernel32|user32|gdi32|comctl32|comdlg32|msvcrt|advapi32|vmhost)\.dll$'
status=0
while read -r dll; do
    if ! grep -qiE "$allowed" <<<"$dll"; then
        echo "unexpected import: $dll"; status=1
    fi
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$dump")
[ $status = 0 ] && echo "VELMARK.FLT: 4 exports, imports: $(sed -n 's/^\s*DLL Name: //p' <<<"$dump" | tr '\n' ' ')"
exit $status
