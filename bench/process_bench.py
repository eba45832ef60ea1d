#!/usr/bin/python3
"""Process-level benchmarks: the agent, ombreld and ombrelctl as real processes
on a private bus.

  process_bench.py --bin DIR --work DIR --out FILE
                   [--only event,metrics,journal,idle,startup,latency]
                   [--events N] [--repeat N] [--idle-seconds N] [--latency-seconds N]
                   [--catch-up-events N]

  event    the event path: a burst of barcodes from ombreld into the agent,
           logged to a rotating file, against a minimal sender and receiver,
           and against the same receiver writing one line of the agent's
           length per event with one write(2) (the writing reference)
  metrics  the event path with the metrics file's sink (prometheus_file_sink_mt)
           configured beside the rotating file, against the same burst without it
  journal  the event path over the numbered stream (the agent saving its
           position) against the ten signals (ombreld --no-journal-interface);
           ombreld's memory with a full journal at the default bounds; the
           agent's start-up to caught up after N events sent while it was away
  idle     the idle footprint between two schedules a minute
  startup  exec to "Tavrin Starts" and to the event registration, against the
           time the service takes to answer the same calls from ombrelctl
  latency  scan-to-line latency at fixed offered rates: each event carries its
           send time; the agent's figure is when its line reaches the file,
           the reference's when a minimal receiver of the same stream has it;
           then the same run with the writing reference in the agent's place
           (its line found in its file by the same watcher)

Writes one JSON document with every measured figure to FILE. Progress goes to
standard error. Only the standard library is used.
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

SERVICE = "org.ombrel.Ombrel1"
EMITTER = "org.tavrin.BenchEmitter"
EMITTER_PATH = "/org/tavrin/BenchEmitter"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# Lines as the benchmark configures them: "[<epoch seconds>.<nanoseconds>] [level] text".
LINE = re.compile(r"^\[(\d+)\.(\d{9})\] \[(\w+)\] (.*)$")
BARCODE_DATA = re.compile(r"^EVENT:BARCODE:  ASSET INFO: .*; Data: (\d+); BarcodeType:")


def progress(text):
    print(f"  [{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def wait_until(condition, timeout, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def load_average():
    """The 1, 5 and 15 minute load averages now."""
    try:
        with open("/proc/loadavg") as f:
            return [float(x) for x in f.read().split()[:3]]
    except (OSError, ValueError):
        return None


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))
    return ordered[index]


class Processes:
    """Children of one measurement; every one is ended when the block ends."""

    def __init__(self, directory):
        self.directory = directory
        self.children = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for child in reversed(self.children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
        for child in reversed(self.children):
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        return False

    def start(self, name, argv, env, cwd=None, stdout=None):
        log = open(os.path.join(self.directory, name + ".err"), "w")
        child = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                 stdout=stdout if stdout is not None else log, stderr=log)
        self.children.append(child)
        return child


class Setting:
    """One fresh directory with a private bus for one measurement."""

    def __init__(self, args, name):
        self.bin = args.bin
        self.dir = os.path.join(args.work, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.runtime_dir = os.path.join(self.dir, "run")
        os.makedirs(self.runtime_dir, mode=0o700)
        self.socket = os.path.join(self.dir, "bus.sock")
        with open(os.path.join(self.dir, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(socket=self.socket))
        self.env = dict(os.environ)
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + self.socket
        self.env["XDG_RUNTIME_DIR"] = self.runtime_dir
        self.env["STATE_DIRECTORY"] = self.runtime_dir
        self.scanners_file = os.path.join(self.dir, "scanners.xml")
        write_scanners(self.scanners_file, 10)

    def program(self, name):
        return os.path.join(self.bin, name)

    def start_bus(self, procs):
        self.bus = procs.start("dbus-daemon", ["dbus-daemon", "--nofork", "--nopidfile",
                                    "--config-file=" + os.path.join(self.dir, "bus.conf")],
                    self.env)
        if not wait_until(lambda: os.path.exists(self.socket), 10):
            raise RuntimeError("the private dbus-daemon did not start")

    def start_service(self, procs, journal_interface=True):
        """Without `journal_interface` ombreld does not serve org.ombrel.Journal1:
        the agent gets the ten signals, as from a service without the journal."""
        argv = [self.program("ombreld"), "--sim", self.scanners_file]
        if not journal_interface:
            argv.append("--no-journal-interface")
        child = procs.start("ombreld", argv, self.env)
        ok = wait_until(lambda: self.ombrelctl("scanners", check=False).returncode == 0, 10, 0.05)
        if not ok or child.poll() is not None:
            raise RuntimeError("ombreld did not come up on the private bus")
        return child

    def ombrelctl(self, *argv, check=True):
        result = subprocess.run([self.program("ombrelctl"), *argv], env=self.env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if check and result.returncode != 0:
            raise RuntimeError(f"ombrelctl {' '.join(argv)} failed: {result.stderr.strip()}")
        return result

    def write_agent_config(self, log_elements, max_file_kib=8192, metrics=False):
        logs = os.path.join(self.dir, "logs")
        extra = ""
        if metrics:
            textfile = os.path.join(self.dir, "textfile")
            os.makedirs(textfile, exist_ok=True)
            extra = f"""
    <sink type="prometheus_file_sink_mt">
      <property key="log_file_path" value="{textfile}"/>
    </sink>"""
        with open(os.path.join(self.dir, "Tavrin-Config.xml"), "w") as f:
            f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<config><settings>
  <log-elements>{log_elements}</log-elements>
  <spd_log><sinks>
    <sink type="rotating_file_sink_mt">
      <property key="log_file_name" value="Tavrin.log"/>
      <property key="log_file_path" value="{logs}"/>
      <property key="log_pattern" value="[%E.%F] [%l] %v"/>
      <property key="log_level" value="2"/>
      <property key="max_file_size" value="{max_file_kib}"/>
      <property key="max_file_count" value="8"/>
    </sink>{extra}
  </sinks></spd_log>
</settings></config>
""")
        return logs

    def start_agent(self, procs, name="tavrin"):
        return procs.start(name, [self.program("tavrin")], self.env, cwd=self.dir)

    def start_receiver(self, procs, name, sender, path, count, out, idle=15, stamps=False,
                       write=None):
        """`write`: (LOG, line bytes) for the writing reference."""
        argv = [self.program("tavrin-bench-receiver"), "--sender", sender, "--path", path,
                "--count", str(count), "--out", out, "--idle", str(idle)]
        if stamps:
            argv.append("--stamps")
        if write is not None:
            argv += ["--write", write[0], "--line-bytes", str(write[1])]
        if name == "observer" and os.geteuid() == 0 and shutil.which("chrt"):
            # The clock of the bus's delivery: real-time priority, so that the
            # moment it reads the clock is the moment the daemon delivered,
            # not when a busy machine got round to scheduling it.
            argv = ["chrt", "-f", "10", *argv]
        child = procs.start(name, argv, self.env, stdout=subprocess.PIPE)
        line = child.stdout.readline().decode().strip()
        if line != "ready":
            raise RuntimeError(f"{name} did not subscribe ({line!r})")
        return child


