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

  devices_bench.py --bin DIR --work DIR --out DIR [--scans N] [--idle-seconds N]

Writes OUT/devices.json and OUT/devices.md. Needs root (umockdev) and the
programs tavrin, ombreld, ombrelctl and ombrel-emulated-scanner in --bin.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from process_bench import (Processes, Setting, cpu_ns, load_average,  # noqa: E402
                           proc_figures, progress, thread_wakeups, wait_until)

CONFIG = """[keyboard bench-keyboard]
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


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def monitor(s, procs, count):
    """`ombrelctl monitor` for `count` barcode events, registered before it returns."""
    child = procs.start("monitor", [s.program("ombrelctl"), "monitor", "--count", str(count),
                                    "--codes", "1", "--timeout", "300"],
                        s.env, stdout=subprocess.PIPE)
    # The monitor says nothing until the end; its registration takes a bus
    # round trip or two. A second is ample on a loaded machine.
    time.sleep(1.0)
    return child


def finish(child, count):
    out = child.communicate(timeout=330)[0].decode().strip()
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


def one_kind(args, kind):
    s = Setting(args, f"devices-{kind}")
    conf = os.path.join(s.dir, "ombreld.conf")
    with open(conf, "w") as f:
        f.write(CONFIG)
    with Processes(s.dir) as procs:
        s.start_bus(procs)
        log_path = os.path.join(s.dir, "ombreld-devices.err")
        log = open(log_path, "w")
        emulator = subprocess.Popen(
            ["umockdev-wrapper", s.program("ombrel-emulated-scanner"), "--",
             s.program("ombreld"), "--config", conf],
            env=s.env, stdin=subprocess.PIPE, stdout=log, stderr=log)
        procs.children.append(emulator)

        def text():
            with open(log_path) as f:
                return f.read()

        if not wait_until(lambda: "serving org.ombrel.Ombrel1" in text(), 20, 0.05):
            raise RuntimeError(f"ombreld with devices did not start: {text()}")
        service = children(emulator.pid)
        if len(service) != 1:
            raise RuntimeError("ombreld is not the emulator's one child")
        service = service[0]
        emulator.stdin.write(PLUG[kind].encode())
        emulator.stdin.flush()
        listed = f"<kind>{kind}</kind>"
        if not wait_until(lambda: listed in s.ombrelctl("scanners", check=False).stdout, 20, 0.05):
            raise RuntimeError(f"the {kind} scanner was not attached: {text()}")

        progress(f"devices: {kind}: {args.scans} scans")
        watcher = monitor(s, procs, args.scans)
        before = cpu_ns(service)
        started = time.monotonic()
        emulator.stdin.write(f"burst {args.scans}\n".encode())
        emulator.stdin.flush()
        finish(watcher, args.scans)
        took = time.monotonic() - started
        cost = (cpu_ns(service) - before) / args.scans

        progress(f"devices: {kind}: idle window of {args.idle_seconds} s with the agent")
        logs = s.write_agent_config('<on-barcode enabled="true"/>')
        agent = s.start_agent(procs)
        if not wait_until(lambda: os.path.isdir(logs) and any(
                "Tavrin Starts" in open(os.path.join(logs, n)).read() for n in os.listdir(logs)),
                30, 0.1):
            raise RuntimeError("the agent did not start")
        time.sleep(2)  # start-up calls done
        service_start, agent_start = proc_figures(service), proc_figures(agent.pid)
        time.sleep(args.idle_seconds)
        service_end, agent_end = proc_figures(service), proc_figures(agent.pid)
        _, service_wakeups = thread_wakeups(service_start, service_end)
        _, agent_wakeups = thread_wakeups(agent_start, agent_end)
        problems = [line for line in text().splitlines()
                    if "ombreld: scanner" in line and "attached" not in line]
        emulator.stdin.close()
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
                      "threads": agent_end["threads"]},
            "ombreld_problem_lines": problems[:5],
        }


def report(results, out):
    ref = results["reference"]["ns_per_scan"]
    lines = [
        "# ombreld with emulated scanners",
        "",
        f"Machine: {os.cpu_count()} cores, load average at the end "
        f"{results['load_average_at_end']}. {results['scans']} scans per kind; idle window "
        f"{results['idle_seconds']} s with one scanner attached and the agent running.",
        "",
        "Cost per scan: ombreld's CPU time from the device's read to the signal sent, against "
        "the reference of the same run, ombreld --sim sending the same barcode signals "
        f"({ref / 1000:.1f} µs per signal).",
        "",
        "| Kind | µs per scan | ratio to --sim | ombreld wake-ups idle | ombreld RSS / PSS KiB "
        "| agent wake-ups idle | agent RSS / PSS KiB |",
        "|---|---|---|---|---|---|---|",
    ]
    for kind in ("hidpos", "keyboard", "serial"):
        r = results[kind]
        if "error" in r:
            lines.append(f"| {kind} | failed: {r['error'].strip().splitlines()[-1]} | | | | | |")
            continue
        lines.append(
            f"| {kind} | {r['ns_per_scan'] / 1000:.1f} | {r['ns_per_scan'] / ref:.2f} "
            f"| {r['ombreld']['wakeups']} | {r['ombreld']['rss_kib']} / {r['ombreld']['pss_kib']} "
            f"| {r['agent']['wakeups']} | {r['agent']['rss_kib']} / {r['agent']['pss_kib']} |")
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
    for name, part in (("reference", reference), ("hidpos", None), ("keyboard", None),
                       ("serial", None)):
        try:
            results[name] = part(args) if part else one_kind(args, name)
        except (RuntimeError, subprocess.TimeoutExpired, OSError) as error:
            progress(f"devices: {name}: FAILED: {error}")
            results[name] = {"error": str(error)}
    results["load_average_at_end"] = load_average()
    if "error" in results["reference"]:
        sys.exit("devices_bench.py: the reference failed: " + results["reference"]["error"])
    report(results, args.out)


if __name__ == "__main__":
    main()
