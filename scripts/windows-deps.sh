#!/usr/bin/env bash
# Builds the libraries the Windows build needs (SQLite, zstd, expat, libpng, zlib) from Debian's
# own source packages, with Debian's patches, as static mingw-w64 libraries in a prefix inside the
# build tree: build/win64-deps/prefix (SELVOX_WINDOWS_DEPS overrides the folder). The win64
# preset's toolchain file finds them there.
#
# The machine's apt configuration is left as it is: the script derives deb-src entries from the
# Debian archives the machine already uses and keeps the source lists in a private folder. For each
# library it takes the version of the installed Linux package when the archive still offers it,
# otherwise the newest one it offers. apt checks what it downloads against the archive's signed
# index; the files are checked against the .dsc checksums once more before dpkg-source unpacks them.
#
# Built once: a stamp file names the versions, and a later run with the stamp in place does
# nothing (no network). Each library has a stamp of its own too, so a run that stopped half-way
# goes on where it stopped. Delete the folder to build again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

root="$(realpath -m "${SELVOX_WINDOWS_DEPS:-build/win64-deps}")"
prefix="$root/prefix"
stamp="$root/versions.txt"
if [ -f "$stamp" ]; then
    echo "Windows libraries from Debian sources (built before):" $(cat "$stamp")
    exit 0
fi

# dpkg-source unpacks, tclsh and the native compiler make SQLite's amalgamation.
install_missing_packages --no-install-recommends dpkg-dev tcl gcc mingw-w64 cmake ninja-build

# Source package and the Linux development package whose version it should match.
libraries=(zlib:zlib1g-dev libpng1.6:libpng-dev expat:libexpat1-dev libzstd:libzstd-dev
           sqlite3:libsqlite3-dev)

apt_root="$root/apt"
work="$root/work"
stamps="$root/stamps"
rm -rf "$apt_root" "$work"
mkdir -p "$apt_root" "$work" "$prefix" "$stamps"

# One private configuration per Debian archive line, so that a version the index of one archive
# names but its pool no longer holds (a mirror between two updates) can come from another.
configs=()
apt_in() { # apt-get or apt-cache, configuration folder, arguments
    local command=$1 config=$2
    shift 2
    "$command" -o Dir::Etc::SourceList="$config/sources.list" -o Dir::Etc::SourceParts="$config/parts" \
            -o Dir::State::Lists="$config/lists" -o Dir::Cache="$config/cache" "$@"
}
prepare_archives() {
    local n=0 line config
    while read -r line; do
        config="$apt_root/$n"
        mkdir -p "$config/parts" "$config/lists/partial" "$config/cache/archives/partial"
        echo "deb-src $line" >"$config/sources.list"
        apt_in apt-get "$config" update -qq
        configs+=("$config")
        n=$((n + 1))
    done < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
                 'Created-By: Packages' 'Origin: Debian' | sort -u)
    ((n)) || { echo "No Debian archive in this machine's apt sources" >&2; exit 1; }
}

# Downloads source package $1 into the current folder, preferring version $2.
fetch_source() {
    local package=$1 preferred=$2 versions version config
    versions=$(for config in "${configs[@]}"; do
                   apt_in apt-cache "$config" showsrc "$package" 2>/dev/null | awk '/^Version:/ { print $2 }'
               done | sort -V -r -u)
    for version in $preferred $versions; do
        for config in "${configs[@]}"; do
            if apt_in apt-get "$config" source -qq --download-only "$package=$version" >/dev/null 2>&1; then
                echo "$package $version"
                return 0
            fi
            rm -f ./*.dsc ./*.tar.* ./*.diff.gz
        done
    done
    echo "No version of the source package $package could be downloaded" >&2
    return 1
}

# Checks every file a .dsc lists against its SHA-256, then unpacks with Debian's patches applied.
unpack_source() {
    local dsc=$1 target=$2
    awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $1 "  " $3 }' \
        "$dsc" | (cd "$(dirname "$dsc")" && sha256sum --quiet -c -)
    dpkg-source -x "$dsc" "$target" >/dev/null 2>&1 || { echo "dpkg-source could not unpack $dsc" >&2; exit 1; }
}

# Runs a command with its output in a log, shown only when the command fails.
quietly() {
    "$@" >"$work/last.log" 2>&1 || { tail -n 40 "$work/last.log" >&2; echo "Failed: $*" >&2; exit 1; }
}

toolchain="$PWD/cmake/mingw-w64.cmake"
cmake_configure() {
    local source=$1 build=$2
    shift 2
    quietly cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DSELVOX_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
}
cmake_build() {
    cmake_configure "$@"
    quietly cmake --build "$2" -j "$(nproc)"
    quietly cmake --install "$2"
}

build_zlib() {
    # Only the static library: Debian's sources leave out the DLL's resource script.
    local build="$work/zlib-build"
    cmake_configure "$1" "$build"
    quietly cmake --build "$build" --target zlibstatic -j "$(nproc)"
    mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
    cp "$1/zlib.h" "$build/zconf.h" "$prefix/include/"
    cp "$build/libzlibstatic.a" "$prefix/lib/libz.a"
    cp "$build/zlib.pc" "$prefix/lib/pkgconfig/"
}
build_libpng1.6() {
    cmake_build "$1" "$work/libpng-build" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
                -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON
}
build_expat() {
    local build="$work/expat-build"
    cmake_configure "$1/expat" "$build" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
                    -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF
    # Debian builds expat with its autotools, which define XML_DTD as 1, and one of its security
    # patches tests "XML_DTD == 1"; expat's CMake files define it empty.
    sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$build/expat_config.h"
    quietly cmake --build "$build" -j "$(nproc)"
    quietly cmake --install "$build"
}
build_libzstd() {
    cmake_build "$1/build/cmake" "$work/zstd-build" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
                -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF
}
build_sqlite3() {
    # The amalgamation (one sqlite3.c) is generated by SQLite's own build on this machine, then
    # compiled for Windows.
    local build="$work/sqlite-build"
    mkdir -p "$build"
    (cd "$build" && quietly "$1/configure" --disable-tcl && quietly make sqlite3.c)
    quietly x86_64-w64-mingw32-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
        -c "$build/sqlite3.c" -o "$build/sqlite3.o"
    quietly x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" "$build/sqlite3.o"
    mkdir -p "$prefix/include"
    cp "$build/sqlite3.h" "$1/src/sqlite3ext.h" "$prefix/include/"
}

start=$SECONDS
mkdir -p "$prefix/lib"
versions=()
for entry in "${libraries[@]}"; do
    package=${entry%%:*}
    if [ -f "$stamps/$package" ]; then
        versions+=("$(cat "$stamps/$package")")
        continue
    fi
    ((${#configs[@]})) || prepare_archives
    installed=$(dpkg-query -W -f='${source:Version}' "${entry#*:}" 2>/dev/null || true)
    mkdir -p "$work/$package"
    version=$(cd "$work/$package" && fetch_source "$package" "$installed")
    echo "Building $version for Windows"
    dsc=$(ls "$work/$package"/*.dsc)
    unpack_source "$dsc" "$work/$package/source"
    "build_$package" "$work/$package/source"
    echo "${version// /=}" >"$stamps/$package"
    versions+=("${version// /=}")
done
rm -rf "$work" "$apt_root"
printf '%s\n' "${versions[@]}" >"$stamp"
echo "Windows libraries from Debian sources built in $((SECONDS - start)) s:" "${versions[@]}"
