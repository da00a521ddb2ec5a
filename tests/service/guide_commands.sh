#!/bin/sh
# The quick start of docs/guide.md, its commands as a user types them, with
# the build's bin directory standing in for "$HOME/veltrosa/bin" and
# veltrosa-demo for ./myhost. Run as
#   guide_commands.sh BIN            from a script: a job started with & reads /dev/null
#   script -qec "sh -m guide_commands.sh BIN" /dev/null
#                                    in a terminal with job control, as typed
#   guide_commands.sh BIN WINE .exe  the Windows build under Wine (WINEPREFIX set)
# Every step that fails ends the script with a message and a non-zero status.
set -eu
BIN=$1
RUN=${2:-}
EXE=${3:-}
fail() { echo "guide_commands: $*" >&2; exit 1; }
# Waits until "$@" prints a line matching PATTERN (at most about 30 s).
until_printed() {
    pattern=$1
    shift
    for _ in $(seq 300); do
        "$@" 2>/dev/null | grep -q -- "$pattern" && return 0
        sleep 0.1
    done
    fail "\"$*\" never printed \"$pattern\""
}

if [ -z "$EXE" ]; then
# --- the guide's commands, Linux -------------------------------------------
export XDG_RUNTIME_DIR=$(mktemp -d)
$RUN "$BIN/brevane-service$EXE" &
$RUN "$BIN/brevane-service$EXE" --wait 10 --command ping
$RUN "$BIN/veltrosa-doctor$EXE"
printf 'hello\n' | $RUN "$BIN/veltrosa-demo$EXE" myhost >"$XDG_RUNTIME_DIR/first"
# --- while a host runs, from another terminal ------------------------------
work=$XDG_RUNTIME_DIR/host
mkdir "$work"
mkfifo "$work/in"
$RUN "$BIN/veltrosa-demo$EXE" myhost <"$work/in" >"$work/out" &
host=$!
exec 3>"$work/in"
until_printed '"registered":true,"name":"myhost"' $RUN "$BIN/brevane-service$EXE" --command list
$RUN "$BIN/brevane-service$EXE" --command "text 0x960000 hello from the service"
until_printed 'received 22 bytes: hello from the service' cat "$work/out"
$RUN "$BIN/veltrosa-doctor$EXE"
$RUN "$BIN/veltrosa-doctor$EXE" --json
exec 3>&-
wait "$host" || fail "the host failed"
$RUN "$BIN/brevane-service$EXE" --command quit
wait || fail "the service did not exit cleanly"
# --- end of the guide's commands ------------------------------------------
grep -q 'connectRet: 1' "$XDG_RUNTIME_DIR/first" || fail "the first host did not register"
else
# --- the guide's commands, under Wine, in the folder of the host and its DLL
cd "$BIN"
P=$(dirname "$BIN")  # stands in for $HOME/veltrosa-win: its bin/ holds the tools
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$(mktemp -d)
$RUN "$P/bin/brevane-service.exe" &
$RUN "$P/bin/brevane-service.exe" --wait 10 --command ping
printf 'hello\n' | $RUN ./veltrosa-demo.exe myhost >"$work/out"
$RUN "$P/bin/veltrosa-doctor.exe" --library ./VeltrosaSDK.dll
$RUN "$P/bin/brevane-service.exe" --command quit
wait || fail "the service did not exit cleanly"
# --- end of the guide's commands ------------------------------------------
fi

grep -q 'connectRet: 1' "$work/out" || fail "the host did not register"
if $RUN "$BIN/brevane-service$EXE" --command ping 2>/dev/null; then
    fail "the service still answers after quit"
fi
rm -rf "$XDG_RUNTIME_DIR" "${work:?}"
echo "guide_commands: every step worked"
