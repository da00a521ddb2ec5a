#!/usr/bin/env bash
# A host project outside the source tree's build (tests/consumer/host), built
# against an installed VeltrosaSDK and run against the installed brevane-service:
# register, one text each way, unregister.
#
#   scripts/consumer-test.sh MODE BUILD_DIR WORK_DIR [WINE_RUN...]
#
# BUILD_DIR is a configured and built tree of this project; it is installed
# into WORK_DIR, and the install tree is moved before use, so that nothing
# depends on the prefix it was installed to. MODE is one of
#   find-package      cmake, find_package(VeltrosaSDK CONFIG) from the install tree
#   build-tree        the same from the build tree (VeltrosaSDK_DIR=BUILD_DIR)
#   pkg-config        cc with the flags of pkg-config VeltrosaSDK
#   add-subdirectory  cmake, add_subdirectory() of the sources
#   copied-libraries  the two libraries copied into a folder of their own, next
#                     to the host, the install tree removed
#   windows           BUILD_DIR is a MinGW-w64 build: find_package with the
#                     cross toolchain, then pkg-config with the cross compiler,
#                     host and service run by WINE_RUN; also the DLL's version
#                     resource and a host linked against VeltrosaSDK.lib
# find-package and windows also build the example hosts of examples/ against
# the install tree and run each against the service: basic-host through a
# service that is late, one that accepts and one that refuses; threaded-host
# posting from several threads and unregistering from inside its callback.
set -euo pipefail

mode=$1
build_dir=$(cd "$2" && pwd)
work=$3
shift 3
wine_run=("$@")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
. "$source_dir/scripts/lib/service.sh"
consumer_src="$source_dir/tests/consumer/host"

fail() {
    echo "consumer-test ($mode): $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# Install, then move the tree: the package and the .pc must not know where it was.
cmake --install "$build_dir" --prefix "$work/installed" >"$work/install.log"
[ -f "$work/installed/include/VeltrosaSDK.h" ] || { cat "$work/install.log" >&2; fail "cmake --install installed no header"; }
mv "$work/installed" "$work/prefix"
prefix="$work/prefix"
libdir=$(cd "$prefix" && ls -d lib* | head -n1)

configure_and_build() {
    cmake -S "$consumer_src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$work/configure.log" ||
        { cat "$work/configure.log" >&2; fail "configuring the host project failed"; }
    cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log" >&2; fail "building the host failed"; }
}

# The examples, as their README builds them, with warnings as errors.
build_examples() {
    cmake -S "$source_dir/examples" -B "$work/examples" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" "$@" \
        >"$work/examples-configure.log" ||
        { cat "$work/examples-configure.log" >&2; fail "configuring the examples failed"; }
    cmake --build "$work/examples" >"$work/examples-build.log" ||
        { cat "$work/examples-build.log" >&2; fail "building the examples failed"; }
}

pkg_config_host=""
service=("$prefix/bin/brevane-service")
host=()
case "$mode" in
find-package)
    configure_and_build -DCMAKE_PREFIX_PATH="$prefix"
    host=("$work/build/consumer-host")
    build_examples -DCMAKE_PREFIX_PATH="$prefix"
    example_run=()
    example_suffix=""
    ;;
build-tree)
    configure_and_build -DVeltrosaSDK_DIR="$build_dir"
    host=("$work/build/consumer-host")
    ;;
pkg-config)
    export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
    [ "$(pkg-config --modversion VeltrosaSDK)" = "1.0.0.6" ] || fail "pkg-config --modversion is not 1.0.0.6"
    read -r -a cflags <<<"$(pkg-config --cflags VeltrosaSDK)"
    read -r -a libs <<<"$(pkg-config --libs VeltrosaSDK)"
    mkdir -p "$work/build"
    cc -std=c11 -Wall -Werror "${cflags[@]}" "$consumer_src/host.c" "${libs[@]}" \
        -Wl,-rpath,"$(pkg-config --variable=libdir VeltrosaSDK)" -o "$work/build/consumer-host"
    host=("$work/build/consumer-host")
    ;;
add-subdirectory)
    configure_and_build -DVELTROSA_SDK_SOURCE_DIR="$source_dir"
    host=("$work/build/consumer-host")
    ;;
