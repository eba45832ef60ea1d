#!/usr/bin/env bash
# tavrin.exe under Wine while its service process is killed and comes back:
# the calls made meanwhile report failure statuses (never success), the
# agent keeps running, and once COM can start the service again the agent
# connects to the new process by itself and logs its events.
#
# Usage: tavrin_windows_service_restart_test.sh WINE_RUN PREFIX BIN_DIR
set -euo pipefail
wine_run=$1 prefix=$2 bin=$3
root=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  [ -f "$root/server/held.exe" ] && mv "$root/server/held.exe" "$root/server/ombrel_sim_server.exe"
  "$wine_run" "$prefix" "$bin/ombrel_sim_ctl.exe" quit > /dev/null 2>&1 < /dev/null || true
  "$wine_run" "$prefix" "$root/server/ombrel_sim_server.exe" /UnregServer > /dev/null 2>&1 < /dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/work" "$root/server"
log=$root/logs/tavrin.log

fail() {
  echo "FAILED: $*"
  echo "--- log"; cat "$log" 2>/dev/null || true
  echo "--- agent output"; cat "$root/agent.out" 2>/dev/null || true
  exit 1
}

# Waits up to a minute for a line of the log after its first $1 lines that
# contains $2.
wait_for_line_after() {
  for _ in $(seq 1 600); do
    tail -n "+$(($1 + 1))" "$log" 2>/dev/null | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  fail "no log line after line $1 with: $2"
}
wait_for_line() { wait_for_line_after 0 "$1"; }
lines() { wc -l < "$log"; }

ctl() {
  "$wine_run" "$prefix" "$bin/ombrel_sim_ctl.exe" "$@" < /dev/null || fail "ombrel_sim_ctl $*"
}

cat > "$root/scanners.xml" <<'XML'
<scanners>
  <scanner type="OMLINK">
    <scannerID>1</scannerID><modelnumber>OM-E2E-100</modelnumber>
    <serialnumber>E2E0001</serialnumber><GUID>GUID-1</GUID><DoM>01Jan24</DoM>
    <firmware>FW-100</firmware>
    <attributes><attribute id="616">CFG-A</attribute></attributes>
  </scanner>
</scanners>
XML
# Every second a health read of one attribute: calls that meet the outage.
# Failed reads are logged as errors; the client's own lines as warnings.
cat > "$root/work/Tavrin-Config.xml" <<'XML'
<config><settings><log-elements>
<on-agent-start-up enabled="true"><group model="" serial=""><scanner-attribute-ids>533</scanner-attribute-ids></group></on-agent-start-up>
<check-health enabled="true"><group model="" serial="" schedule="* * * * * *"><scanner-attribute-ids>535</scanner-attribute-ids></group></check-health>
<on-barcode enabled="true"/>
</log-elements>
<spd_log><sinks><sink type="rotating_file_sink_mt">
<property key="log_file_name" value="tavrin.log"/>
<property key="log_pattern" value="%l %v"/>
<property key="log_level" value="2"/>
</sink></sinks></spd_log></settings></config>
XML

# A copy of the server of this test's own, so that the test can take it away.
cp "$bin/ombrel_sim_server.exe" "$root/server/"
"$wine_run" "$prefix" "$root/server/ombrel_sim_server.exe" /RegServer --sim "$root/scanners.xml" \
  < /dev/null || fail "ombrel_sim_server /RegServer"

cd "$root/work"
"$wine_run" "$prefix" "$bin/tavrin.exe" > "$root/agent.out" 2>&1 < /dev/null &
pid=$!
wait_for_line "ATTRIBUTE DATA: 533 = OM-E2E-100; "
ctl scan 1 BEFORE
wait_for_line "Data: BEFORE;"

# The service process killed (TerminateProcess, by its id), and kept from
# coming back until the agent has met the outage.
server_pid=$(ctl pid | sed -n 's/^ok \([0-9][0-9]*\).*/\1/p')
[ -n "$server_pid" ] || fail "no process id from the server"
mv "$root/server/ombrel_sim_server.exe" "$root/server/held.exe"
alive_until=$(lines)
WINEPREFIX=$prefix WINEDEBUG=-all wine taskkill /f /pid "$server_pid" > /dev/null 2>&1 ||
  fail "taskkill /f /pid $server_pid"
killed_at=$(lines)
wait_for_line_after "$alive_until" "Lost the Ombrel service"
# Health reads during the outage fail (a failure status: the agent logs
# that it could not read), one after the other, and the agent runs on.
failed_read="ATTRIBUTE DATA: Unable to retrieve attribute data"
wait_for_line_after "$(lines)" "$failed_read"
wait_for_line_after "$(lines)" "$failed_read"
kill -0 "$pid" 2>/dev/null || fail "the agent ended with its service"
# Nothing logged meanwhile claims data that only a service could give.
if tail -n "+$((killed_at + 1))" "$log" | grep -qF "ATTRIBUTE DATA: 535 = "; then
  fail "a health read succeeded without a service"
fi

# Back: COM starts the server again for the agent's next attempt.
held_until=$(lines)
mv "$root/server/held.exe" "$root/server/ombrel_sim_server.exe"
wait_for_line_after "$held_until" "Connected to the Ombrel service again"
back_at=$(lines)
new_pid=$(ctl pid | sed -n 's/^ok \([0-9][0-9]*\).*/\1/p')
[ -n "$new_pid" ] && [ "$new_pid" != "$server_pid" ] || fail "no new server process ($new_pid)"
ctl scan 1 AFTER
wait_for_line_after "$back_at" "Data: AFTER;"
wait_for_line_after "$back_at" "EVENT:HEALTH:"
kill -0 "$pid" 2>/dev/null || fail "the agent ended"
echo "tavrin.exe survived its service's death, failed its calls meanwhile and reconnected"
