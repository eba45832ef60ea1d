#!/usr/bin/env bash
# tavrin.exe against the simulated scanners behind their COM local server
# (ombrel_sim_server.exe, which COM starts in a process of its own), under
# Wine: start-up, a barcode, an attach, a detach, a firmware download and a
# configuration-name change are logged with the same lines as on Linux, so
# calls and events cross the process boundary; a second instance is
# refused; a close request stops the agent, which shuts down normally;
# kill -INT (Ctrl+C) is logged and ends the run. The metrics file follows
# the same events.
#
# Usage: tavrin_windows_e2e_test.sh WINE_RUN PREFIX BIN_DIR
set -euo pipefail
wine_run=$1 prefix=$2 bin=$3
root=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  # The server outlives its clients under Wine: end it, or the next test
  # would meet this one's.
  "$wine_run" "$prefix" "$bin/ombrel_sim_ctl.exe" quit > /dev/null 2>&1 < /dev/null || true
  "$wine_run" "$prefix" "$bin/ombrel_sim_server.exe" /UnregServer > /dev/null 2>&1 < /dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/work" "$root/metrics"
log=$root/logs/tavrin.log  # the default log path, ..\logs\, seen from work/
metrics=$root/metrics/tavrin.prom

fail() {
  echo "FAILED: $*"
  echo "--- log"; cat "$log" 2>/dev/null || true
  echo "--- agent output"; cat "$root/agent.out" 2>/dev/null || true
  exit 1
}

# Waits up to a minute for a line of the log that contains $1.
wait_for_line() {
  for _ in $(seq 1 600); do
    grep -qF -- "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no log line with: $1"
}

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
cat > "$root/attached.xml" <<'XML'
<scanners>
  <scanner type="OMLINK">
    <scannerID>3</scannerID><modelnumber>OM-E2E-300</modelnumber>
    <serialnumber>E2E0003</serialnumber><GUID>GUID-3</GUID><DoM>03Mar24</DoM>
    <firmware>FW-300</firmware>
  </scanner>
</scanners>
XML
cat > "$root/work/Tavrin-Config.xml" <<'XML'
<config><settings><log-elements>
<on-agent-start-up enabled="true"><group model="" serial=""><scanner-attribute-ids>533,534</scanner-attribute-ids></group></on-agent-start-up>
<check-health enabled="true"><group model="" serial="" schedule="* * * * * *"><scanner-attribute-ids>535</scanner-attribute-ids></group></check-health>
<on-system-shutdown enabled="true"/>
<on-config-name-change enabled="true"/>
<on-attach enabled="true"><group model="" serial=""><scanner-attribute-ids>535</scanner-attribute-ids></group></on-attach>
<on-detach enabled="true"/>
<on-barcode enabled="true"/>
<on-firmware-download-start enabled="true"/>
<on-firmware-download-progress enabled="true"/>
<on-firmware-download-end enabled="true"/>
<on-firmware-download-error enabled="true"/>
</log-elements>
<spd_log><sinks><sink type="rotating_file_sink_mt">
<property key="log_file_name" value="tavrin.log"/>
<property key="log_pattern" value="%v"/>
<property key="log_level" value="2"/>
</sink><sink type="prometheus_file_sink_mt">
<property key="log_file_path" value="..\metrics\"/>
</sink></sinks></spd_log></settings></config>
XML

# The class (LocalServer32, naming the scanner file) and the type library.
"$wine_run" "$prefix" "$bin/ombrel_sim_server.exe" /RegServer --sim "$root/scanners.xml" \
  < /dev/null || fail "ombrel_sim_server /RegServer"
cd "$root/work"
"$wine_run" "$prefix" "$bin/tavrin.exe" > "$root/agent.out" 2>&1 < /dev/null &
pid=$!
wait_for_line "Tavrin Starts"
wait_for_line "  ASSET INFO: Model = OM-E2E-100; SN = E2E0001; CFGName = CFG-A; FWver = FW-100; DOM = 01Jan24; Mode = OMLINK;  ATTRIBUTE DATA: 533 = OM-E2E-100; 534 = E2E0001; "

# A second start in the same session is refused; the first one runs on.
"$wine_run" "$prefix" "$bin/tavrin.exe" > "$root/second.out" 2>&1 < /dev/null || true
grep -qF "Application already running." "$root/second.out" || {
  cat "$root/second.out"; fail "the second instance was not refused"; }
kill -0 "$pid" 2>/dev/null || fail "the first instance ended"

ctl scan 1 HELLO
wait_for_line "EVENT:BARCODE:  ASSET INFO: Model = OM-E2E-100; SN = E2E0001; Data: HELLO; BarcodeType: CODE 128;"