copied-libraries)
    # Every RUNPATH is relative: the SDK finds the IPC library beside itself.
    runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
    [ "$(runpath "$prefix/$libdir/libVeltrosaSDK.so.1")" = '$ORIGIN' ] || fail "libVeltrosaSDK.so.1 RUNPATH is not \$ORIGIN"
    [ -z "$(runpath "$prefix/$libdir/libIPCMessage.so.1")" ] || fail "libIPCMessage.so.1 has a RUNPATH"
    mkdir -p "$work/copy"
    cp -L "$prefix/$libdir/libVeltrosaSDK.so.1" "$prefix/$libdir/libIPCMessage.so.1" "$work/copy/"
    cp -L "$prefix/bin/brevane-service" "$work/service"
    cc -std=c11 -Wall -Werror -I"$prefix/include" "$consumer_src/host.c" "$work/copy/libVeltrosaSDK.so.1" \
        -Wl,-rpath,'$ORIGIN' -o "$work/copy/consumer-host"
    # Nothing of the install tree is left, and the folder itself moves once more.
    rm -rf "$prefix"
    mv "$work/copy" "$work/elsewhere"
    host=("$work/elsewhere/consumer-host")
    # The installed service needs the IPC library from its ../lib: give it its own.
    mkdir -p "$work/service-tree/bin" "$work/service-tree/$libdir"
    mv "$work/service" "$work/service-tree/bin/brevane-service"
    cp "$work/elsewhere/libIPCMessage.so.1" "$work/service-tree/$libdir/"
    service=("$work/service-tree/bin/brevane-service")
    ;;
windows)
    [ "${#wine_run[@]}" -gt 0 ] || fail "windows needs the Wine runner"
    for file in bin/VeltrosaSDK.dll bin/brevane-service.exe lib/libVeltrosaSDK.dll.a lib/VeltrosaSDK.lib include/VeltrosaSDK.h; do
        [ -f "$prefix/$file" ] || fail "$file is not installed"
    done
    # The version resource, as Windows itself reads it.
    x86_64-w64-mingw32-gcc-posix -municode -Wall -Wextra -Werror "$source_dir/tests/consumer/windows/dll_version.c" \
        -lversion -static -o "$work/dll-version.exe"
    (cd "$prefix/bin" && "${wine_run[@]}" "$work/dll-version.exe" VeltrosaSDK.dll) | tr -d '\r' >"$work/dll-version.out" ||
        { cat "$work/dll-version.out" >&2; fail "reading the version resource failed"; }
    printf '%s\n' "Fixed FileVersion: 1.0.0.6" "Fixed ProductVersion: 1.0.0.6" \
        "FileDescription: VeltrosaSDK client library for the Brevane service" "FileVersion: 1.0.0.6" \
        "ProductName: VeltrosaSDK" "ProductVersion: 1.0.0.6" "OriginalFilename: VeltrosaSDK.dll" >"$work/dll-version.expected"
    diff "$work/dll-version.expected" "$work/dll-version.out" >&2 || fail "the version resource differs"
    # VeltrosaSDK.lib as an MSVC toolchain uses it: clang in MSVC mode and
    # lld-link, no MinGW library and no C runtime at all.
    mkdir -p "$work/msvc"
    clang-14 --target=x86_64-pc-windows-msvc -nostdinc -ffreestanding -O1 -Wall -Wextra -Werror -I"$prefix/include" \
        -c "$source_dir/tests/consumer/msvc/msvc_link_host.c" -o "$work/msvc/host.obj"
    lld-link-14 /nologo /entry:HostEntry /subsystem:console /nodefaultlib /out:"$work/msvc/host.exe" \
        "$work/msvc/host.obj" "$prefix/lib/VeltrosaSDK.lib"
    cp "$prefix/bin/VeltrosaSDK.dll" "$work/msvc/"
    "${wine_run[@]}" "$work/msvc/host.exe" || fail "the host linked against VeltrosaSDK.lib failed ($?)"
    # The CMake host: a cross build searches packages only under its root path,
    # so it is given the package's folder itself.
    configure_and_build -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/x86_64-w64-mingw32.cmake" \
        -DVeltrosaSDK_DIR="$prefix/lib/cmake/VeltrosaSDK" -DVELTROSA_WINE_PREFIX="${wine_run[1]}"
    [ -f "$work/build/VeltrosaSDK.dll" ] || fail "the DLL was not copied next to the host"
    host=("${wine_run[@]}" "$work/build/consumer-host.exe")
    # And by hand, with the flags of the installed VeltrosaSDK.pc.
    mkdir -p "$work/pkg-config"
    read -r -a flags <<<"$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs VeltrosaSDK)"
    x86_64-w64-mingw32-gcc-posix -std=c11 -Wall -Werror "$consumer_src/host.c" "${flags[@]}" -o "$work/pkg-config/consumer-host.exe"
    cp "$prefix/bin/VeltrosaSDK.dll" "$work/pkg-config/"
    pkg_config_host="$work/pkg-config/consumer-host.exe"
    service=("${wine_run[@]}" "$prefix/bin/brevane-service.exe")
    build_examples -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/x86_64-w64-mingw32.cmake" \
        -DVeltrosaSDK_DIR="$prefix/lib/cmake/VeltrosaSDK" -DVELTROSA_WINE_PREFIX="${wine_run[1]}"
    example_run=("${wine_run[@]}")
    example_suffix=".exe"
    ;;
