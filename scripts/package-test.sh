#!/usr/bin/env bash
# The packages of a configured and built tree, made with CPack and checked
# file by file:
#
#   scripts/package-test.sh linux|windows BUILD_DIR WORK_DIR
#
# linux: the three .deb packages (dpkg-deb -c, their names, versions and
# dependencies) and the .tar.gz (tar -tzf); the programs of the unpacked .deb
# files find the libraries of the unpacked runtime package through their
# RUNPATH. windows: the .zip (unzip -l). Each archive must hold exactly the
# files listed here, no more and no fewer.
set -euo pipefail

platform=$1
build_dir=$(cd "$2" && pwd)
work=$3

fail() {
    echo "package-test ($platform): $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cpack --config "$build_dir/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }

version=1.0.0.6
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" | tr '[:upper:]' '[:lower:]')
doc=share/doc/VeltrosaSDK
docs=("$doc/README.md" "$doc/CHANGELOG.md" "$doc/guide.md" "$doc/build.md" "$doc/performance.md"
    "$doc/examples/README.md" "$doc/examples/CMakeLists.txt"
    "$doc/examples/basic-host/README.md" "$doc/examples/basic-host/basic_host.c"
    "$doc/examples/threaded-host/README.md" "$doc/examples/threaded-host/threaded_host.cpp")
cmake_package=(lib/cmake/VeltrosaSDK/VeltrosaSDKConfig.cmake lib/cmake/VeltrosaSDK/VeltrosaSDKConfigVersion.cmake
    lib/cmake/VeltrosaSDK/VeltrosaSDKTargets.cmake lib/cmake/VeltrosaSDK/VeltrosaSDKTargets-$build_type.cmake
    lib/pkgconfig/VeltrosaSDK.pc)
tools_cmake=(lib/cmake/VeltrosaSDK/VeltrosaSDKToolsTargets.cmake
    lib/cmake/VeltrosaSDK/VeltrosaSDKToolsTargets-$build_type.cmake)

# Compares the sorted file list in $1 (one path a line, no directories) with
# the arguments after it.
expect_files() {
    local listed=$1 name=$2
    shift 2
    printf '%s\n' "$@" | sort >"$work/$name.expected"
    sort "$listed" >"$work/$name.listed"
    diff -u "$work/$name.expected" "$work/$name.listed" >&2 || fail "$name holds other files than expected (- missing, + unexpected)"
}

# dpkg-deb -c: the paths of files and links, without "./", "/usr/" and link targets.
deb_files() {
    dpkg-deb -c "$1" | grep -v '^d' | sed 's/ -> .*$//' | awk '{print $NF}' | sed 's|^\./usr/||'
}

