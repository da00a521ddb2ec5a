#!/usr/bin/env bash
# The main job, end to end: builds the default preset, starts brevane-service,
# runs veltrosa-demo against it (it registers, posts a few lines, receives a text
# from the service and unregisters), prints both outputs and stops the service.
# Exits with the demo's status. Installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh
. scripts/lib/service.sh

ensure_packages "${VELTROSA_BUILD_PACKAGES[@]}"
cmake --preset default >/dev/null
cmake --build --preset default --target brevane-service veltrosa-demo

bin="$PWD/build/default/bin"
# A runtime directory of its own: the demo neither meets nor disturbs a service
# or a pool that may already run for this user.
work="$(mktemp -d "${TMPDIR:-/tmp}/veltrosa-demo.XXXXXX")"
export XDG_RUNTIME_DIR="$work"
trap 'service_cleanup; rm -rf "$work"' EXIT

if ! service_start "$work" "$bin/brevane-service"; then
    cat "$work/service.out" >&2
    exit 1
fi

# The demo's input: a few lines, and while it runs the service sends it a text
# (to the module ID the demo registered from, as the service saw it).
feed_demo() {
    printf 'Hello, Brevane!\n'
    wait_for_line "$work/service.out" '"name":"MSG_BREVANE_CONNECT_SERVER_MSG"' || return 0
    module="$(connected_module "$work/service.out")"
    printf 'send %s %s\n' "$module" "$(to_hex 'Welcome from the service')" >&3
    printf 'A second line\n'
    sleep 0.5  # lets the service's text arrive before the demo unregisters
    printf 'Goodbye\n'
}

demo_status=0
feed_demo | "$bin/veltrosa-demo" "demo-host" >"$work/demo.out" 2>&1 || demo_status=$?
wait_for_line "$work/service.out" '"name":"MSG_BREVANE_DISCONNECT_SERVER_MSG"' || true

service_stop

echo "===== veltrosa-demo output (exit status $demo_status) ====="
cat "$work/demo.out"
echo "===== brevane-service output ====="
cat "$work/service.out"
exit "$demo_status"
