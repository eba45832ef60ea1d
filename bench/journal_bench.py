#!/usr/bin/env python3
"""ombreld's journal and the agent's catch-up, against references from the same run.

- ombreld's resident memory with a full journal at the default bounds (a burst of
  EVENTS barcodes with no client registered), against ombreld's own before the burst.
- The agent's catch-up: EVENTS barcodes sent while it was stopped (journal bounds raised so
  that all are kept), from its start to its "Caught up" line, in events per second, against
  the same agent receiving the same burst live (burst start to its last line).

Usage: journal_bench.py --bin DIR --work DIR [--events N] [--out FILE.json]
"""
import argparse
import json
import os
import signal
import subprocess
import time

SCANNERS = """<scanners><scanner type="SNAPI"><scannerID>1</scannerID>
<modelnumber>OM-BENCH-1</modelnumber><serialnumber>BENCH1</serialnumber><GUID>G-B</GUID>
<DoM>01Jan26</DoM><firmware>FW-B</firmware></scanner></scanners>
"""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_for(condition, seconds=600):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise TimeoutError("condition not met")
        time.sleep(0.02)


class World:
    def __init__(self, bin_dir, work, journal_args):
        self.bin = bin_dir
        self.work = work
        os.makedirs(work, exist_ok=True)
        for sub in ("run", "logs", "agent"):
            os.makedirs(os.path.join(work, sub), exist_ok=True)
        self.socket = os.path.join(work, "bus.sock")
        with open(os.path.join(work, "bus.conf"), "w") as conf:
            conf.write(
                '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
                f"<busconfig><type>session</type><listen>unix:path={self.socket}</listen>"
                "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n")
        with open(os.path.join(work, "scanners.xml"), "w") as f:
            f.write(SCANNERS)
        self.log_dir = os.path.join(work, "logs")
        with open(os.path.join(work, "agent", "Tavrin-Config.xml"), "w") as f:
            f.write('<config><settings><log-elements><on-barcode enabled="true"/></log-elements>'
                    '<spd_log><sinks><sink type="rotating_file_sink_mt">'
                    '<property key="log_file_name" value="tavrin.log"/>'
                    f'<property key="log_file_path" value="{self.log_dir}/"/>'
                    '<property key="log_pattern" value="%v"/><property key="log_level" value="2"/>'
                    '<property key="max_file_size" value="1073741824"/>'
                    '<property key="max_file_count" value="2"/></sink></sinks></spd_log>'
                    '</settings></config>\n')
        self.env = dict(os.environ,
                        DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={self.socket}",
                        XDG_RUNTIME_DIR=os.path.join(work, "run"),
                        STATE_DIRECTORY=os.path.join(work, "run"))
        null = subprocess.DEVNULL
        self.bus = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile",
                                     "--config-file=" + os.path.join(work, "bus.conf")],
                                    stdout=null, stderr=null)
        wait_for(lambda: os.path.exists(self.socket))
        self.service = subprocess.Popen(
            [os.path.join(bin_dir, "ombreld"), "--sim", os.path.join(work, "scanners.xml")] +
            journal_args, env=self.env, stdout=null, stderr=null)
        wait_for(lambda: self.ctl("scanners") == 0)
        self.agent = None

    def ctl(self, *args):
        return subprocess.call([os.path.join(self.bin, "ombrelctl")] + list(args), env=self.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def log(self):
        try:
            with open(os.path.join(self.log_dir, "tavrin.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start_agent(self):
        self.agent = subprocess.Popen([os.path.join(self.bin, "tavrin")],
                                      cwd=os.path.join(self.work, "agent"), env=self.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_agent(self):
        self.agent.send_signal(signal.SIGTERM)
        self.agent.wait(timeout=120)

    def close(self):
        for process in (self.agent, self.service, self.bus):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--events", type=int, default=100000)
    parser.add_argument("--out")
    a = parser.parse_args()
    result = {"events": a.events}

    world = World(a.bin, os.path.join(a.work, "memory"), [])
    try:
        before = rss_kib(world.service.pid)
        world.ctl("sim", "burst", "1", str(a.events))
        after = rss_kib(world.service.pid)
        result["ombreld_rss_kib_empty"] = before
        result["ombreld_rss_kib_full_journal"] = after
        result["memory_ratio"] = after / before
    finally:
        world.close()

    keep_all = ["--journal-events", str(a.events), "--journal-bytes", str(256 << 20)]
    world = World(a.bin, os.path.join(a.work, "replay"), keep_all)
    try:
        # Reference: the same burst received live.
        world.start_agent()
        wait_for(lambda: "Tavrin Starts" in world.log())
        start = time.monotonic()
        world.ctl("sim", "burst", "1", str(a.events))
        last = f"Data: {a.events};"
        wait_for(lambda: last in world.log())
        live = a.events / (time.monotonic() - start)
        world.stop_agent()
        # The same number sent while the agent is away, then caught up.
        world.ctl("sim", "burst", "1", str(a.events))
        start = time.monotonic()
        world.start_agent()
        wait_for(lambda: world.log().count("Caught up with") >= 1)
        replay = a.events / (time.monotonic() - start)
        logged = world.log().count(last)
        world.stop_agent()
        result.update(live_events_per_s=live, replay_events_per_s=replay,
                      replay_ratio=replay / live, last_label_lines=logged,
                      load=os.getloadavg()[0])
    finally:
        world.close()
    text = json.dumps(result, indent=1)
    print(text)
    if a.out:
        with open(a.out, "w") as out:
            out.write(text + "\n")


if __name__ == "__main__":
    main()