*)
    fail "unknown mode"
    ;;
esac

# The exchange, in a runtime directory of its own that host and service share.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
trap service_cleanup EXIT

show_and_fail() {
    echo "--- service output" >&2
    cat "$work/service.out" >&2 || true
    echo "--- host output" >&2
    cat "$work/host.out" "$work/host.err" >&2 || true
    fail "$1"
}

# One exchange with a fresh service: the host command is "$@".
exchange() {
    service_start "$work" "${service[@]}" 2>"$work/service.err" || show_and_fail "the service did not start"
    # Its start-up notices are out once a first command is done.
    echo ping >&3
    wait_for_line "$work/service.out" '"command":"ping"' || show_and_fail "the service does not answer"

    host_text="hello from the host"
    service_text="hello from the service"
    : >"$work/host.out"
    "$@" consumer-host "$host_text" >"$work/host.out" 2>"$work/host.err" &
    host_pid=$!
    wait_for_line "$work/service.out" '"name":"MSG_BREVANE_CONNECT_SERVER_MSG"' || show_and_fail "no connect request"
    module=$(connected_module "$work/service.out")
    wait_for_line "$work/host.out" '^registered' || show_and_fail "the host did not register"
    echo "send $module $(to_hex "$service_text")" >&3
    host_status=0
    wait "$host_pid" || host_status=$?
    [ "$host_status" -eq 0 ] || show_and_fail "the host exited with $host_status"
    wait_for_line "$work/service.out" '"name":"MSG_BREVANE_DISCONNECT_SERVER_MSG"' || show_and_fail "no disconnect"
    service_stop

    grep -q "^version 1.0.0.6" "$work/host.out" || show_and_fail "Brevane_Version is not 1.0.0.6"
    grep -q "^received $service_text" "$work/host.out" || show_and_fail "the service's text did not arrive"
    grep -q "\"name\":\"MSG_BREVANE_SEND_MSG\".*\"data\":\"$(to_hex "$host_text")00\"" "$work/service.out" ||
        show_and_fail "the host's text did not arrive"
}

