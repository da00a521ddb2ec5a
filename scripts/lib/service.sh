# Shared by the scripts: a brevane-service driven from a shell, its commands
# written to a FIFO held open as descriptor 3, its output in DIR/service.out.
# Usage: . scripts/lib/service.sh; trap service_cleanup EXIT
#   service_start DIR COMMAND...  starts it and waits for its ready line
#   service_stop                  "quit", then waits for it to exit
#   wait_for_line FILE PATTERN    until FILE has a line matching PATTERN
#   connected_module FILE         srcModuleId of the first connect request in FILE
#   to_hex TEXT                   TEXT as the hex digits the service's commands take
service_pid=""

# Waits until file $1 has a line matching $2 (at most about 30 s).
wait_for_line() {
    for _ in $(seq 300); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "timed out waiting for \"$2\" in $1" >&2
    return 1
}

service_start() {
    local dir=$1
    shift
    rm -f "$dir/service.in"
    mkfifo "$dir/service.in"
    "$@" <"$dir/service.in" >"$dir/service.out" &
    service_pid=$!
    exec 3>"$dir/service.in"
    wait_for_line "$dir/service.out" '"event":"ready"'
}

service_stop() {
    printf 'quit\n' >&3
    exec 3>&-
    wait "$service_pid" || true
    service_pid=""
}

# For an EXIT trap: a service still running is killed.
service_cleanup() {
    exec 3>&- 2>/dev/null || true
    if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
}

connected_module() {
    grep -m1 '"name":"MSG_BREVANE_CONNECT_SERVER_MSG"' "$1" | sed -n 's/.*"srcModuleId":\([0-9]*\).*/\1/p'
}

to_hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
