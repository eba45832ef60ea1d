#!/usr/bin/env python3
"""ombreld with real-device backends, on emulated scanners (umockdev).

For each kind of scanner (HID point-of-sale, keyboard mode, serial): a private
bus, ombreld serving the devices that udev shows inside an emulated device
world (ombrel-emulated-scanner), one scanner of that kind plugged in, then

  - its cost per scan: ombreld's CPU time (schedstat, every thread) from the
    device's read to the signal sent, over N scans that `ombrelctl monitor`
    receives, against the reference of the same run: ombreld --sim sending
    the same number of barcode signals (`ombrelctl sim burst`), which builds
    and sends the same signal without reading a device;
  - its idle footprint with the scanner attached and the agent running beside
    it: wake-ups (voluntary context switches) over an idle window, RSS, PSS
    and anonymous memory, for ombreld and for the agent.

Those runs raise each scanner's rate limit (scan-rate, scan-burst) out of the
way: the cost of a scan is the figure, not the limit's cut. Then a flood at
the default limit: a HID point-of-sale scanner sends FLOOD reports as fast as
the emulated device writes them, the agent logging beside it; ombreld's CPU
per offered report against the cost of a delivered scan above, the agent's
CPU over the flood, and the count: dropped (ombreld's "dropped N scans"
lines) plus delivered (the agent's barcode lines) must equal offered.

  devices_bench.py --bin DIR --work DIR --out DIR [--scans N] [--idle-seconds N]
                   [--flood N]

Writes OUT/devices.json and OUT/devices.md, a part that could not be
measured as {"error": ...}, and then exits with status 1 naming it. Needs root
(umockdev) and the programs tavrin, ombreld, ombrelctl and
ombrel-emulated-scanner in --bin.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from process_bench import (Processes, Setting, count_lines, cpu_ns,  # noqa: E402
                           load_average, log_size, proc_figures, progress, thread_wakeups,
                           wait_until)

# The most the configuration allows: no scan of a measured burst is cut.
LIMIT_RAISED = """scan-rate = 100000
scan-burst = 100000
"""

SECTIONS = """[keyboard bench-keyboard]
match-usb = 1209:0002
[serial bench-serial]
match-usb = 1209:0003
aim-prefix = yes
"""

PLUG = {
    "hidpos": "plug 1-1 Bench-Scanner BENCH0001\n",
    "keyboard": "plug-keyboard 1-1 Bench Keyboard Scanner\n",
    "serial": "plug-serial 1-1\n",
}

DROPPED = re.compile(r"dropped (\d+) scans?\b")


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def monitor_timeout(count):
    # Room for the slowest kind (typed scans, about 100 a second) on a busy
    # machine, and no more: a burst cut short fails in minutes, not hours.
    return int(60 + count * 0.05)


def monitor(s, procs, count):
    """`ombrelctl monitor` for `count` barcode events, registered before it returns."""
    child = procs.start("monitor", [s.program("ombrelctl"), "monitor", "--count", str(count),
                                    "--codes", "1", "--timeout", str(monitor_timeout(count))],
                        s.env, stdout=subprocess.PIPE)
    # It says so on standard error once its match rule is on the bus and it
    # is registered: a signal sent before that would not reach it (a second's
    # sleep was not enough at a load of 20: 126 of 300 scans missed).
    said = os.path.join(s.dir, "monitor.err")
    if not wait_until(lambda: "ombrelctl: monitoring events" in open(said).read(), 60, 0.02):
        raise RuntimeError(f"the monitor did not register: {open(said).read()!r}")
    return child


def finish(child, count):
    out = child.communicate(timeout=monitor_timeout(count) + 30)[0].decode().strip()
    if child.returncode != 0 or not out.startswith(f"received {count} events"):
        raise RuntimeError(f"the monitor did not receive {count} events: {out!r}")


def reference(args):
    s = Setting(args, "devices-reference")
    with Processes(s.dir) as procs:
        s.start_bus(procs)
        service = s.start_service(procs)
        watcher = monitor(s, procs, args.scans)
        before = cpu_ns(service.pid)
        s.ombrelctl("sim", "burst", "1", str(args.scans))
        finish(watcher, args.scans)
        return {"ns_per_scan": (cpu_ns(service.pid) - before) / args.scans}


class EmulatedWorld:
    """ombreld serving what udev shows in an emulated device world
    (ombrel-emulated-scanner under umockdev), with `config` as its ombreld.conf."""

    def __init__(self, s, procs, config):
        self.s = s
        conf = os.path.join(s.dir, "ombreld.conf")
        with open(conf, "w") as f:
            f.write(config)
        self.log_path = os.path.join(s.dir, "ombreld-devices.err")
        with open(self.log_path, "w") as log:
            self.emulator = subprocess.Popen(
                ["umockdev-wrapper", s.program("ombrel-emulated-scanner"), "--",
                 s.program("ombreld"), "--config", conf],
                env=s.env, stdin=subprocess.PIPE, stdout=log, stderr=log)
        procs.children.append(self.emulator)
        if not wait_until(lambda: "serving org.ombrel.Ombrel1" in self.text(), 20, 0.05):
            raise RuntimeError(f"ombreld with devices did not start: {self.text()}")
        service = children(self.emulator.pid)
        if len(service) != 1:
            raise RuntimeError("ombreld is not the emulator's one child")
        self.service = service[0]

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def send(self, line):
        self.emulator.stdin.write(line.encode())
        self.emulator.stdin.flush()

    def plug(self, kind):
        self.send(PLUG[kind])
        listed = f"<kind>{kind}</kind>"
        if not wait_until(lambda: listed in self.s.ombrelctl("scanners", check=False).stdout,
                          20, 0.05):
            raise RuntimeError(f"the {kind} scanner was not attached: {self.text()}")

    def problems(self):
        return [line for line in self.text().splitlines()
                if "ombreld: scanner" in line and "attached" not in line]


def start_agent(s, procs):
    logs = s.write_agent_config('<on-barcode enabled="true"/>')
    agent = s.start_agent(procs)
    if not wait_until(lambda: count_lines(logs, "Tavrin Starts") >= 1, 30, 0.1):
        raise RuntimeError("the agent did not start")
    time.sleep(2)  # start-up calls done
    return agent, logs


def one_kind(args, kind):
    s = Setting(args, f"devices-{kind}")
    with Processes(s.dir) as procs:
        s.start_bus(procs)
        world = EmulatedWorld(s, procs, LIMIT_RAISED + SECTIONS)
        world.plug(kind)
        service = world.service

        progress(f"devices: {kind}: {args.scans} scans")
        watcher = monitor(s, procs, args.scans)
        before = cpu_ns(service)
        started = time.monotonic()
        world.send(f"burst {args.scans}\n")
        finish(watcher, args.scans)
        took = time.monotonic() - started
        cost = (cpu_ns(service) - before) / args.scans

        progress(f"devices: {kind}: idle window of {args.idle_seconds} s with the agent")
        agent, _ = start_agent(s, procs)
        service_start, agent_start = proc_figures(service), proc_figures(agent.pid)
        time.sleep(args.idle_seconds)
        service_end, agent_end = proc_figures(service), proc_figures(agent.pid)
        _, service_wakeups = thread_wakeups(service_start, service_end)
        agent_threads, agent_wakeups = thread_wakeups(agent_start, agent_end)
        return {
            "ns_per_scan": cost,
            "scans_per_second_offered": args.scans / took,
            "ombreld": {"wakeups": service_wakeups, "rss_kib": service_end["rss_kib"],
                        "pss_kib": service_end["pss_kib"],
                        "anonymous_kib": service_end["anonymous_kib"],
                        "threads": service_end["threads"]},
            "agent": {"wakeups": agent_wakeups, "rss_kib": agent_end["rss_kib"],
                      "pss_kib": agent_end["pss_kib"],
                      "anonymous_kib": agent_end["anonymous_kib"],
                      "threads": agent_end["threads"], "per_thread": agent_threads},
            "ombreld_problem_lines": world.problems()[:5],
        }


def flood(args):
    """A HID point-of-sale scanner sending args.flood reports at the default
    rate limit, the agent logging what is delivered."""
    s = Setting(args, "devices-flood")
    with Processes(s.dir) as procs:
        s.start_bus(procs)
        world = EmulatedWorld(s, procs, SECTIONS)
        world.plug("hidpos")
        agent, logs = start_agent(s, procs)

        progress(f"devices: flood of {args.flood} reports at the default rate limit")
        service_before, agent_before = cpu_ns(world.service), cpu_ns(agent.pid)
        started = time.monotonic()
        world.send(f"burst {args.flood}\n")
        written = f"burst of {args.flood} scans written"
        if not wait_until(lambda: written in world.text(), 60 + args.flood * 0.01, 0.05):
            raise RuntimeError(f"the emulated scanner did not send its {args.flood} reports in "
                               f"{time.monotonic() - started:.0f} s: {world.text()}")
        took = time.monotonic() - started
        # Every report is in the node; ombreld has read them all when
        # neither its CPU nor the agent's log has moved for two seconds (a
        # dropped report moves only ombreld's CPU).
        last = [None, time.monotonic()]

        def settled():
            now = (cpu_ns(world.service), log_size(logs))
            if now != last[0]:
                last[0], last[1] = now, time.monotonic()
            return time.monotonic() - last[1] > 2.0

        if not wait_until(settled, 120, 0.1):
            raise RuntimeError(f"ombreld was still busy with the flood after "
                               f"{time.monotonic() - started:.0f} s")
        service_cpu = cpu_ns(world.service) - service_before
        agent_cpu = cpu_ns(agent.pid) - agent_before
        if agent.poll() is not None:
            raise RuntimeError("the agent ended during the flood")
        # Pulled out, the scanner's last summary of what was dropped is
        # written at once instead of up to ten seconds later.
        world.send("unplug\n")
        if not wait_until(lambda: " detached: " in world.text(), 20, 0.05):
            raise RuntimeError(f"the scanner was not detached: {world.text()}")
        text = world.text()
        dropped = sum(int(m.group(1)) for m in DROPPED.finditer(text))
        delivered = count_lines(logs, "EVENT:BARCODE:")
        return {
            "offered": args.flood,
            "delivered": delivered,
            "dropped": dropped,
            "balanced": dropped + delivered == args.flood,
            "seconds": took,
            "reports_per_second_offered": args.flood / took if took > 0 else None,
            "ombreld_ns_per_offered": service_cpu / args.flood,
            "agent_cpu_ms": agent_cpu / 1e6,
            "agent_ns_per_delivered": agent_cpu / delivered if delivered else None,
            "dropped_lines": [line for line in text.splitlines() if DROPPED.search(line)],
            "ombreld_problem_lines": [line for line in world.problems()
                                      if not DROPPED.search(line) and " detached: " not in line][:5],
        }


PARTS = ("reference", "hidpos", "keyboard", "serial", "flood")


def failure(part):
    return part["error"].strip().splitlines()[-1] if part["error"].strip() else "failed"


def report(results, out):
    ref = results["reference"].get("ns_per_scan")
    lines = [
        "# ombreld with emulated scanners",
        "",
        f"Machine: {os.cpu_count()} cores, load average at the end "
        f"{results['load_average_at_end']}. {results['scans']} scans per kind, each scanner's "
        "rate limit raised out of the way; idle window "
        f"{results['idle_seconds']} s with one scanner attached and the agent running.",
        "",
        "Cost per scan: ombreld's CPU time from the device's read to the signal sent, against "
        "the reference of the same run, ombreld --sim sending the same barcode signals ("
        + (f"{ref / 1000:.1f} µs per signal" if ref else
           f"**missing**: {failure(results['reference'])}") + ").",
        "",
        "| Kind | µs per scan | ratio to --sim | ombreld wake-ups idle | ombreld RSS / PSS KiB "
        "| agent wake-ups idle | agent RSS / PSS KiB |",
        "|---|---|---|---|---|---|---|",
    ]
    for kind in ("hidpos", "keyboard", "serial"):
        r = results[kind]
        if "error" in r:
            lines.append(f"| {kind} | **missing**: {failure(r)} | | | | | |")
            continue
        ratio = f"{r['ns_per_scan'] / ref:.2f}" if ref else "-"
        lines.append(
            f"| {kind} | {r['ns_per_scan'] / 1000:.1f} | {ratio} "
            f"| {r['ombreld']['wakeups']} | {r['ombreld']['rss_kib']} / {r['ombreld']['pss_kib']} "
            f"| {r['agent']['wakeups']} | {r['agent']['rss_kib']} / {r['agent']['pss_kib']} |")
    f = results["flood"]
    lines += ["", "Flood at the default rate limit (50 scans a second after a burst of 500): a "
              "HID point-of-sale scanner sending reports as fast as the emulated device writes "
              "them, the agent logging beside it.", ""]
    if "error" in f:
        lines.append(f"**missing**: {failure(f)}")
    else:
        hidpos = results["hidpos"].get("ns_per_scan")
        lines.append(
            f"{f['offered']:,} reports in {f['seconds']:.1f} s "
            f"({f['reports_per_second_offered']:,.0f} a second): {f['delivered']:,} delivered "
            f"(the agent's lines), {f['dropped']:,} dropped (ombreld's summaries); "
            + ("dropped + delivered = offered." if f["balanced"] else
               f"**dropped + delivered != offered** ({f['dropped'] + f['delivered']:,})."))
        lines.append("")
        lines.append(
            f"ombreld's CPU per offered report {f['ombreld_ns_per_offered'] / 1000:.1f} µs"
            + (f", {f['ombreld_ns_per_offered'] / hidpos:.2f} of a delivered scan's "
               f"({hidpos / 1000:.1f} µs above)" if hidpos else "")
            + f"; the agent's CPU over the flood {f['agent_cpu_ms']:.1f} ms"
            + (f" ({f['agent_ns_per_delivered'] / 1000:.1f} µs per delivered scan)."
               if f["agent_ns_per_delivered"] else "."))
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "devices.json"), "w") as f:
        json.dump(results, f, indent=1)
    with open(os.path.join(out, "devices.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--scans", type=int, default=5000)
    parser.add_argument("--idle-seconds", type=int, default=10)
    parser.add_argument("--flood", type=int, default=20000,
                        help="reports in the flood at the default rate limit")
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    args.bin = os.path.abspath(args.bin)
    os.makedirs(args.work, exist_ok=True)
    for program in ("tavrin", "ombreld", "ombrelctl", "ombrel-emulated-scanner"):
        if not os.access(os.path.join(args.bin, program), os.X_OK):
            sys.exit(f"devices_bench.py: {program} not found in {args.bin}")
    if not shutil.which("umockdev-wrapper"):
        sys.exit("devices_bench.py: umockdev-wrapper not found (scripts/install-deps)")

    results = {"scans": args.scans, "idle_seconds": args.idle_seconds}
    for name in PARTS:
        try:
            if name == "reference":
                results[name] = reference(args)
            elif name == "flood":
                results[name] = flood(args)
            else:
                results[name] = one_kind(args, name)
        except (RuntimeError, subprocess.TimeoutExpired, OSError) as error:
            progress(f"devices: {name}: FAILED: {error}")
            results[name] = {"error": str(error) or type(error).__name__}
    results["load_average_at_end"] = load_average()
    report(results, args.out)
    failed = [name for name in PARTS if "error" in results[name]]
    if failed:
        sys.exit(f"devices_bench.py: not measured: {', '.join(failed)}")


if __name__ == "__main__":
    main()