def write_scanners(path, count):
    models = ["OM-OH50", "OM-OL30", "OM-OH25"]
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<scanners>']
    for i in range(1, count + 1):
        model = models[(i - 1) % 3]
        serial = f"2{1000000000000 + i}"
        parts.append(
            f'<scanner type="USBOMHID"><scannerID>{i}</scannerID><modelnumber>{model}'
            f"</modelnumber><serialnumber>{serial}</serialnumber><GUID>G{i:031d}</GUID>"
            f"<DoM>01Jan26</DoM><firmware>OMFW-500-R01</firmware><attributes>"
            f'<attribute id="616">CFG-RETAIL-A</attribute>'
            f'<attribute id="20012">{1200 + i}</attribute>'
            f'<attribute id="20013">{40 + i % 7}</attribute>'
            f'<attribute id="30011">{90 - i}</attribute>'
            f"</attributes></scanner>")
    parts.append("</scanners>\n")
    with open(path, "w") as f:
        f.write("".join(parts))


def read_lines(logs):
    """Every parsed line of the rotating files, oldest file first: (ns, level, text)."""
    files = glob.glob(os.path.join(logs, "Tavrin*.log"))

    def age(name):  # Tavrin.3.log is older than Tavrin.1.log, Tavrin.log is newest
        match = re.search(r"Tavrin\.(\d+)\.log$", name)
        return -int(match.group(1)) if match else 0

    lines = []
    for name in sorted(files, key=age):
        with open(name, errors="replace") as f:
            for raw in f:
                match = LINE.match(raw.rstrip("\n"))
                if match:
                    ns = int(match.group(1)) * 1_000_000_000 + int(match.group(2))
                    lines.append((ns, match.group(3), match.group(4)))
    return lines


def log_size(logs):
    total = 0
    for name in glob.glob(os.path.join(logs, "Tavrin*.log")):
        try:
            total += os.path.getsize(name)
        except OSError:
            pass  # rotated away meanwhile
    return total


def count_lines(logs, needle):
    total = 0
    for name in glob.glob(os.path.join(logs, "Tavrin*.log")):
        with open(name, errors="replace") as f:
            total += sum(1 for line in f if needle in line)
    return total


def barcode_line_bytes(logs):
    """The length of the agent's first barcode line, its newline included and
    its label left out (the lines of one run differ only in their label)."""
    for name in sorted(glob.glob(os.path.join(logs, "Tavrin*.log"))):
        with open(name, "rb") as f:
            for raw in f:
                match = LINE.match(raw.decode(errors="replace").rstrip("\n"))
                data = BARCODE_DATA.match(match.group(4)) if match else None
                if data:
                    return len(raw) - len(data.group(1))
    raise RuntimeError(f"no barcode line in {logs}")