case "$platform" in
linux)
    runtime="$work/libveltrosasdk1_${version}_amd64.deb"
    dev="$work/libveltrosasdk-dev_${version}_amd64.deb"
    tools="$work/veltrosasdk-tools_${version}_amd64.deb"
    tarball="$work/VeltrosaSDK-$version-Linux-x86_64.tar.gz"
    for package in "$runtime" "$dev" "$tools" "$tarball"; do
        [ -f "$package" ] || { ls "$work" >&2; fail "$(basename "$package") was not made"; }
    done
    runtime_files=(lib/libVeltrosaSDK.so.$version lib/libVeltrosaSDK.so.1 lib/libIPCMessage.so.$version
        lib/libIPCMessage.so.1 "$doc/LICENSE")
    dev_files=(include/VeltrosaSDK.h lib/libVeltrosaSDK.so "${cmake_package[@]}" "${docs[@]}")
    tools_files=(bin/brevane-service bin/veltrosa-demo bin/veltrosa-doctor "${tools_cmake[@]}")

    deb_files "$runtime" >"$work/runtime.list"
    expect_files "$work/runtime.list" libveltrosasdk1 "${runtime_files[@]}"
    deb_files "$dev" >"$work/dev.list"
    expect_files "$work/dev.list" libveltrosasdk-dev "${dev_files[@]}"
    deb_files "$tools" >"$work/tools.list"
    expect_files "$work/tools.list" veltrosasdk-tools "${tools_files[@]}"

    # Names, versions and dependencies as apt sees them.
    [ "$(dpkg-deb -f "$runtime" Package Version | tr '\n' ' ')" = "Package: libveltrosasdk1 Version: $version " ] ||
        fail "the runtime package's name or version"
    dpkg-deb -f "$runtime" Depends | grep -q 'libstdc++6' || fail "libveltrosasdk1 does not depend on libstdc++6"
    for package in "$dev" "$tools"; do
        dpkg-deb -f "$package" Depends | grep -q "libveltrosasdk1 (= $version)" ||
            fail "$(basename "$package") does not depend on libveltrosasdk1 (= $version)"
    done

    # Unpacked side by side, as dpkg installs them: the programs load the
    # libraries of the runtime package through their relative RUNPATH.
    for package in "$runtime" "$dev" "$tools"; do
        dpkg-deb -x "$package" "$work/root"
    done
    loaded_from() { # the file that the loader takes for library $2 of binary $1
        local path
        path=$(ldd "$1" | sed -n "s|^[[:space:]]*$2 => \([^ ]*\) .*|\1|p")
        [ -n "$path" ] && readlink -f "$path"
    }
    ipc="$(readlink -f "$work/root/usr/lib/libIPCMessage.so.1")"
    # brevane-service and veltrosa-doctor carry the IPC code they use (also the
    # transport below the client's interface), and load no library of ours.
    for binary in usr/bin/brevane-service usr/bin/veltrosa-doctor; do
        "$work/root/$binary" --version >/dev/null || fail "the unpacked $binary does not run"
        if ldd "$work/root/$binary" | grep -q 'libIPCMessage\|libVeltrosaSDK'; then
            ldd "$work/root/$binary" >&2
            fail "the unpacked $binary loads a library of ours"
        fi
    done
    for binary in usr/bin/veltrosa-demo usr/lib/libVeltrosaSDK.so.1; do
        [ "$(loaded_from "$work/root/$binary" libIPCMessage.so.1)" = "$ipc" ] ||
            { ldd "$work/root/$binary" >&2; fail "the unpacked $binary does not load the unpacked libIPCMessage.so.1"; }
    done
    [ "$(loaded_from "$work/root/usr/bin/veltrosa-demo" libVeltrosaSDK.so.1)" = "$(readlink -f "$work/root/usr/lib/libVeltrosaSDK.so.1")" ] ||
        fail "the unpacked veltrosa-demo does not load the unpacked libVeltrosaSDK.so.1"

    # find_package with the library and its development files only, and with
    # the tools too, which add VeltrosaSDK::brevane-service.
    find_package_in() { # $1: unpacked root, $2: "tools" when the tools are there
        mkdir -p "$work/find-package"
        cat >"$work/find-package/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(FindVeltrosa C)
find_package(VeltrosaSDK 1.0 CONFIG REQUIRED)
if(NOT TARGET VeltrosaSDK::VeltrosaSDK)
  message(FATAL_ERROR "no VeltrosaSDK::VeltrosaSDK")
endif()
if(TARGET VeltrosaSDK::brevane-service)
  message(STATUS "with the tools")
endif()
CMAKE
        rm -rf "$work/find-package/build"
        cmake -S "$work/find-package" -B "$work/find-package/build" -DCMAKE_PREFIX_PATH="$1/usr" >"$work/find-package.log" 2>&1 ||
            { cat "$work/find-package.log" >&2; fail "find_package(VeltrosaSDK) failed in $1"; }
        if [ "$2" = tools ]; then
            grep -q "with the tools" "$work/find-package.log" || fail "no VeltrosaSDK::brevane-service with veltrosasdk-tools"
        elif grep -q "with the tools" "$work/find-package.log"; then
            fail "VeltrosaSDK::brevane-service without veltrosasdk-tools"
        fi
    }
    find_package_in "$work/root" tools
    dpkg-deb -x "$runtime" "$work/root-dev"
    dpkg-deb -x "$dev" "$work/root-dev"
    find_package_in "$work/root-dev" no-tools

    top="VeltrosaSDK-$version-Linux-x86_64"
    tar -tzf "$tarball" | grep -v '/$' | sed "s|^$top/||" >"$work/tarball.list"
    expect_files "$work/tarball.list" tarball "${runtime_files[@]}" "${dev_files[@]}" "${tools_files[@]}"
    echo "package-test (linux): libveltrosasdk1, libveltrosasdk-dev, veltrosasdk-tools and the .tar.gz hold what they should"
    ;;
windows)
    zip="$work/VeltrosaSDK-$version-win64.zip"
    [ -f "$zip" ] || { ls "$work" >&2; fail "$(basename "$zip") was not made"; }
    top="VeltrosaSDK-$version-win64"
    unzip -Z1 "$zip" | grep -v '/$' | sed "s|^$top/||" >"$work/zip.list"
    expect_files "$work/zip.list" zip bin/VeltrosaSDK.dll bin/brevane-service.exe bin/veltrosa-demo.exe bin/veltrosa-doctor.exe \
        lib/libVeltrosaSDK.dll.a lib/VeltrosaSDK.lib include/VeltrosaSDK.h "${cmake_package[@]}" "${tools_cmake[@]}" \
        "$doc/LICENSE" "${docs[@]}"
    unzip -l "$zip" >"$work/zip.contents"
    echo "package-test (windows): the .zip holds what it should"
    ;;
*)
    fail "unknown platform"
    ;;
esac
