#!/usr/bin/env bash
# Checks the Archicad 23 adapter against Graphisoft's API Development Kit, as far as a Linux
# machine can: the module Archicad loads is built only with MSVC on Windows, so here clang reads
# the code as MSVC v141 would.
#
#   scripts/archicad-kit-check.sh [KIT_FOLDER]
#
# KIT_FOLDER holds the kit's Support folder and exports.txt (every symbol its Windows libraries
# define); by default ../shared/archicad-api-kit-22 beside the repository. Without a kit the check
# is skipped, unless SELVOX_REQUIRE_ARCHICAD_KIT=1 (CI), which makes a missing kit a failure.
#
# - bridges/archicad23_adapter/acapi/*.cpp compile against the kit with warnings as errors;
# - every name those objects need from outside must be one the kit exports (see missingNames);
# - the portable bridges/archicad23_adapter/*.cpp compile as C++17 for MSVC, without the kit;
# - every Archicad constant of adapter.h is checked against the kit in acapi/kit_values.cpp;
# - every entry of the host table is filled by the adapter.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$SECONDS

skip() {
    if [ "${SELVOX_REQUIRE_ARCHICAD_KIT:-0}" = 1 ]; then
        echo "Archicad kit check: $1, and SELVOX_REQUIRE_ARCHICAD_KIT=1 requires the check" >&2
        exit 1
    fi
    echo "Archicad kit check skipped: $1 (give the kit's folder as the argument)"
    exit 0
}

kit=${1:-$root/../shared/archicad-api-kit-22}
if [ -d "$kit/Support/Inc" ]; then
    support=$kit/Support
elif [ -d "$kit/Inc" ] && [ "$(basename "$kit")" = Support ]; then
    support=$kit
    kit=$(dirname "$kit")
else
    skip "no Archicad API Development Kit at $kit"
fi
kit=$(cd "$kit" && pwd)
exports=$kit/exports.txt
[ -f "$exports" ] || skip "the kit at $kit has no exports.txt"
support=$(cd "$support" && pwd)
exports=$(cd "$(dirname "$exports")" && pwd)/exports.txt

# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing_packages clang llvm g++-mingw-w64-x86-64-win32 mingw-w64-x86-64-dev

nm=$(command -v llvm-nm-14 || command -v llvm-nm)
undname=$(command -v llvm-undname-14 || command -v llvm-undname)
# The standard headers the check compiles with; win32 rather than posix threads, because the
# posix variant's <memory> pulls in a pthread.h that does not build for an MSVC target.
gxx=
for dir in /usr/lib/gcc/x86_64-w64-mingw32/*-win32/include/c++; do
    [ -d "$dir" ] && gxx=$dir
done
[ -n "$gxx" ] || { echo "Archicad kit check: no win32 C++ headers of mingw-w64" >&2; exit 1; }

adapter=bridges/archicad23_adapter
# As MSVC v141 (Visual Studio 2017) reads C++17. -fgnuc-version keeps mingw's headers from
# defining __attribute__ away, which clang's own intrinsic headers need.
msvc_flags=(--target=x86_64-pc-windows-msvc -fms-compatibility -fms-compatibility-version=19.16
            -fms-extensions -fdelayed-template-parsing -fgnuc-version=4.2.1 -std=c++17
            -nostdlibinc -isystem "$gxx" -isystem "$gxx/x86_64-w64-mingw32" -isystem "$gxx/backward"
            -isystem /usr/x86_64-w64-mingw32/include -D__STRICT_ANSI__
            -Wall -Wextra -Werror -I "$root/bridges")
# What an add-on is built with, and the kit's folders as system headers so that warnings in the
# kit do not stop the check. The aliases answer the Windows spellings (CommCtrl.h ...) that the
# kit's headers include on a case-sensitive file system.
kit_flags=(-isystem "$root/$adapter/acapi/kit-aliases" -DWINDOWS -DWIN32 -D_WIN64 -DUNICODE -D_UNICODE
           -DACExtension -isystem "$support/Inc")
for dir in "$support"/Modules/*/; do
    kit_flags+=(-isystem "${dir%/}")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The names an object needs that the kit does not export and that are not allowed otherwise, one