def cpu_ns(pid):
    """CPU time of every live thread of `pid`, in ns (schedstat: exact, not in ticks)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def read_times(path):
    with open(path) as f:
        return [int(line) for line in f if line.strip()]


# ---------------------------------------------------------------------------
# 1. The event path


def agent_burst(args, name, observe, metrics=False, journal_interface=True):
    """One burst through ombreld into the agent (with the metrics sink too
    when `metrics`; over the ten signals instead of the numbered stream
    without `journal_interface`). Returns the figures of the run."""
    s = Setting(args, name)
    n = args.events
    logs = s.write_agent_config(
        '<on-barcode enabled="true"/>'
        '<on-agent-start-up enabled="true"><group model="" serial="">'
        "<scanner-attribute-ids>533</scanner-attribute-ids></group></on-agent-start-up>",
        metrics=metrics)
    observer_file = os.path.join(s.dir, "observer.txt")
    with Processes(s.dir) as procs:
        s.start_bus(procs)
        service = s.start_service(procs, journal_interface)
        observer = None
        if observe:
            observer = s.start_receiver(procs, "observer", SERVICE, "/org/ombrel/Ombrel1", n,
                                        observer_file)
        agent = s.start_agent(procs)
        # The start-up read comes after the event registration.
        if not wait_until(lambda: count_lines(logs, "  ASSET INFO:") >= 10, 20, 0.02):
            raise RuntimeError("the agent did not finish its start-up")
        agent_cpu, bus_cpu, sender_cpu = cpu_ns(agent.pid), cpu_ns(s.bus.pid), cpu_ns(service.pid)
        burst = s.ombrelctl("sim", "burst", "1", str(n))
        # The service has sent everything; the agent is done when its files
        # stop growing. Only their sizes are looked at meanwhile: reading
        # them would take CPU from the run being measured.
        last = [-1, time.monotonic()]

        def settled():
            size = log_size(logs)
            if size != last[0]:
                last[0] = size
                last[1] = time.monotonic()
            return time.monotonic() - last[1] > 3.0

        wait_until(settled, 600, 0.1)
        alive = agent.poll() is None
        if alive:
            agent_cpu = cpu_ns(agent.pid) - agent_cpu
        bus_cpu = cpu_ns(s.bus.pid) - bus_cpu
        sender_cpu = cpu_ns(service.pid) - sender_cpu
        if observer is not None:
            observer.wait(timeout=30)
    lines = [(ns, text) for ns, level, text in read_lines(logs) if text.startswith("EVENT:BARCODE:")]
    labels = []
    times = {}
    for ns, text in lines:
        match = BARCODE_DATA.match(text)
        if match:
            label = int(match.group(1))
            labels.append(label)
            times[label] = ns
    unique = set(labels)
    lost = n - len(unique & set(range(1, n + 1)))
    result = {
        "events": n,
        "line_bytes": barcode_line_bytes(logs) if lines else None,
        "lines": len(lines),
        "lost": lost,
        "duplicates": len(labels) - len(unique),
        "agent_alive": alive,
        "burst": burst.stdout.strip(),
        "receiver_cpu_us_per_event": agent_cpu / 1e3 / n if alive else None,
        "bus_cpu_us_per_event": bus_cpu / 1e3 / n,
        "sender_cpu_us_per_event": sender_cpu / 1e3 / n,
        # The agent saves it only when it follows the numbered stream.
        "position_file": os.path.exists(os.path.join(s.runtime_dir, "event-position")),
        "no_journal_said": count_lines(logs, "keeps no journal of its events") > 0,
    }
    if len(lines) >= 2:
        result["rate"] = (len(lines) - 1) / ((lines[-1][0] - lines[0][0]) / 1e9)
    if observe:
        seen = read_times(observer_file)
        latencies = [(times[i + 1] - t) / 1e3 for i, t in enumerate(seen) if (i + 1) in times]
        result["observed"] = len(seen)
        result["latency_us"] = {"p50": percentile(latencies, 0.50),
                                "p99": percentile(latencies, 0.99)}
    return result


def reference_burst(args, name, observe, line_bytes=None):
    """The same burst from the minimal sender to the minimal receiver; with
    `line_bytes`, to the writing reference, which writes a line of that many
    bytes plus the label for each event."""
    s = Setting(args, name)
    n = args.events
    received_file = os.path.join(s.dir, "received.txt")
    observer_file = os.path.join(s.dir, "observer.txt")
    written_file = os.path.join(s.dir, "written.log")
    with Processes(s.dir) as procs:
        s.start_bus(procs)
        observer = None
        if observe:
            observer = s.start_receiver(procs, "observer", EMITTER, EMITTER_PATH, n, observer_file)
        receiver = s.start_receiver(
            procs, "receiver", EMITTER, EMITTER_PATH, n, received_file,
            write=(written_file, line_bytes) if line_bytes is not None else None)
        bus_cpu = cpu_ns(s.bus.pid)
        emitter = subprocess.run(
            [s.program("tavrin-bench-emitter"), "--scanners", s.scanners_file, "--id", "1",
             "--count", str(n)], env=s.env, stdin=subprocess.DEVNULL, capture_output=True,
            text=True)
        if emitter.returncode != 0:
            raise RuntimeError("tavrin-bench-emitter failed: " + emitter.stderr.strip())
        bus_cpu = cpu_ns(s.bus.pid) - bus_cpu
        receiver_says = receiver.communicate(timeout=120)[0].decode().split()
        if observer is not None:
            observer.wait(timeout=120)
    received = read_times(received_file)
    receiver_cpu = float(receiver_says[-1]) if receiver_says[-2:-1] == ["cpu"] else None
    emitter_says = emitter.stdout.split()
    sender_cpu = float(emitter_says[-1]) if emitter_says[-2:-1] == ["cpu"] else None
    if line_bytes is not None:
        with open(written_file, "rb") as f:
            written = sum(1 for _ in f)
        received = received[:written]  # a line not written is a lost event here
    result = {"events": n, "lines": len(received), "lost": n - len(received),
              "burst": emitter.stdout.strip(),
              "receiver_cpu_us_per_event": receiver_cpu * 1e6 / n if receiver_cpu else None,
              "bus_cpu_us_per_event": bus_cpu / 1e3 / n,
              "sender_cpu_us_per_event": sender_cpu * 1e6 / n if sender_cpu else None}
    if len(received) >= 2:
        result["rate"] = (len(received) - 1) / ((received[-1] - received[0]) / 1e9)
    if observe:
        seen = read_times(observer_file)
        latencies = [(r - t) / 1e3 for r, t in zip(received, seen)]
        result["observed"] = len(seen)
        result["latency_us"] = {"p50": percentile(latencies, 0.50),
                                "p99": percentile(latencies, 0.99)}
    return result


def event_path(args):
    # One burst gives both figures: the rate, and with the subscriber that
    # clocks the bus's delivery, the latency. That subscriber is one more
    # recipient for the daemon in the agent's runs and the reference's alike.
    # The writing reference writes lines of the length the agent's run of the
    # same repetition wrote.
    runs = {"agent": [], "reference": [], "writing": []}
    for r in range(args.repeat):
        for kind in ("agent", "reference", "writing"):
            progress(f"event path: {kind} run {r + 1}/{args.repeat}, {args.events} events")
            if kind == "agent":
                # On the ten signals, as the references: the subscriber that
                # clocks the bus's delivery hears BarcodeEvent only, which
                # ombreld does not send to an agent on the numbered stream
                # (the journal part compares the two paths).
                result = agent_burst(args, f"event-{kind}-{r}", True, journal_interface=False)
            else:
                line_bytes = None
                if kind == "writing":
                    line_bytes = runs["agent"][-1]["line_bytes"]
                    if line_bytes is None:
                        raise RuntimeError("the agent's run wrote no barcode line")
                result = reference_burst(args, f"event-{kind}-{r}", True, line_bytes)
                result["line_bytes"] = line_bytes
            progress(f"  rate {result.get('rate', 0):,.0f}/s, lost {result['lost']}, "
                     f"p50 {result['latency_us']['p50'] or 0:.0f} us, "
                     f"p99 {result['latency_us']['p99'] or 0:.0f} us")
            runs[kind].append(result)

    def median(kind, key, sub=None):
        values = [r[key][sub] if sub else r[key] for r in runs[kind]
                  if (r.get(key) is not None and (sub is None or r[key][sub] is not None))]
        return statistics.median(values) if values else None

    # Each agent run is followed by a reference run: their ratio is taken
    # pair by pair, so that a change of the machine's load between
    # repetitions does not enter it.
    def pairs(numerator, denominator, key):
        return [a[key] / b[key] for a, b in zip(runs[numerator], runs[denominator])
                if a.get(key) and b.get(key)]

    paired = pairs("agent", "reference", "rate")
    cpu_key = "receiver_cpu_us_per_event"
    return {
        "events": args.events,
        "repetitions": args.repeat,
        "paired_ratios": paired,
        "ratio": statistics.median(paired) if paired else None,
        "agent_rate": median("agent", "rate"),
        "reference_rate": median("reference", "rate"),
        "agent_lost": max(r["lost"] for r in runs["agent"]),
        "reference_lost": max(r["lost"] for r in runs["reference"]),
        "writing_rate": median("writing", "rate"),
        "writing_lost": max(r["lost"] for r in runs["writing"]),
        "writing_cpu_us_per_event": median("writing", cpu_key),
        "line_bytes": [r["line_bytes"] for r in runs["agent"]],
        "paired_ratios_to_writing": pairs("agent", "writing", "rate"),
        "paired_writing_ratios": pairs("writing", "reference", "rate"),
        "paired_cpu_ratios": pairs("agent", "reference", cpu_key),
        "paired_cpu_ratios_to_writing": pairs("agent", "writing", cpu_key),
        "paired_writing_cpu_ratios": pairs("writing", "reference", cpu_key),
        "agent_cpu_us_per_event": median("agent", "receiver_cpu_us_per_event"),
        "reference_cpu_us_per_event": median("reference", "receiver_cpu_us_per_event"),
        "bus_cpu_us_per_event_agent_run": median("agent", "bus_cpu_us_per_event"),
        "bus_cpu_us_per_event_reference_run": median("reference", "bus_cpu_us_per_event"),
        "sender_cpu_us_per_event_agent_run": median("agent", "sender_cpu_us_per_event"),
        "sender_cpu_us_per_event_reference_run": median("reference", "sender_cpu_us_per_event"),
        "agent_latency_p50_us": median("agent", "latency_us", "p50"),
        "agent_latency_p99_us": median("agent", "latency_us", "p99"),
        "reference_latency_p50_us": median("reference", "latency_us", "p50"),
        "reference_latency_p99_us": median("reference", "latency_us", "p99"),
        "runs": runs,
    }


def metrics_event_path(args):
    # The same burst into the agent, without and with the metrics sink, run
    # by run; each pair's ratio keeps a change of the machine's load between
    # repetitions out of it.
    runs = {"without": [], "with": []}
    for r in range(args.repeat):
        for kind in ("without", "with"):
            progress(f"event path {kind} the metrics sink: run {r + 1}/{args.repeat}, "
                     f"{args.events} events")
            result = agent_burst(args, f"metrics-{kind}-{r}", False, metrics=kind == "with")
            progress(f"  rate {result.get('rate', 0):,.0f}/s, lost {result['lost']}")
            runs[kind].append(result)
    paired = [a["rate"] / b["rate"] for a, b in zip(runs["with"], runs["without"])
              if a.get("rate") and b.get("rate")]

    def median(kind, key):
        values = [r[key] for r in runs[kind] if r.get(key) is not None]
        return statistics.median(values) if values else None

    return {
        "events": args.events,
        "repetitions": args.repeat,
        "paired_ratios": paired,
        "ratio": statistics.median(paired) if paired else None,
        "with_rate": median("with", "rate"),
        "without_rate": median("without", "rate"),
        "with_lost": max(r["lost"] for r in runs["with"]),
        "without_lost": max(r["lost"] for r in runs["without"]),
        "with_cpu_us_per_event": median("with", "receiver_cpu_us_per_event"),
        "without_cpu_us_per_event": median("without", "receiver_cpu_us_per_event"),
        "runs": runs,
    }


# ---------------------------------------------------------------------------
# 1a. The journal: the numbered stream against the ten signals, ombreld's
#     memory with a full journal, the agent's catch-up


def stream_against_signals(args):
    # The same burst into the agent over the numbered stream (its position
    # file saved as it goes) and over the ten signals (ombreld without its
    # journal interface, as a service without the journal), run by run; each
    # pair's ratio keeps a change of the machine's load out of it. ombreld
    # journals every event in both.
    runs = {"stream": [], "signals": []}
    for r in range(args.repeat):
        for kind in ("stream", "signals"):
            progress(f"journal: event path over the {kind}: run {r + 1}/{args.repeat}, "
                     f"{args.events} events")
            result = agent_burst(args, f"journal-{kind}-{r}", False,
                                 journal_interface=kind == "stream")
            progress(f"  rate {result.get('rate', 0):,.0f}/s, lost {result['lost']}")
            runs[kind].append(result)
    paired = [a["rate"] / b["rate"] for a, b in zip(runs["stream"], runs["signals"])
              if a.get("rate") and b.get("rate")]

    def median(kind, key):
        values = [r[key] for r in runs[kind] if r.get(key) is not None]
        return statistics.median(values) if values else None

    return {
        "events": args.events,
        "repetitions": args.repeat,
        "paired_ratios": paired,
        "ratio": statistics.median(paired) if paired else None,
        "stream_rate": median("stream", "rate"),
        "signals_rate": median("signals", "rate"),
        "stream_lost": max(r["lost"] for r in runs["stream"]),
        "signals_lost": max(r["lost"] for r in runs["signals"]),
        "stream_cpu_us_per_event": median("stream", "receiver_cpu_us_per_event"),
        "signals_cpu_us_per_event": median("signals", "receiver_cpu_us_per_event"),
        # The switch did what it says: the stream's runs saved a position,
        # the signals' runs were told there is no journal.
        "stream_position_saved": all(r["position_file"] for r in runs["stream"]),
        "signals_without_journal": all(r["no_journal_said"] for r in runs["signals"]),
        "agent_died": sum(1 for kind in runs for r in runs[kind] if not r["agent_alive"]),
        "runs": runs,
    }


# The simulator's barcode events fill the default byte bound before the
# count bound; a burst of the count bound fills whichever comes first.
DEFAULT_JOURNAL_EVENTS = 100000
DEFAULT_JOURNAL_BYTES = 32 * 1024 * 1024


def journal_memory(args):
    """ombreld's memory with its journal empty, then full at the default bounds."""
    s = Setting(args, "journal-memory")
    with Processes(s.dir) as procs:
        s.start_bus(procs)
        service = s.start_service(procs)
        time.sleep(1.0)
        empty = proc_figures(service.pid)
        progress(f"journal: filling ombreld's journal with {DEFAULT_JOURNAL_EVENTS:,} events")
        burst = s.ombrelctl("sim", "burst", "1", str(DEFAULT_JOURNAL_EVENTS))
        time.sleep(1.0)
        if service.poll() is not None:
            raise RuntimeError("ombreld ended while its journal was being filled")
        full = proc_figures(service.pid)
    progress(f"  RSS {empty['rss_kib']:,} KiB empty, {full['rss_kib']:,} KiB full; "
             f"PSS {empty['pss_kib']:,} / {full['pss_kib']:,} KiB")
    return {"events": DEFAULT_JOURNAL_EVENTS, "journal_bytes_bound": DEFAULT_JOURNAL_BYTES,
            "burst": burst.stdout.strip(),
            "empty": {k: empty[k] for k in ("rss_kib", "pss_kib", "anonymous_kib")},
            "full": {k: full[k] for k in ("rss_kib", "pss_kib", "anonymous_kib")}}


