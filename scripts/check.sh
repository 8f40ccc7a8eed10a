#!/usr/bin/env bash
# Source checks that the compiler cannot make; run by scripts/test.sh. Prints each finding and
# exits non-zero when there is one.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0

# Paths meet JSON, the console and command lines as UTF-8 on every platform. path::string() and a
# path made from a std::string use the narrow code page on Windows, so the deliverables use
# platform::utf8FromPath and platform::pathFromUtf8 instead.
hits=$(grep -rnE '\.string\(\)|path\(std::string|\bpath\{std::string' bridges libs --include='*.cpp' --include='*.h' 2>/dev/null)
if [ -n "$hits" ]; then
    echo "check: path text that is not UTF-8 on Windows (use platform::utf8FromPath / pathFromUtf8):"
    echo "$hits"
    status=1
fi

# The environment is read only through the platform layer.
hits=$(grep -rnE '\bgetenv\b|_wgetenv|GetEnvironmentVariable' bridges libs --include='*.cpp' --include='*.h' 2>/dev/null |
       grep -v '^bridges/platform/')
if [ -n "$hits" ]; then
    echo "check: environment read outside the platform layer:"
    echo "$hits"
    status=1
fi

# A module's detail/ headers are its own: only the module and its tests (fuzz targets among them)
# include them.
while IFS= read -r line; do
    file=${line%%:*}
    header=$(sed -E 's/.*#include "([^"]*)".*/\1/' <<<"${line#*:}")
    module=${header%%/detail/*}
    case "$file" in
        */"$module"/*|tests/"$module"/*|tests/fuzz/*) ;;
        *) echo "check: $file includes $header, a detail header of another module"; status=1 ;;
    esac
done < <(grep -rnE '#include "[^"]*/detail/' bridges libs tools tests bench --include='*.cpp' --include='*.h' 2>/dev/null |
         sed -E 's/^([^:]*):[0-9]+:/\1:/')

# Libraries under libs/ know nothing of the bridge.
hits=$(grep -rnE '#include "(platform|point_core|package|applink|driver|storage|sources|e57out)/' libs \
       --include='*.cpp' --include='*.h' 2>/dev/null)
if [ -n "$hits" ]; then
    echo "check: a library under libs/ includes a bridge header:"
    echo "$hits"
    status=1
fi

# Every include of a library or of the add-on names its owner: <e57/e57.h>, "laz/detail/items.h",
# "archicad23/detail/commands.h".
hits=$(grep -rnE '#include ["<](e57|laz|archicad23)\.h[">]|#include ["<](detail|items|host)/' libs bridges tools tests bench \
       --include='*.cpp' --include='*.h' 2>/dev/null | grep -v '^tools/gdl-render/')
if [ -n "$hits" ]; then
    echo "check: a library header included without its library's name:"
    echo "$hits"
    status=1
fi

# The JSON library's detail namespace changes between its releases; only its public interface is used.
hits=$(grep -rn 'nlohmann::detail' bridges libs tools tests bench --include='*.cpp' --include='*.h' 2>/dev/null)
if [ -n "$hits" ]; then
    echo "check: the JSON library's internals used (use its public interface):"
    echo "$hits"
    status=1
fi

# A tool that stands in for a peer shares no code with what it checks: the Selvox simulator
# includes nothing of the bridge's driver or connection, the Archicad simulator nothing of the
# add-on but the host interface it implements.
hits=$( (grep -rnE '#include "(driver|applink)/' tools/selvox-sim;
         grep -rnE '#include "[^"]+/' tools/archicad-sim | grep -vE '#include "(archicad23/host|platform)/') 2>/dev/null)
if [ -n "$hits" ]; then
    echo "check: a simulator includes code of the program it stands in for:"
    echo "$hits"
    status=1
fi

[ "$status" -eq 0 ] && echo "check: source checks passed"
exit "$status"