# a line. Allowed without the kit are:
# - our own: C++ names whose entity lies in namespace ac23adapter or in an Svx type (the portable
#   part, the other acapi files);
# - the C++ standard library: entities in namespace std or __gnu_cxx, operator new and delete,
#   type_info's vtable;
# - C names that do not look like the kit's: the C runtime (memcpy, _CxxThrowException ...) and
#   Windows (__imp_LoadLibraryExW ...). A C name is the kit's when it starts with ACAPI_, API, BM,
#   DG, GS, IO, RS, TW or BugRep_, the spellings of the kit's C functions.
# Every other name must be in exports.txt as the object spells it (__imp_ and the name, for what
# the kit's headers declare as imported from its DLLs; data can only be reached so). A C++ name is
# judged by its entity, found in llvm-undname's text after the calling convention (functions) or
# as the last word (data), so that a kit function with std:: types among its parameters is still
# checked; a name that cannot be demangled is always checked.
missingNames() { # names: the file of what the object needs, as llvm-nm -u lists it
    awk '{ print $NF }' "$1" | sort -u |
        awk 'NR == FNR { exported[$0] = 1; next } !($0 in exported) { sub(/^__imp_/, ""); print }' "$exports" - |
        awk -v undname="$undname" '
            /^\?/ { print | undname; next }
            /^(ACAPI_|API|BM|DG|GS|IO|RS|TW|BugRep_)/ { missing[$0] = 1 }
            END {
                close(undname)
                for (name in missing)
                    printf "%s\n\n", name
            }' 2>/dev/null |
        awk 'BEGIN { RS = ""; FS = "\n" }
            # a blank-line separated record of llvm-undname: the name, then its demangled text;
            # plain names (from the END above) come through as records of one line
            {
                name = $1
                if (NF < 2 || $1 !~ /^\?/) { print name; next }
                text = $2
                at = index(text, "__cdecl ")
                if (at > 0) {
                    entity = substr(text, at + 8)
                } else {
                    entity = text
                    sub(/.* /, "", entity)
                }
                if (entity ~ /^(ac23adapter|Svx[A-Za-z0-9_]*)::/) next
                if (entity ~ /^(std|__gnu_cxx)::/ || entity ~ /^operator (new|delete)/) next
                if (text == "const type_info::`vftable'\''") next
                print name
            }'
}

# One file: an acapi file compiles against the kit into an object whose needs are then checked;
# a portable file compiles without the kit. The findings go to the file's log.
checkFile() { # kind file
    local kind=$1 file=$2 log object
    log=$work/$(basename "$file" .cpp).$kind.log
    object=$work/$(basename "$file" .cpp).obj
    if [ "$kind" = kit ]; then
        if ! clang++ "${msvc_flags[@]}" "${kit_flags[@]}" -c -O0 -o "$object" "$file" >"$log" 2>&1; then
            echo "$file: does not compile against the kit" >>"$log"
            return 1
        fi
        if ! "$nm" -u "$object" >"$object.needs" 2>>"$log"; then
            echo "$file: llvm-nm cannot read its object" >>"$log"
            return 1
        fi
        local missing
        missing=$(missingNames "$object.needs")
        if [ -n "$missing" ]; then
            echo "$file: needs names that the kit does not export:" >>"$log"
            sed 's/^/    /' <<<"$missing" >>"$log"
            return 1
        fi
    else
        if ! clang++ "${msvc_flags[@]}" -fsyntax-only "$file" >"$log" 2>&1; then
            echo "$file: does not compile as MSVC would" >>"$log"
            return 1
        fi
    fi
}
export -f checkFile missingNames
export work exports nm undname
# Arrays do not cross into xargs' shells; they travel as NUL-separated files.
printf '%s\0' "${msvc_flags[@]}" >"$work/msvc.flags"
printf '%s\0' "${kit_flags[@]}" >"$work/kit.flags"

status=0

# Every Archicad constant of adapter.h has its static_assert against the kit.
constants=$(sed -n '/^namespace archicad {/,/^} \/\/ namespace archicad/p' "$adapter/adapter.h" |
            sed -nE 's/^constexpr [^=]* (k[A-Za-z0-9]+) =.*/\1/p')
[ -n "$constants" ] || { echo "Archicad kit check: no constants found in $adapter/adapter.h"; status=1; }
for constant in $constants; do
    if ! grep -qE "static_assert\($constant\b" "$adapter/acapi/kit_values.cpp"; then
        echo "$adapter/acapi/kit_values.cpp: no static_assert for archicad::$constant"
        status=1
    fi
done

# Every entry of the host table is one the adapter fills: an entry left empty would reach the
# add-on as missing, and a command that needs it would quietly do less.
entries=$(sed -n '/^typedef struct SvxHostTable {/,/^} SvxHostTable;/p' bridges/archicad23/host/host_api.h |
          sed -nE 's/.*\(\*([A-Za-z0-9_]+)\)\(.*/\1/p')
[ -n "$entries" ] || { echo "Archicad kit check: no host table entries found in host_api.h"; status=1; }
for entry in $entries; do
    if ! grep -qE "table\.$entry = " "$adapter"/acapi/*.cpp; then
        echo "$adapter/acapi: the host table entry $entry is never filled"
        status=1
    fi
done

{
    for file in "$adapter"/acapi/*.cpp; do printf 'kit %s\0' "$file"; done
    for file in "$adapter"/*.cpp; do [ -e "$file" ] && printf 'portable %s\0' "$file"; done
} | xargs -0 -P 2 -I {} bash -c '
    mapfile -d "" -t msvc_flags <"$work/msvc.flags"
    mapfile -d "" -t kit_flags <"$work/kit.flags"
    read -r kind file <<<"$1"
    checkFile "$kind" "$file"' _ {} || status=1

for log in "$work"/*.log; do
    [ -s "$log" ] && cat "$log"
done
if [ "$status" = 0 ]; then
    echo "Archicad kit check passed: $(find "$work" -name '*.kit.log' | wc -l) files against the kit at $kit," \
         "$(find "$work" -name '*.portable.log' | wc -l) portable files as MSVC reads them ($((SECONDS - start)) s)"
else
    echo "Archicad kit check failed ($((SECONDS - start)) s)"
fi
exit "$status"