CAUGHT_UP = re.compile(r"^Caught up with (\d+) event\(s\) sent while the agent was away")
NOT_LOGGED = re.compile(r"^(\d+) event\(s\) sent while the agent was away could not be logged: "
                        r"(\d+) no longer in the journal of service instance \w+, (\d+) too large")


def catch_up(args, missed):
    """The agent stopped, `missed` barcodes sent meanwhile, the agent started
    again: the time from its exec to its "Caught up with" line, and the
    events replayed and reported as not loggable."""
    s = Setting(args, "journal-catch-up")
    logs = s.write_agent_config('<on-barcode enabled="true"/>', max_file_kib=262144)
    position = os.path.join(s.runtime_dir, "event-position")
    with Processes(s.dir) as procs:
        s.start_bus(procs)
        service = s.start_service(procs)
        agent = s.start_agent(procs, "tavrin-first")
        # A position to come back to: one event logged and saved. A scan sent
        # before the agent subscribed is older than its first position: never
        # logged, and not among the missed events either.
        sent_before = 0
        while count_lines(logs, "EVENT:BARCODE:") == 0:
            if sent_before == 10 or agent.poll() is not None:
                raise RuntimeError("the agent logged no barcode before it was stopped")
            s.ombrelctl("sim", "scan", "1", "0")
            sent_before += 1
            wait_until(lambda: count_lines(logs, "EVENT:BARCODE:") > 0, 3, 0.05)
        # Its start-up finished: once, stopped 2 ms after it had caught up
        # with a scan sent before it subscribed, the agent saved no position.
        time.sleep(1.0)
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=30)
        if not os.path.exists(position):
            raise RuntimeError(f"the agent saved no position at its stop ({position})")
        before = count_lines(logs, "EVENT:BARCODE:")
        progress(f"journal: agent stopped, {missed:,} events while it is away")
        s.ombrelctl("sim", "burst", "1", str(missed))
        started_ns = time.time_ns()
        agent = s.start_agent(procs, "tavrin-second")

        def caught_up():
            return count_lines(logs, "Caught up with ") > 0 or agent.poll() is not None

        wait_until(caught_up, 600, 0.05)
        alive = agent.poll() is None
    caught_ns = None
    replayed_said = None
    gone = too_large = 0
    for ns, level, text in read_lines(logs):
        match = CAUGHT_UP.match(text)
        if match and ns >= started_ns:
            caught_ns, replayed_said = ns, int(match.group(1))
        match = NOT_LOGGED.match(text)
        if match:
            gone, too_large = int(match.group(2)), int(match.group(3))
    lines = count_lines(logs, "EVENT:BARCODE:") - before
    result = {"missed": missed, "agent_alive": alive, "replayed_lines": lines,
              "replayed_said": replayed_said, "not_logged_gone": gone,
              "not_logged_too_large": too_large,
              # Every missed event is either logged or counted as not logged.
              "unaccounted": missed - lines - gone - too_large}
    if caught_ns is not None:
        seconds = (caught_ns - started_ns) / 1e9
        result["seconds_to_caught_up"] = seconds
        result["rate"] = lines / seconds if seconds > 0 else None
    progress(f"  replayed {lines:,} in {result.get('seconds_to_caught_up', 0):.2f} s, "
             f"not logged {gone + too_large:,}")
    return result