ctl attach "$root/attached.xml"
wait_for_line "EVENT:DEVICE ATTACHED:  ASSET INFO: Model = OM-E2E-300; SN = E2E0003; CFGName = ; FWver = FW-300; DOM = 03Mar24; Mode = OMLINK;  ATTRIBUTE DATA: 535 = 03Mar24; "
ctl detach 3
wait_for_line "EVENT:DEVICE DETACHED:  ASSET INFO: Model = OM-E2E-300; SN = E2E0003;"

ctl firmware 1 2
wait_for_line "EVENT:FIRMWARE DOWNLOAD SUCCESS. Status = 0  ASSET INFO: Model = OM-E2E-100; SN = E2E0001;"
for line in "EVENT:FIRMWARE DOWNLOAD START. Status = " \
            "EVENT:FIRMWARE DOWNLOAD PROGRESS = 1  ASSET INFO: Model = OM-E2E-100;" \
            "EVENT:FIRMWARE DOWNLOAD PROGRESS = 2  ASSET INFO: Model = OM-E2E-100;"; do
  [ "$(grep -cF -- "$line" "$log")" -eq 1 ] || fail "not exactly one line with: $line"
done

# The metrics file, replaced as the events come.
wait_for_metric() {
  for _ in $(seq 1 600); do
    grep -qF -- "$1" "$metrics" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "--- metrics"; cat "$metrics" 2>/dev/null || true
  fail "no metric line: $1"
}
wait_for_metric 'tavrin_agent_service_connected 1'
wait_for_metric 'tavrin_scanner_info{serial="E2E0001",model="OM-E2E-100",firmware="FW-100",config_name="CFG-A",mode="OMLINK"} 1'
wait_for_metric 'tavrin_scanner_barcodes_total{serial="E2E0001",type="CODE 128"} 1'
wait_for_metric 'tavrin_scanner_connected{serial="E2E0003"} 0'
wait_for_metric 'tavrin_scanner_attaches_total{serial="E2E0003"} 1'
wait_for_metric 'tavrin_scanner_firmware_downloads_total{serial="E2E0001",result="success"} 1'
grep -qF HELLO "$metrics" && fail "barcode data in the metrics file"
[ -e "$metrics.tmp" ] && fail "the metrics file's temporary file was left behind"
if command -v promtool > /dev/null; then
  promtool check metrics < "$metrics" || fail "promtool check metrics"
fi

# The configuration name, read with every health check.
ctl set-attr 1 616 CFG-NEW
wait_for_line "EVENT:SCANNER CFG CHANGED:  ASSET INFO: Model = OM-E2E-100; SN = E2E0001; CurrCFGName = CFG-NEW; PrevCFGName = CFG-A;"

# Waits up to a minute for the agent to end.
wait_for_end() {
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "tavrin.exe did not end after $1"
  wait "$pid" || true
  pid=
}

# A close request to its windows (taskkill without /f): logged, and the
# agent shuts down by itself, releasing the single-instance mutex.
WINEPREFIX=$prefix WINEDEBUG=-all wine taskkill /im tavrin.exe > /dev/null 2>&1 || true
wait_for_line "EVENT:APPLICATION CLOSE MESSAGE RECEIVED. CLOSING.."
wait_for_end "a close request"

# So a new start succeeds; Ctrl+C ends it, logged.
"$wine_run" "$prefix" "$bin/tavrin.exe" > "$root/agent.out" 2>&1 < /dev/null &
pid=$!
# The new run's log: the first run's file has been rotated to tavrin.1.log.
for _ in $(seq 1 600); do
  [ -f "$root/logs/tavrin.1.log" ] && grep -qF "Tavrin Starts" "$log" 2>/dev/null && break
  sleep 0.1
done
[ -f "$root/logs/tavrin.1.log" ] || fail "no second start after the close request"
# The console handler is installed once the agent has started; a Ctrl+C
# before that ends the process unlogged, as it would on Windows. A barcode
# round trip after the start-up lines leaves the agent time to get there.
# The new run has a service process of its own, with the scanners as the
# file gives them.
wait_for_line "  ASSET INFO: Model = OM-E2E-100; SN = E2E0001; CFGName = CFG-A;"
ctl scan 1 AGAIN
wait_for_line "Data: AGAIN;"
kill -INT "$pid"
wait_for_line "EVENT:INTERRUPT RECEIVED. CLOSING.."
wait_for_end "kill -INT"
echo "tavrin.exe logged start-up, barcode, attach, detach, firmware, configuration name, close request and interrupt"
