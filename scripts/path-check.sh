#!/usr/bin/env bash
# A std::filesystem::path made from narrow text (a std::string, a string view, a char pointer or
# array) reads that text in the ANSI code page on Windows, so a project or a folder whose name is
# not ASCII is silently misnamed there. The programs' own sources make paths from text only through
# platform::pathFromUtf8; string literals are fine. The compiler accepts the conversion, implicit
# ones included (a std::string handed to a function that takes a path), so clang-query looks for
# it in every source of bridges/, libs/ and tools/ that the compile database of the given build
# lists (default build/release). Run by scripts/test.sh after the release build is configured.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
query=scripts/checks/narrow-path.query
# Where narrow text is UTF-8 by definition: pathFromUtf8 itself, the POSIX half of the platform
# layer, and the demo driver, which is built on Linux only.
allowed='^(bridges/platform/text\.cpp|bridges/platform/posix/.*|tools/bridge-demo/.*)$'

mapfile -t sources < <(sed -nE 's|^ *"file": "'"$PWD"'/((bridges\|libs\|tools)/[^"]*)",?$|\1|p' \
                           "$build/compile_commands.json" | grep -vE "$allowed" | sort -u)
((${#sources[@]})) || { echo "path-check: no sources in $build/compile_commands.json" >&2; exit 2; }
output=$(printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 6 clang-query -p "$build" -f "$query" 2>&1)
# A source that does not parse would hide what it holds.
if grep -q 'error:' <<<"$output"; then
    echo "path-check: clang-query could not read every source:"
    grep -A2 'error:' <<<"$output"
    exit 1
fi
found=$(grep -A1 'binds here' <<<"$output" | grep -v '^--$' || true)
if [ -n "$found" ]; then
    echo "path-check: a path made from narrow text (use platform::pathFromUtf8):"
    echo "$found"
    exit 1
fi
echo "path-check: ${#sources[@]} sources make paths from UTF-8 text only"
