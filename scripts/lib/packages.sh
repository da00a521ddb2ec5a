# Shared by the scripts: installs Debian packages that are missing.
# Usage: . scripts/lib/packages.sh; ensure_packages cmake ninja-build ...

package_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Installs the named packages that are not installed yet, with apt-get update
# first; does nothing (and needs no network) when all of them are present.
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        package_installed "$package" || missing+=("$package")
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    echo "Installing missing packages: ${missing[*]}" >&2
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

# The packages every build needs (the default preset builds the tests and the
# benchmarks too; its consumer tests use pkg-config and clang's MSVC mode; the
# .deb packages take their dependencies from dpkg-shlibdeps, which needs file).
VELTROSA_BUILD_PACKAGES=(cmake ninja-build g++ googletest libbenchmark-dev pkgconf clang-14 dpkg-dev file)
# The Windows leg: the MinGW-w64 cross compilers, Wine to run the tests,
# lld-link for the MSVC-style host of the consumer test, and unzip for the
# test of the .zip package.
VELTROSA_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 lld-14 unzip)
# The fuzz leg: clang 14 with its sanitizer and libFuzzer runtimes.
VELTROSA_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
# The benchmark suite's baselines (scripts/bench.sh): ZeroMQ, sd-bus and a
# private dbus-daemon. Only the benchmarks link them.
VELTROSA_BENCH_PACKAGES=(pkgconf libzmq3-dev libsystemd-dev dbus-daemon)