def journal(args):
    # Each of the three on its own: one that fails leaves the others' rows.
    def attempt(part, *part_args):
        try:
            return part(args, *part_args)
        except (RuntimeError, subprocess.TimeoutExpired, OSError) as error:
            progress(f"journal: {part.__name__}: FAILED: {error}")
            return {"error": str(error)}

    result = attempt(stream_against_signals)
    result["memory"] = attempt(journal_memory)
    result["catch_up"] = attempt(catch_up, args.catch_up_events)
    return result


# ---------------------------------------------------------------------------
# 1b. Scan-to-line latency at fixed offered rates

LATENCY_RATES = (1000, 5000)


def read_pairs(path):
    """"STAMP TIME" lines -> {stamp: time} (ns), the first time of each stamp."""
    pairs = {}
    try:
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2 and fields[0].isdigit():
                    pairs.setdefault(int(fields[0]), int(fields[1]))
    except OSError:
        pass
    return pairs


def latency_once(args, rate, r, line_bytes=None):
    """One stream at `rate` events/s, received at once by a writer and by the
    minimal receiver; the watcher finds the writer's lines in its file.

    Without `line_bytes` the writer is the agent: it starts against ombreld;
    then the emitter takes the service's name over (ombreld has gone), so the
    agent accepts its events as the service's. With `line_bytes` the writer
    is the writing reference, writing lines of that many bytes plus the label
    in the agent's place, everything else the same. The emitter stamps each
    label with its send time."""
    writer = "agent" if line_bytes is None else "writing"
    s = Setting(args, f"latency-{rate}-{r}-{writer}")
    n = max(100, int(rate * args.latency_seconds))
    # Large enough that the file does not rotate during the run.
    logs = s.write_agent_config('<on-barcode enabled="true"/>', max_file_kib=1048576)
    reference_file = os.path.join(s.dir, "reference.txt")
    writer_file = os.path.join(s.dir, "writer.txt")
    with Processes(s.dir) as procs:
        s.start_bus(procs)
        # The emitter sends the ten signals only and answers no call: an agent
        # on ombreld's numbered stream would go on waiting for that stream
        # after the switch (every event lost). Without the journal interface
        # the agent is on the ten signals from the start, the path that the
        # emitter imitates; the stream's cost is the journal part's row.
        service = s.start_service(procs, journal_interface=False)
        if writer == "agent":
            child = s.start_agent(procs)
            if not wait_until(lambda: count_lines(logs, "Tavrin Starts") >= 1, 20, 0.02):
                raise RuntimeError("the agent did not start")
            time.sleep(1)  # its start-up calls are answered
            # One barcode before the stream: the length of the agent's line
            # here, for the writing reference's run.
            s.ombrelctl("sim", "burst", "1", "1")
            if not wait_until(lambda: count_lines(logs, "EVENT:BARCODE:") >= 1, 10, 0.02):
                raise RuntimeError("the agent did not log the first barcode")
            line_bytes = barcode_line_bytes(logs)
            written = os.path.join(logs, "Tavrin.log")
        service.send_signal(signal.SIGTERM)
        service.wait(timeout=10)
        # The writer subscribes before the minimal receiver in both runs: the
        # bus daemon delivers in the order of subscription, and the first
        # woken tends to wait for the core the daemon still runs on.
        if writer == "writing":
            written = os.path.join(s.dir, "written.log")
            with open(written, "w"):
                pass  # the watcher needs the file to exist
            child = s.start_receiver(procs, "writing", SERVICE, "/org/ombrel/Ombrel1", n,
                                     os.path.join(s.dir, "arrivals.txt"), idle=15,
                                     write=(written, line_bytes))
        reference = s.start_receiver(procs, "reference", SERVICE, "/org/ombrel/Ombrel1", n,
                                     reference_file, idle=15, stamps=True)
        argv = [s.program("tavrin-bench-line-watcher"), "--file", written, "--out", writer_file,
                "--count", str(n)]
        if os.geteuid() == 0 and shutil.which("chrt"):
            argv = ["chrt", "-f", "10", *argv]
        watcher = procs.start("watcher", argv, s.env, stdout=subprocess.PIPE)
        if watcher.stdout.readline().decode().strip() != "ready":
            raise RuntimeError("the line watcher did not start")
        cpu_before = cpu_ns(child.pid)
        emitter = subprocess.run(
            [s.program("tavrin-bench-emitter"), "--scanners", s.scanners_file, "--id", "1",
             "--count", str(n), "--rate", str(rate), "--stamp", "--name", SERVICE,
             "--path", "/org/ombrel/Ombrel1", "--settle", "1"],
            env=s.env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if emitter.returncode != 0:
            raise RuntimeError("tavrin-bench-emitter failed: " + emitter.stderr.strip())
        reference.wait(timeout=60)
        watcher.wait(timeout=60)
        if writer == "agent":
            writer_cpu = cpu_ns(child.pid) - cpu_before
        else:
            # Its own report: its CPU until the last event, its start taken
            # away with the figure from before the stream.
            child.wait(timeout=60)
            says = child.stdout.read().decode().split()
            writer_cpu = (float(says[-1]) * 1e9 - cpu_before) if says[-2:-1] == ["cpu"] else None
    writer_seen = read_pairs(writer_file)
    reference_seen = read_pairs(reference_file)
    stamps = sorted(reference_seen)

    def figures(seen):
        latencies = [(seen[stamp] - stamp) / 1e3 for stamp in stamps if stamp in seen]
        return {"p50": percentile(latencies, 0.50), "p99": percentile(latencies, 0.99),
                "max": max(latencies) if latencies else None, "events": len(latencies)}

    return {"rate": rate, "events": n, "emitter": emitter.stdout.strip(),
            "writer": figures(writer_seen), "reference": figures(reference_seen),
            "line_bytes": line_bytes, "writer_lost": n - len(writer_seen),
            "reference_lost": n - len(reference_seen),
            "writer_cpu_us_per_event": writer_cpu / 1e3 / n if writer_cpu is not None else None,
            "load_average": load_average()}


def latency(args):
    """Each repetition: the agent's run, then the writing reference's run in
    its place, each with the minimal receiver on its stream. The agent
    against the minimal receiver of its own run is the issue's figure; the
    writing reference against the minimal receiver of its run is the floor;
    the agent against the writing reference pairs the two runs."""
    result = {"rates": {}}
    for rate in LATENCY_RATES:
        runs = []
        for r in range(args.repeat):
            progress(f"latency: {rate} events/s, run {r + 1}/{args.repeat}")
            agent_run = latency_once(args, rate, r)
            writing_run = latency_once(args, rate, r, agent_run["line_bytes"])
            run = {"agent": agent_run["writer"], "reference": agent_run["reference"],
                   "writing": writing_run["writer"],
                   "writing_reference": writing_run["reference"],
                   "line_bytes": agent_run["line_bytes"],
                   "agent_lost": agent_run["writer_lost"],
                   "writing_lost": writing_run["writer_lost"],
                   "agent_cpu_us_per_event": agent_run["writer_cpu_us_per_event"],
                   "writing_cpu_us_per_event": writing_run["writer_cpu_us_per_event"],
                   "load_average": agent_run["load_average"],
                   "writing_load_average": writing_run["load_average"],
                   "emitter": [agent_run["emitter"], writing_run["emitter"]]}
            progress(f"  agent p50 {run['agent']['p50'] or 0:.0f} us, p99 "
                     f"{run['agent']['p99'] or 0:.0f} us; reference p50 "
                     f"{run['reference']['p50'] or 0:.0f} us, p99 "
                     f"{run['reference']['p99'] or 0:.0f} us; lost {run['agent_lost']}")
            progress(f"  writing reference p50 {run['writing']['p50'] or 0:.0f} us, p99 "
                     f"{run['writing']['p99'] or 0:.0f} us; its run's reference p50 "
                     f"{run['writing_reference']['p50'] or 0:.0f} us, p99 "
                     f"{run['writing_reference']['p99'] or 0:.0f} us; lost "
                     f"{run['writing_lost']}")
            runs.append(run)

        def median(who, key):
            values = [run[who][key] for run in runs if run[who][key] is not None]
            return statistics.median(values) if values else None

        def paired(numerator, denominator, key):
            return [run[numerator][key] / run[denominator][key] for run in runs
                    if run[numerator][key] and run[denominator][key]]

        result["rates"][str(rate)] = {
            "agent_p50_us": median("agent", "p50"), "agent_p99_us": median("agent", "p99"),
            "reference_p50_us": median("reference", "p50"),
            "reference_p99_us": median("reference", "p99"),
            "writing_p50_us": median("writing", "p50"),
            "writing_p99_us": median("writing", "p99"),
            "writing_reference_p50_us": median("writing_reference", "p50"),
            "writing_reference_p99_us": median("writing_reference", "p99"),
            "paired_p99_ratios": paired("agent", "reference", "p99"),
            "paired_p50_ratios": paired("agent", "reference", "p50"),
            "paired_p99_ratios_to_writing": paired("agent", "writing", "p99"),
            "paired_p50_ratios_to_writing": paired("agent", "writing", "p50"),
            "paired_writing_p99_ratios": paired("writing", "writing_reference", "p99"),
            "paired_writing_p50_ratios": paired("writing", "writing_reference", "p50"),
            "agent_lost": max(run["agent_lost"] for run in runs),
            "writing_lost": max(run["writing_lost"] for run in runs),
            "load_average": [run["load_average"] for run in runs],
            "runs": runs}
    return result


# ---------------------------------------------------------------------------
# 4. Idle footprint


def proc_figures(pid):
    def fields(path):
        values = {}
        with open(path) as f:
            for line in f:
                key, _, value = line.partition(":")
                values[key.strip()] = value.strip()
        return values

    status = fields(f"/proc/{pid}/status")
    rollup = fields(f"/proc/{pid}/smaps_rollup")
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            task = fields(f"/proc/{pid}/task/{tid}/status")
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # a thread that ended meanwhile
        threads[tid] = {"name": name,
                        "voluntary": int(task["voluntary_ctxt_switches"]),
                        "involuntary": int(task["nonvoluntary_ctxt_switches"])}
    return {
        "rss_kib": int(status["VmRSS"].split()[0]),
        "hwm_kib": int(status["VmHWM"].split()[0]),
        "pss_kib": int(rollup["Pss"].split()[0]),
        "anonymous_kib": int(rollup["Anonymous"].split()[0]),
        "threads": int(status["Threads"]),
        # utime and stime: fields 14 and 15 of stat, the 12th and 13th after the name
        "cpu_seconds": (int(stat[11]) + int(stat[12])) / ticks,
        "cpu_ns": cpu_ns(pid),
        "per_thread": threads,
    }


def kib_by_mapping(pid, field, top=8):
    """The largest parts of `pid` by an smaps field ("Rss", "Pss"), KiB by file
    name ([heap], [stack], anonymous)."""
    sizes = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if not fields[0].endswith(":") or "-" in fields[0]:
                name = os.path.basename(fields[5]) if len(fields) > 5 else "[anonymous]"
            elif fields[0] == field + ":":
                sizes[name] = sizes.get(name, 0) + int(fields[1])
    ordered = sorted(sizes.items(), key=lambda item: -item[1])
    return dict(ordered[:top])


def thread_wakeups(start, end):
    """Voluntary context switches of each thread between two proc_figures."""
    per_thread = {}
    for tid, figures in end["per_thread"].items():
        before = start["per_thread"].get(tid, {"voluntary": 0, "involuntary": 0})
        per_thread[tid] = {"name": figures["name"],
                           "wakeups": figures["voluntary"] - before["voluntary"],
                           "preempted": figures["involuntary"] - before["involuntary"]}
    return per_thread, sum(t["wakeups"] for t in per_thread.values())


def idle_footprint(args):
    s = Setting(args, "idle")
    # Two schedules a minute, placed so that both run a few seconds after the
    # start and the idle window falls between them and their next runs.
    first = (int(time.time()) + 5) % 60
    second = (first + 1) % 60
    logs = s.write_agent_config(
        '<get-statistics enabled="true"><group model="" serial="" '
        f'schedule="{first} * * * * *"><scanner-attribute-ids>20012,20013'
        "</scanner-attribute-ids></group></get-statistics>"
        '<check-health enabled="true"><group model="" serial="" '
        f'schedule="{second} * * * * *"><scanner-attribute-ids>30011'
        "</scanner-attribute-ids></group></check-health>"
        '<on-config-name-change enabled="true"/>')
    with Processes(s.dir) as procs:
        s.start_bus(procs)
        s.start_service(procs)
        agent = s.start_agent(procs)
        progress("idle footprint: waiting for both scheduled reads")
        if not wait_until(lambda: count_lines(logs, "EVENT:HEALTH:") >= 10, 75, 0.1):
            raise RuntimeError("the agent's health read did not come")
        time.sleep(2)  # the watch's workers end, the last lines are out
        # The reference: a minimal client subscribed to the same service,
        # idle in the same window.
        reference = s.start_receiver(procs, "reference", SERVICE, "/org/ombrel/Ombrel1",
                                     1, os.path.join(s.dir, "reference.txt"), idle=3600)
        monitor_file = os.path.join(s.dir, "monitor.txt")
        monitor = procs.start("dbus-monitor", ["dbus-monitor", "--address", s.env["DBUS_SYSTEM_BUS_ADDRESS"], "--profile"],
                              s.env, stdout=open(monitor_file, "w"))
        time.sleep(0.5)
        lines_before = len(read_lines(logs))
        start = proc_figures(agent.pid)
        reference_start = proc_figures(reference.pid)
        started = time.monotonic()
        progress(f"idle footprint: measuring {args.idle_seconds} s")
        time.sleep(args.idle_seconds)
        end = proc_figures(agent.pid)
        reference_end = proc_figures(reference.pid)
        rss_parts = kib_by_mapping(agent.pid, "Rss")
        pss_parts = kib_by_mapping(agent.pid, "Pss")
        seconds = time.monotonic() - started
        lines_after = len(read_lines(logs))
        monitor.send_signal(signal.SIGTERM)
        monitor.wait(timeout=5)
    # Messages on the bus during the window, other than the monitor's own set-up.
    with open(monitor_file) as f:
        bus_messages = sum(1 for line in f
                           if line[:2] in ("sig", "mc", "mr", "er") and "Monitoring" not in line
                           and "NameAcquired" not in line and "NameLost" not in line)
    per_thread, wakeups = thread_wakeups(start, end)
    reference_threads, reference_wakeups = thread_wakeups(reference_start, reference_end)
    return {
        "reference": {
            "rss_kib": reference_end["rss_kib"],
            "pss_kib": reference_end["pss_kib"],
            "anonymous_kib": reference_end["anonymous_kib"],
            "threads": reference_end["threads"],
            "cpu_seconds_idle": (reference_end["cpu_ns"] - reference_start["cpu_ns"]) / 1e9,
            "wakeups": reference_wakeups,
            "wakeups_per_second": reference_wakeups / seconds,
            "per_thread": reference_threads,
        },
        "idle_seconds": seconds,
        "rss_kib": end["rss_kib"],
        "hwm_kib": end["hwm_kib"],
        "rss_kib_by_mapping": rss_parts,
        "pss_kib_by_mapping": pss_parts,
        "pss_kib": end["pss_kib"],
        "anonymous_kib": end["anonymous_kib"],
        "threads": end["threads"],
        "cpu_seconds_total": max(end["cpu_seconds"], end["cpu_ns"] / 1e9),
        "cpu_seconds_idle": (end["cpu_ns"] - start["cpu_ns"]) / 1e9,
        "wakeups": wakeups,
        "wakeups_per_second": wakeups / seconds,
        "bus_messages": bus_messages,
        "lines_during_window": lines_after - lines_before,
        "per_thread": per_thread,
    }


# ---------------------------------------------------------------------------
# 5. Start-up

MONITOR_CALL = re.compile(r"^method call time=(\d+)\.(\d+) sender=(\S+) -> destination=(\S+) "
                          r"serial=(\d+) .*member=(\w+)")
MONITOR_RETURN = re.compile(r"^(?:method return|error) time=(\d+)\.(\d+) sender=(\S+) -> "
                            r"destination=(\S+) serial=\d+ reply_serial=(\d+)")


def read_monitor(path):
    """Calls to the service with their reply times, in order: dicts of sender,
    member, first argument, call and reply time (ns)."""
    calls = []
    pending = {}
    current = None
    with open(path, errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            call = MONITOR_CALL.match(line)
            if call:
                current = {"sender": call.group(3), "destination": call.group(4),
                           "member": call.group(6), "argument": None, "text": "",
                           "call_ns": int(call.group(1)) * 10**9 + int(call.group(2)) * 1000,
                           "reply_ns": None}
                pending[(call.group(3), call.group(5))] = current
                calls.append(current)
                continue
            reply = MONITOR_RETURN.match(line)
            if reply:
                key = (reply.group(4), reply.group(5))
                if key in pending:
                    pending.pop(key)["reply_ns"] = (int(reply.group(1)) * 10**9
                                                    + int(reply.group(2)) * 1000)
                current = None
                continue
            if current is not None and line.startswith("   "):
                if current["argument"] is None:
                    current["argument"] = line.strip()
                current["text"] += line.strip()
            else:
                current = None
    return [c for c in calls if c["destination"] == SERVICE]


def start_up_once(args, r):
    s = Setting(args, f"startup-{r}")
    logs = s.write_agent_config("")
    monitor_file = os.path.join(s.dir, "monitor.txt")
    with Processes(s.dir) as procs:
        s.start_bus(procs)
        s.start_service(procs)
        procs.start("dbus-monitor", ["dbus-monitor", "--address", s.env["DBUS_SYSTEM_BUS_ADDRESS"],
                                     f"type='method_call',destination='{SERVICE}'",
                                     "type='method_return'", "type='error'"],
                    s.env, stdout=open(monitor_file, "w"))
        time.sleep(0.3)
        exec_ns = time.time_ns()
        agent = s.start_agent(procs)

        def registered():
            return any(c["member"] == "ExecCommand" and c["argument"] == "int32 1001"
                       and c["reply_ns"] for c in read_monitor(monitor_file))

        if not wait_until(registered, 20, 0.02):
            raise RuntimeError("the agent did not register for events")
        agent_calls = [c for c in read_monitor(monitor_file)]
        agent_sender = next(c["sender"] for c in agent_calls if c["argument"] == "int32 1001")
        # The same calls from ombrelctl: the listing, the attribute get of
        # each scanner with the list the agent asked for, the registration.
        asked = next((re.search(r"<attrib_list>(.*?)</attrib_list>", c["text"])
                      for c in agent_calls if c["argument"] == "int32 5001"), None)
        attributes = asked.group(1) if asked else "533"
        ctl_started = time.monotonic()
        s.ombrelctl("scanners")
        for i in range(1, 11):
            s.ombrelctl("attr-get", str(i), attributes)
        s.ombrelctl("monitor", "--count", "1", "--timeout", "1", check=False)
        ctl_seconds = time.monotonic() - ctl_started
        time.sleep(0.3)
        all_calls = read_monitor(monitor_file)
    starts = [ns for ns, level, text in read_lines(logs) if text == "Tavrin Starts"]
    if not starts:
        raise RuntimeError("no \"Tavrin Starts\" line")
    registration = next(c for c in all_calls
                        if c["sender"] == agent_sender and c["argument"] == "int32 1001")
    agent_side = [c for c in all_calls if c["sender"] == agent_sender
                  and c["call_ns"] <= registration["call_ns"]]
    # One ombrelctl call for each of the agent's, matched by method and first
    # argument (ombrelctl opens the service once per process: one Open counts).
    ctl_pool = [c for c in all_calls if c["sender"] != agent_sender]
    ctl_side = []
    for wanted in agent_side:
        match = next((c for c in ctl_pool if c["member"] == wanted["member"]
                      and c["argument"] == wanted["argument"]), None)
        if match is not None:
            ctl_pool.remove(match)
            ctl_side.append(match)

    def answer_ms(calls):
        return sum(c["reply_ns"] - c["call_ns"] for c in calls if c["reply_ns"]) / 1e6

    return {
        "to_tavrin_starts_ms": (starts[0] - exec_ns) / 1e6,
        "to_registration_ms": (registration["reply_ns"] - exec_ns) / 1e6,
        "agent_calls": [f"{c['member']} {c['argument'] or ''}".strip() for c in agent_side],
        "service_time_for_agent_ms": answer_ms(agent_side),
        "reference_ms": answer_ms(ctl_side),
        "reference_calls": len(ctl_side),
        "ombrelctl_wall_ms": ctl_seconds * 1e3,
    }


def start_up(args):
    runs = []
    for r in range(args.repeat + 2):
        progress(f"start-up: run {r + 1}/{args.repeat + 2}")
        runs.append(start_up_once(args, r))

    def median(key):
        return statistics.median(run[key] for run in runs)

    return {
        "repetitions": len(runs),
        "to_tavrin_starts_ms": median("to_tavrin_starts_ms"),
        "to_registration_ms": median("to_registration_ms"),
        "service_time_for_agent_ms": median("service_time_for_agent_ms"),
        "reference_ms": median("reference_ms"),
        "ombrelctl_wall_ms": median("ombrelctl_wall_ms"),
        "runs": runs,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="directory of tavrin, ombreld, ombrelctl")
    parser.add_argument("--work", required=True, help="scratch directory (emptied)")
    parser.add_argument("--out", required=True, help="JSON file to write")
    parser.add_argument("--only", default="event,metrics,journal,latency,idle,startup")
    parser.add_argument("--latency-seconds", type=float, default=5.0,
                        help="length of each fixed-rate stream")
    parser.add_argument("--events", type=int, default=200000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--idle-seconds", type=int, default=30)
    parser.add_argument("--catch-up-events", type=int, default=100000,
                        help="events sent while the agent is away in the catch-up run")
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    args.bin = os.path.abspath(args.bin)
    os.makedirs(args.work, exist_ok=True)
    for program in ("tavrin", "ombreld", "ombrelctl", "tavrin-bench-emitter",
                    "tavrin-bench-receiver", "tavrin-bench-line-watcher"):
        if not os.access(os.path.join(args.bin, program), os.X_OK):
            sys.exit(f"process_bench.py: {program} not found in {args.bin}")

    results = {}
    parts = {"event": event_path, "metrics": metrics_event_path, "journal": journal,
             "latency": latency,
             "idle": idle_footprint,
             "startup": start_up}
    for name in args.only.split(","):
        if name not in parts:
            sys.exit(f"process_bench.py: unknown part '{name}'")
        try:
            results[name] = parts[name](args)
            results[name]["load_average_at_end"] = load_average()
        except (RuntimeError, subprocess.TimeoutExpired, OSError) as error:
            progress(f"{name}: FAILED: {error}")
            results[name] = {"error": str(error)}
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