# basic-host: started before the service (BREVANE_ERR_IPC, so it asks again),
# registers once the service is up, posts a line of its input, prints the
# service's text and unregisters at the end of its input.
example_basic_host() {
    local basic=("${example_run[@]}" "$work/examples/basic-host$example_suffix")
    : >"$work/host.out"
    : >"$work/host.err"
    rm -f "$work/host.in"
    mkfifo "$work/host.in"
    "${basic[@]}" late-host <"$work/host.in" >"$work/host.out" 2>"$work/host.err" &
    host_pid=$!
    exec 4>"$work/host.in"
    wait_for_line "$work/host.err" "the service is not answering" || show_and_fail "basic-host did not wait for the service"
    # Without the host's input: closing it must end the host.
    service_start "$work" "${service[@]}" 2>"$work/service.err" 4>&- || show_and_fail "the service did not start"
    wait_for_line "$work/host.out" '^registered as late-host' || show_and_fail "basic-host did not register once the service was up"
    echo "a line from basic-host" >&4
    wait_for_line "$work/service.out" "\"data\":\"$(to_hex "a line from basic-host")00\"" ||
        show_and_fail "basic-host's line did not arrive"
    module=$(connected_module "$work/service.out")
    echo "send $module $(to_hex "to basic-host")" >&3
    wait_for_line "$work/host.out" '^received: to basic-host' || show_and_fail "basic-host did not print the service's text"
    exec 4>&-
    host_status=0
    wait "$host_pid" || host_status=$?
    [ "$host_status" -eq 0 ] || show_and_fail "basic-host exited with $host_status"
    wait_for_line "$work/service.out" '"name":"MSG_BREVANE_DISCONNECT_SERVER_MSG"' || show_and_fail "no disconnect from basic-host"
    grep -q '^unregistered' "$work/host.out" || show_and_fail "basic-host did not unregister"

    # A service that refuses: BREVANE_ERR_REFUSED ends it with status 1.
    echo "answer 0" >&3
    wait_for_line "$work/service.out" '"command":"answer"' || show_and_fail "the service does not take answer 0"
    host_status=0
    "${basic[@]}" refused-host </dev/null >"$work/host.out" 2>"$work/host.err" || host_status=$?
    [ "$host_status" -eq 1 ] || show_and_fail "basic-host refused exited with $host_status, not 1"
    grep -q 'the service refused "refused-host"' "$work/host.err" || show_and_fail "basic-host did not report the refusal"
    service_stop
}

# threaded-host: 4 threads x 50 posts, then a text makes its callback unregister.
example_threaded_host() {
    service_start "$work" "${service[@]}" 2>"$work/service.err" || show_and_fail "the service did not start"
    echo ping >&3
    wait_for_line "$work/service.out" '"command":"ping"' || show_and_fail "the service does not answer"
    : >"$work/host.out"
    : >"$work/host.err"
    "${example_run[@]}" "$work/examples/threaded-host$example_suffix" threads 4 50 >"$work/host.out" 2>"$work/host.err" &
    host_pid=$!
    wait_for_line "$work/host.out" '^posted 200 of 200' || show_and_fail "threaded-host did not post 200 texts"
    module=$(connected_module "$work/service.out")
    echo "send $module $(to_hex "stop")" >&3
    host_status=0
    wait "$host_pid" || host_status=$?
    [ "$host_status" -eq 0 ] || show_and_fail "threaded-host exited with $host_status"
    grep -q '^unregistered from the callback' "$work/host.out" || show_and_fail "threaded-host did not unregister from its callback"
    wait_for_line "$work/service.out" '"name":"MSG_BREVANE_DISCONNECT_SERVER_MSG"' || show_and_fail "no disconnect from threaded-host"
    local posts
    posts=$(grep -c '"name":"MSG_BREVANE_SEND_MSG"' "$work/service.out" || true)
    [ "$posts" -eq 200 ] || show_and_fail "the service saw $posts posts of threaded-host, not 200"
    # Each thread's texts arrive in the order it posted them.
    local thread
    for thread in 0 1 2 3; do
        grep '"name":"MSG_BREVANE_SEND_MSG"' "$work/service.out" | sed -n 's/.*"data":"\([0-9a-f]*\)".*/\1/p' |
            grep "^$(to_hex "threads thread $thread post ")" >"$work/thread-$thread.hex" || true
        local expected=""
        for post in $(seq 50); do
            expected+="$(to_hex "threads thread $thread post $post")00"$'\n'
        done
        [ "$(cat "$work/thread-$thread.hex")"$'\n' = "$expected" ] || show_and_fail "thread $thread's posts did not arrive whole and in order"
    done
    service_stop
}

exchange "${host[@]}"
if [ -n "$pkg_config_host" ]; then
    exchange "${wine_run[@]}" "$pkg_config_host"
fi
if [ -d "$work/examples" ]; then
    example_basic_host
    example_threaded_host
    echo "consumer-test ($mode): the examples ran against the service"
fi
echo "consumer-test ($mode): registered, one text each way, unregistered"
