#!/usr/bin/python3
"""Turns one benchmark run into bench/results/: latest.json, latest.md and PNG charts.

  report.py --micro MICRO.json --process PROCESS.json [--devices DEVICES.json] --out DIR
            [--commit C] [--seconds S]

MICRO.json is tavrin_bench's Google Benchmark output (with repetitions, the
medians are used); PROCESS.json is process_bench.py's, DEVICES.json
devices_bench.py's. Every figure carries its reference, measured in the same
run, the ratio between them, what the ratio means, its target where there is
one and whether the target was met. Charts are drawn with gnuplot when it is
installed.

A row without a value is missing (its benchmark could not produce it); a run
that lost an event or whose process failed is a fault. Both are listed in
latest.md, and either makes the exit status 1 once everything is written. A
missed target does not: ratios are judged by reading them.
"""

import argparse
import datetime
import json
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys

SIZES = [(s, g) for s in (10, 100, 1000) for g in (1, 5, 20)]
SCHEDULES = ["every second", "every 15 minutes", "08:30 and 16:30 on working days",
             "02:00 on the 1st of each month", "29 February", "31 February (never)"]


def machine():
    info = {"kernel": platform.release(), "cores": os.cpu_count()}
    try:
        with open("/proc/cpuinfo") as f:
            info["cpu"] = next(line.split(":", 1)[1].strip() for line in f
                               if line.startswith("model name"))
        with open("/proc/meminfo") as f:
            info["memory_mib"] = int(f.readline().split()[1]) // 1024
        with open("/etc/debian_version") as f:
            info["debian"] = f.read().strip()
        with open("/proc/loadavg") as f:
            info["load_average_at_end"] = [float(x) for x in f.read().split()[:3]]
    except (OSError, StopIteration, ValueError):
        pass
    return info


def micro_results(path):
    """name -> {cpu_ns, real_ns, items_per_second, counters} (medians)."""
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    results = {}
    for entry in data.get("benchmarks", []):
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") != "median":
            continue
        name = entry.get("run_name", entry["name"])
        if entry.get("error_occurred"):
            results[name] = {"error": entry.get("error_message", "error")}
            continue
        unit = scale[entry.get("time_unit", "ns")]
        results[name] = {"cpu_ns": entry["cpu_time"] * unit, "real_ns": entry["real_time"] * unit,
                         "label": entry.get("label", "")}
    return results, data.get("context", {})


class Figures:
    def __init__(self):
        self.items = []
        # Runs that lost an event or whose process failed: (row, what).
        self.faults = []
        # The machine's 1-minute load average when the figures being added
        # were measured; set by each part before it adds its figures.
        self.load = None

    def missing(self, item, name, unit, why):
        """A row its benchmark could not produce: listed, never left out."""
        self.add(item, name, None, unit, note=why or "not measured")

    def fault(self, name, what):
        self.faults.append({"row": name, "fault": what})

    def lost(self, name, who, count):
        """A fault when `count` events were lost (None: the count is unknown)."""
        if count is None:
            self.fault(name, f"{who}: the count of lost events is unknown")
        elif count != 0:
            self.fault(name, f"{who} lost {count} events")

    def add(self, item, name, value, unit, reference=None, reference_value=None, ratio=None,
            ratio_meaning=None, target=None, met=None, note=None, load=None):
        # Every key is always there (null when it does not apply), so that
        # readers of latest.json need no special cases.
        self.items.append({
            "item": item, "name": name, "value": value, "unit": unit, "reference": reference,
            "reference_value": reference_value, "ratio": ratio, "ratio_meaning": ratio_meaning,
            "target": target, "met": met, "note": note,
            "load": load if load is not None else self.load})


def missing(figure):
    """No value, or a reference named without its value: the benchmark
    behind the row could not produce it."""
    return figure["value"] is None or (figure["reference"] is not None
                                       and figure["reference_value"] is None)


def safe_ratio(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def line_writing(figures, micro):
    agent = micro.get("BM_BarcodeLine_Agent", {})
    ref = micro.get("BM_BarcodeLine_Reference", {})
    if "cpu_ns" not in agent or "cpu_ns" not in ref:
        figures.add(2, "barcode line", None, "lines/s",
                    note=agent.get("error") or ref.get("error") or "not measured")
        return
    ratio = ref["cpu_ns"] / agent["cpu_ns"]
    figures.add(2, "barcode line: parse, decode, format, write with flush", 1e9 / agent["cpu_ns"],
                "lines/s", "spdlog writing a line of the same length through the same sinks",
                1e9 / ref["cpu_ns"], ratio, "agent rate / reference rate (CPU time)",
                note=f"{agent.get('label')}; context, no longer a target: the bare write is "
                     "not something a user can feel, the event path below is")
    for name, what in (("BM_BarcodeLine_ReadEvent", "reading the event (parse, decode, name)"),
                       ("BM_BarcodeLine_DecodeLabel", "decoding the label alone"),
                       ("BM_BarcodeLine_AgentWithoutWrite",
                        "the whole event with the line kept out of the file")):
        if "cpu_ns" in micro.get(name, {}):
            figures.add(2, f"barcode line, part: {what}", micro[name]["cpu_ns"], "ns/event",
                        note="where the agent's extra time goes (context)")


def growth_exponent(points):
    """Least-squares slope of log(time) over log(size)."""
    xs = [math.log(x) for x, _ in points]
    ys = [math.log(y) for _, y in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else None


def scheduled_reads(figures, micro):
    rows = []
    for scanners, groups in SIZES:
        key = f"scanners:{scanners}/groups:{groups}"
        agent = micro.get(f"BM_HealthRead_Agent/{key}", {})
        ref = micro.get(f"BM_HealthRead_Reference/{key}", {})
        if "cpu_ns" not in agent or "cpu_ns" not in ref:
            figures.add(3, f"health read, {scanners} scanners x {groups} groups", None, "",
                        note=agent.get("error") or ref.get("error") or "not measured")
            continue
        units = scanners * groups
        a, r = agent["cpu_ns"] / units, ref["cpu_ns"] / units
        rows.append((scanners, groups, a, r))
        figures.add(3, f"health read, {scanners} scanners x {groups} groups", a,
                    "ns per scanner and group",
                    "the same read compiling each pattern once per scanner", r, r / a,
                    "reference time / agent time")
    if len(rows) == len(SIZES):
        # Linear growth: the time of a read over its size (scanners x groups)
        # has slope 1 on a log-log scale. The per-group compile and the step's
        # fixed cost pull small sizes up, so the slope is fitted over the 100-
        # and 1,000-scanner reads. The reference costs the same per scanner
        # and group by construction (a compile per scanner dominates it), so
        # the agent's time relative to it takes out what the machine's load
        # adds to both of a pair: that slope is the one judged.
        big = [row for row in rows if row[0] >= 100]
        raw = growth_exponent([(s * g, a * s * g) for s, g, a, r in big])
        ref = growth_exponent([(s * g, r * s * g) for s, g, a, r in big])
        relative = 1 + growth_exponent([(s * g, a / r) for s, g, a, r in big])
        figures.add(3, "health read growth: time ~ (scanners x groups)^k, agent against reference",
                    relative, "k", target="linear (0.9 <= k <= 1.1)",
                    met=0.9 <= relative <= 1.1,
                    note=f"fitted over 100 and 1,000 scanners, 1, 5 and 20 groups; k of the "
                         f"agent's own times {raw:.3f}, of the reference's {ref:.3f}")
    return rows


def schedule_search(figures, micro):
    ref = micro.get("BM_CalendarRoundTrip_Reference", {})
    rows = []
    for index, label in enumerate(SCHEDULES):
        entry = micro.get(f"BM_NextCronTime/{index}", {})
        if "cpu_ns" not in entry or "cpu_ns" not in ref:
            figures.add(6, f"NextCronTime, {label}", None, "ns/call",
                        note=entry.get("error") or "not measured")
            continue
        rows.append((label, entry["cpu_ns"]))
        figures.add(6, f"NextCronTime, {label}", entry["cpu_ns"], "ns/call",
                    "one UTC calendar round trip (gmtime_r + timegm)", ref["cpu_ns"],
                    entry["cpu_ns"] / ref["cpu_ns"], "search time / round-trip time",
                    note="worst case: never matches" if "never" in label else None)
    return rows, ref.get("cpu_ns")


def metrics_event_path(figures, metrics):
    name = "event path with the metrics file's sink"
    if not metrics or "error" in metrics:
        figures.missing(1, name, "events/s", (metrics or {}).get("error"))
        return
    figures.lost(name, "the agent with the sink", metrics.get("with_lost"))
    figures.lost(name, "the agent without the sink", metrics.get("without_lost"))
    runs = metrics.get("runs", {})
    dead = sum(1 for kind in ("with", "without") for run in runs.get(kind, [])
               if not run.get("agent_alive"))
    if dead:
        figures.fault(name, f"the agent ended during {dead} of its runs")
    ratio = metrics.get("ratio")
    lost = metrics.get("with_lost")
    pairs = ", ".join(f"{r:.2f}" for r in metrics.get("paired_ratios", []))
    figures.add(1, f"{name}: {metrics['events']:,} barcodes", metrics.get("with_rate"),
                "events/s", "the same burst into the agent without the metrics sink",
                metrics.get("without_rate"), ratio,
                "rate with / rate without, median of the runs' pairs",
                ">= 0.9, no event lost", ratio is not None and ratio >= 0.9 and lost == 0,
                f"rates: medians of {metrics['repetitions']} runs; ratio of each pair: {pairs}; "
                f"CPU per event with {metrics.get('with_cpu_us_per_event') or 0:.1f} us, "
                f"without {metrics.get('without_cpu_us_per_event') or 0:.1f} us; events lost "
                f"with the sink: {lost} (without: {metrics.get('without_lost')})")


def journal(figures, data):
    """The numbered stream against the ten signals, ombreld's memory with a full
    journal, the agent's catch-up (process_bench.py --only journal)."""
    stream_name = "event path over the numbered stream, position saved"
    memory_name = "ombreld with a full journal at the default bounds"
    catch_name = "agent start-up to caught up"
    data = data or {}
    stream(figures, stream_name, data)
    memory, catch = data.get("memory") or {}, data.get("catch_up") or {}
    if not memory or "error" in memory:
        figures.missing(8, memory_name + ": PSS", "MiB", memory.get("error"))
    else:
        journal_memory(figures, memory_name, memory)
    if not catch or "error" in catch:
        figures.missing(8, catch_name, "events/s", catch.get("error"))
    else:
        catch_up(figures, catch_name, catch, data.get("stream_rate"))


def stream(figures, stream_name, data):
    if not data or "error" in data:
        figures.missing(8, stream_name, "events/s", data.get("error"))
        return
    figures.lost(stream_name, "the agent over the numbered stream", data.get("stream_lost"))
    figures.lost(stream_name, "the agent over the ten signals", data.get("signals_lost"))
    if data.get("agent_died"):
        figures.fault(stream_name, f"the agent ended during {data['agent_died']} of its runs")
    if not data.get("stream_position_saved"):
        figures.fault(stream_name, "a run over the numbered stream saved no position file")
    if not data.get("signals_without_journal"):
        figures.fault(stream_name, "a run over the ten signals did not find the service "
                                   "without a journal: the pair does not compare the two paths")
    ratio = data.get("ratio")
    lost = data.get("stream_lost")
    pairs = ", ".join(f"{r:.2f}" for r in data.get("paired_ratios", []))
    figures.add(8, f"{stream_name}: {data['events']:,} barcodes", data.get("stream_rate"),
                "events/s", "the same burst over the ten signals (ombreld --no-journal-interface)",
                data.get("signals_rate"), ratio, "rate stream / rate signals, median of the pairs",
                ">= 0.95, no event lost", ratio is not None and ratio >= 0.95 and lost == 0,
                f"rates: medians of {data['repetitions']} runs; ratio of each pair: {pairs}; "
                f"CPU per event over the stream {data.get('stream_cpu_us_per_event') or 0:.1f} us,"
                f" over the signals {data.get('signals_cpu_us_per_event') or 0:.1f} us; events "
                f"lost over the stream: {lost} (over the signals: {data.get('signals_lost')})")


def journal_memory(figures, memory_name, memory):
    empty, full = memory.get("empty") or {}, memory.get("full") or {}
    bound = memory.get("journal_bytes_bound")
    for key, label in (("pss_kib", "PSS"), ("rss_kib", "RSS")):
        value = full.get(key)
        ref = empty.get(key)
        growth = value - ref if value is not None and ref is not None else None
        met = growth * 1024 <= 1.25 * bound if growth is not None and bound else None
        figures.add(8, f"{memory_name}: {label}", value / 1024 if value is not None else None,
                    "MiB", "the same ombreld with its journal empty",
                    ref / 1024 if ref is not None else None, safe_ratio(value, ref),
                    "full / empty", "growth <= 1.25 x the byte bound (32 MiB)", met,
                    (f"{memory.get('events', 0):,} barcodes from `ombrelctl sim burst`, no "
                     f"client registered; growth {growth / 1024:.1f} MiB against the "
                     f"journal's byte bound {bound / 1048576:.0f} MiB; from "
                     f"/proc/PID/smaps_rollup" if growth is not None
                     else memory.get("error") or "not measured"))


def catch_up(figures, catch_name, catch, live):
    missed = catch.get("missed")
    if catch.get("unaccounted"):
        figures.lost(catch_name, "the catch-up (events neither logged nor counted as not "
                                 "loggable)", catch["unaccounted"])
    if catch and not catch.get("agent_alive"):
        figures.fault(catch_name, "the agent ended before it had caught up")
    not_logged = (catch.get("not_logged_gone") or 0) + (catch.get("not_logged_too_large") or 0)
    # Without the stream's row there is no live rate: the row stands without it.
    figures.add(8, f"{catch_name} after {missed or 0:,} missed events", catch.get("rate"),
                "events/s",
                "the agent's live rate over the numbered stream (above)" if live else None, live,
                safe_ratio(catch.get("rate"), live), "replay / live",
                "every missed event logged or counted as not loggable",
                catch.get("unaccounted") == 0 if catch.get("rate") is not None else None,
                (f"exec to the \"Caught up with\" line {catch['seconds_to_caught_up']:.2f} s; "
                 f"replayed lines {catch['replayed_lines']:,} (the agent says "
                 f"{catch.get('replayed_said')}); reported as not loggable: {not_logged:,} "
                 f"({catch.get('not_logged_gone')} no longer in the journal"
                 f"{': its bound was reached before the last missed event' if catch.get('not_logged_gone') else ''}"
                 f", {catch.get('not_logged_too_large')} too large for it)"
                 if catch.get("rate") is not None
                 else "no \"Caught up with\" line from the restarted agent"))


def event_path(figures, event):
    if not event or "error" in event:
        figures.missing(1, "event path", "events/s", (event or {}).get("error"))
        return
    for who, key in (("the agent", "agent_lost"), ("the minimal receiver", "reference_lost"),
                     ("the writing reference", "writing_lost")):
        figures.lost("event path", who, event.get(key))
    dead = sum(1 for run in event.get("runs", {}).get("agent", []) if not run.get("agent_alive"))
    if dead:
        figures.fault("event path", f"the agent ended during {dead} of its runs")
    ratio = event.get("ratio")
    if ratio is None:
        ratio = safe_ratio(event.get("agent_rate"), event.get("reference_rate"))
    lost = event.get("agent_lost")
    pairs = ", ".join(f"{r:.2f}" for r in event.get("paired_ratios", []))
    figures.add(1, f"event path: {event['events']:,} barcodes, every one logged (flush per line)",
                event.get("agent_rate"), "events/s",
                "minimal sdbus-c++ sender and receiver, same bus and payload",
                event.get("reference_rate"), ratio,
                "agent rate / reference rate, median of the runs' pairs",
                ">= 0.9, no event lost", ratio is not None and ratio >= 0.9 and lost == 0,
                f"rates: medians of {event['repetitions']} runs; ratio of each pair: {pairs}; "
                f"events lost by the agent: {lost} (reference: {event.get('reference_lost')})")
    a, r = event.get("agent_cpu_us_per_event"), event.get("reference_cpu_us_per_event")
    cpu_ratio = safe_ratio(a, r)
    figures.add(1, "event path: receiving process's CPU per event", a, "us",
                "the minimal receiver's CPU per event", r, cpu_ratio,
                "agent / reference",
                note="medians of the runs; CPU of every thread, kernel time included; context: "
                     "the target is against the writing reference (below)")
    # The writing reference: the minimal receiver that also writes each
    # event's line with one write(2), as the flush per line demands. It is
    # the least a receiver keeping every line can spend; writing reference /
    # minimal receiver is the floor under the ratios above.
    w = event.get("writing_cpu_us_per_event")
    if w is not None:
        lengths = ", ".join(str(x) for x in event.get("line_bytes", []) if x)
        floor_pairs = ", ".join(f"{x:.2f}" for x in event.get("paired_writing_ratios", []))
        to_writing = event.get("paired_ratios_to_writing", [])
        figures.add(1, "event path: rate against the writing reference", event.get("agent_rate"),
                    "events/s", "the minimal receiver writing each event's line (one write(2))",
                    event.get("writing_rate"),
                    statistics.median(to_writing) if to_writing else None,
                    "agent rate / writing reference's rate, median of the runs' pairs",
                    note="ratio of each pair: " + ", ".join(f"{x:.2f}" for x in to_writing)
                    + f"; the writing reference against the minimal receiver (the floor): "
                    f"{floor_pairs}; events lost by the writing reference: "
                    f"{event.get('writing_lost')}")
        to_writing_cpu = safe_ratio(a, w)
        figures.add(1, "event path: receiving CPU per event against the writing reference", a,
                    "us", "the writing reference's CPU per event", w, to_writing_cpu,
                    "agent / writing reference", "<= 1.1",
                    to_writing_cpu is not None and to_writing_cpu <= 1.1,
                    note="the writing reference writes a line as long as the agent's "
                         f"({lengths} bytes plus the label) with one write(2) per event, "
                         "to a file on the same file system")
        figures.add(1, "event path floor: the writing reference's CPU per event", w, "us",
                    "the minimal receiver's CPU per event", r, safe_ratio(w, r),
                    "writing reference / minimal receiver",
                    note="the least any receiver that writes every line at once spends, "
                         "against the minimal receiver: why the CPU target is against the "
                         "writing reference")
    else:
        figures.missing(1, "event path against the writing reference", "us",
                        "the writing reference measured nothing")
    parts = [(event.get(f"sender_cpu_us_per_event_{run}"),
              event.get(f"bus_cpu_us_per_event_{run}"), receiver)
             for run, receiver in (("agent_run", a), ("reference_run", r))]
    totals = [sum(p) if None not in p else None for p in parts]
    figures.add(1, "event path: CPU per event of sender, bus daemon and receiver together",
                totals[0], "us", "the same for the minimal sender and receiver", totals[1],
                safe_ratio(totals[1], totals[0]), "reference CPU / agent's run CPU",
                note="sender, daemon, receiver: agent's run "
                     + " + ".join(fmt(x) for x in parts[0]) + " us; reference "
                     + " + ".join(fmt(x) for x in parts[1])
                     + " us. On saturated cores the rate ratio tends to this one, which the"
                     " machine's load moves less")
    for p in ("p50", "p99"):
        a = event.get(f"agent_latency_{p}_us")
        r = event.get(f"reference_latency_{p}_us")
        figures.add(1, f"event path latency {p}: bus delivery to written line", a, "us",
                    "the minimal receiver's delivery, same clock", r,
                    safe_ratio(a, r) if r and r > 0 else None, "agent / reference",
                    note="delivery time taken by a real-time subscriber on the same bus; "
                         "the line's time is when it was logged (context; see the fixed-rate "
                         "figures below)")


def latency(figures, data):
    if not data or "error" in data:
        figures.missing(1, "scan-to-line latency", "us", (data or {}).get("error"))
        return
    for rate, r in sorted(data.get("rates", {}).items(), key=lambda item: int(item[0])):
        loads = [l[0] for l in r.get("load_average", []) if l]
        load = statistics.median(loads) if loads else None
        row = f"scan-to-line latency at {int(rate):,} events/s"
        figures.lost(row, "the agent", r.get("agent_lost"))
        figures.lost(row, "the writing reference", r.get("writing_lost"))
        for p in ("p50", "p99"):
            a, ref = r.get(f"agent_{p}_us"), r.get(f"reference_{p}_us")
            # Each run's agent and reference saw the same stream: the ratio is
            # taken run by run, and the median of those is the figure.
            paired = [run["agent"][p] / run["reference"][p] for run in r.get("runs", [])
                      if run["agent"][p] and run["reference"][p]]
            ratio = statistics.median(paired) if paired else safe_ratio(a, ref)
            pairs = ", ".join(f"{x:.2f}" for x in paired)
            target = "<= 1.5" if p == "p99" else None
            met = (ratio is not None and ratio <= 1.5 and r.get("agent_lost") == 0
                   if p == "p99" else None)
            note = ("send time (stamped in the label by the sender) to the agent's line found "
                    "in the file by a real-time inotify watcher; reference: the same stream's "
                    "arrival at a minimal receiver. Values: medians of the runs; ratio: "
                    f"median of the runs' ratios ({pairs})")
            if p == "p99":
                note = f"ratio of each run: {pairs}; events lost by the agent: {r.get('agent_lost')}"
            figures.add(1, f"scan-to-line latency {p} at {int(rate):,} events/s", a, "us",
                        "the minimal receiver, same stream", ref, ratio,
                        "agent / reference, median of the runs' ratios",
                        target, met, note, load=load)
            w = r.get(f"writing_{p}_us")
            to_writing = r.get(f"paired_{p}_ratios_to_writing", [])
            floor = r.get(f"paired_writing_{p}_ratios", [])
            figures.add(1, f"scan-to-line latency {p} at {int(rate):,} events/s, against the "
                           "writing reference", a, "us",
                        "the minimal receiver writing each event's line, in the agent's place "
                        "in a run of its own at the same rate, found by the same watcher", w,
                        statistics.median(to_writing) if to_writing else None,
                        "agent / writing reference, median of the repetitions' ratios",
                        note="ratio of each repetition: "
                        + ", ".join(f"{x:.2f}" for x in to_writing)
                        + f"; lines lost by the writing reference: {r.get('writing_lost')}",
                        load=load)
            figures.add(1, f"scan-to-line latency {p} at {int(rate):,} events/s, floor", w,
                        "us", "the minimal receiver of the writing reference's run",
                        r.get(f"writing_reference_{p}_us"),
                        statistics.median(floor) if floor else None,
                        "writing reference / minimal receiver, median of the runs' ratios",
                        note="ratio of each run: " + ", ".join(f"{x:.2f}" for x in floor)
                        + "; what writing the line and finding it in the file add by "
                          "themselves", load=load)


def idle(figures, data):
    if not data or "error" in data:
        figures.missing(4, "idle footprint", "", (data or {}).get("error"))
        return
    ref = data.get("reference", {})
    rss_mib = data["rss_kib"] / 1024
    figures.add(4, "idle RSS", rss_mib, "MiB", "a minimal sdbus-c++ subscriber",
                ref.get("rss_kib", 0) / 1024 or None,
                safe_ratio(data["rss_kib"], ref.get("rss_kib")), "agent / reference",
                note="context, no longer a target (mostly shared libraries); largest parts "
                     "(KiB): " + ", ".join(
                    f"{name} {kib}" for name, kib in data.get("rss_kib_by_mapping", {}).items()))
    pss_mib = data["pss_kib"] / 1024
    figures.add(4, "idle PSS", pss_mib, "MiB", "a minimal sdbus-c++ subscriber",
                ref.get("pss_kib", 0) / 1024 or None,
                safe_ratio(data["pss_kib"], ref.get("pss_kib")), "agent / reference",
                "<= 3 MiB", pss_mib <= 3.0, "from /proc/PID/smaps_rollup; largest parts (KiB): " +
                ", ".join(f"{name} {kib}"
                          for name, kib in data.get("pss_kib_by_mapping", {}).items()))
    if "anonymous_kib" in data:
        anon_mib = data["anonymous_kib"] / 1024
        figures.add(4, "idle anonymous memory", anon_mib, "MiB", "a minimal sdbus-c++ subscriber",
                    ref.get("anonymous_kib", 0) / 1024 or None,
                    safe_ratio(data["anonymous_kib"], ref.get("anonymous_kib")),
                    "agent / reference", "<= 1 MiB", anon_mib <= 1.0,
                    "heap, stacks and other private memory (Anonymous in smaps_rollup)")
    figures.add(4, "threads", data["threads"], "", "a minimal sdbus-c++ subscriber",
                ref.get("threads"), safe_ratio(data["threads"], ref.get("threads")),
                "agent / reference")
    figures.add(4, f"CPU time while idle {data['idle_seconds']:.0f} s", data["cpu_seconds_idle"],
                "s", "a minimal sdbus-c++ subscriber", ref.get("cpu_seconds_idle"),
                note=f"since start: {data['cpu_seconds_total']:.3f} s")
    figures.add(4, "wake-ups while idle between scheduled runs", data["wakeups_per_second"],
                "per s", "a minimal sdbus-c++ subscriber", ref.get("wakeups_per_second"),
                target="0", met=data["wakeups"] == 0,
                note=f"{data['wakeups']} voluntary context switches in "
                     f"{data['idle_seconds']:.0f} s, {data['bus_messages']} bus messages; "
                     f"no log line in the window: {data['lines_during_window'] == 0}")


def start_up(figures, data):
    if not data or "error" in data:
        figures.missing(5, "start-up", "ms", (data or {}).get("error"))
        return
    ref = data["reference_ms"]
    figures.add(5, "start-up: exec to \"Tavrin Starts\" on disk", data["to_tavrin_starts_ms"],
                "ms", note="context for the figure below")
    figures.add(5, "start-up: exec to the event registration, 10 scanners",
                data["to_registration_ms"], "ms",
                "the service's time to answer the same calls from ombrelctl", ref,
                safe_ratio(data["to_registration_ms"], ref), "agent / reference",
                note=f"median of {data['repetitions']} runs; the service's own time within "
                     f"the agent's start-up: {data['service_time_for_agent_ms']:.2f} ms; "
                     f"ombrelctl processes for those calls: {data['ombrelctl_wall_ms']:.0f} ms")


DEVICE_KINDS = {"hidpos": "HID point-of-sale", "keyboard": "keyboard-mode", "serial": "serial"}


def devices(figures, data):
    """ombreld reading emulated scanners (devices_bench.py)."""
    if not data:
        figures.missing(7, "ombreld with emulated scanners", "us", "not measured")
        return
    ref = data.get("reference") or {"error": "not measured"}
    for kind, what in DEVICE_KINDS.items():
        r = data.get(kind) or {"error": "not measured"}
        name = f"ombreld, {what} scanner: CPU per scan"
        if "error" in r or "error" in ref:
            figures.missing(7, name, "us", r.get("error") or ref.get("error"))
            continue
        figures.add(7, name, r["ns_per_scan"] / 1e3, "us",
                    "ombreld --sim sending the same barcode signals", ref["ns_per_scan"] / 1e3,
                    safe_ratio(r["ns_per_scan"], ref["ns_per_scan"]), "device / --sim",
                    note=f"{data.get('scans')} scans, rate limit raised out of the way; device "
                         "reads through umockdev's emulation (context)")
        if r.get("ombreld_problem_lines"):
            figures.fault(name, "ombreld: " + r["ombreld_problem_lines"][0])
        for who in ("ombreld", "agent"):
            figures.add(7, f"{who}: wake-ups idle beside a {what} scanner", r[who]["wakeups"],
                        f"in {data.get('idle_seconds')} s", target="0",
                        met=r[who]["wakeups"] == 0,
                        note=f"PSS {r[who]['pss_kib']} KiB, {r[who]['threads']} threads")
    f = data.get("flood") or {"error": "not measured"}
    name = "ombreld under a flood at the default rate limit: CPU per offered report"
    hidpos = data.get("hidpos", {}).get("ns_per_scan")
    if "error" in f:
        figures.missing(7, name, "us", f["error"])
        figures.missing(7, "the agent's CPU over the flood", "ms", f["error"])
        return
    if not f.get("balanced"):
        figures.fault(name, f"dropped {f['dropped']} + delivered {f['delivered']} != offered "
                            f"{f['offered']}")
    if f.get("ombreld_problem_lines"):
        figures.fault(name, "ombreld: " + f["ombreld_problem_lines"][0])
    counts = (f"{f['offered']:,} reports offered in {f['seconds']:.1f} s, {f['delivered']:,} "
              f"delivered, {f['dropped']:,} dropped")
    figures.add(7, name, f["ombreld_ns_per_offered"] / 1e3, "us",
                "the CPU per delivered scan of the HID point-of-sale row above (limit raised)",
                hidpos / 1e3 if hidpos else None,
                safe_ratio(f["ombreld_ns_per_offered"], hidpos), "offered / delivered",
                note=counts)
    figures.add(7, "the agent's CPU over the flood", f["agent_cpu_ms"], "ms",
                note=f"{counts}; per delivered scan "
                     f"{fmt((f.get('agent_ns_per_delivered') or 0) / 1e3)} us: what the rate "
                     "limit protects")


def fmt(value, digits=3):
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "**no**"
    if isinstance(value, (int, float)):
        if abs(value) >= 1000:
            return f"{value:,.0f}"
        return f"{value:.{digits}g}"
    return str(value)


def markdown(doc):
    m = doc["machine"]
    out = [f"# Benchmark results", "",
           f"{doc['date']}, commit `{doc['commit']}`, {m.get('cpu', '?')}, {m.get('cores')} cores, "
           f"{m.get('memory_mib')} MiB, Linux {m.get('kernel')}, Debian {m.get('debian', '?')}; "
           f"load average at the end {m.get('load_average_at_end')}; run took "
           f"{doc.get('seconds', 0):.0f} s.", "",
           "Ratios are against a reference measured in the same run; absolute values are for "
           "context only (the machine is shared).", "",
           "Load is the machine's 1-minute load average (2 cores) when the figure was "
           "measured.", "",
           "| # | Figure | Value | Unit | Reference | Ref. value | Ratio | Ratio is | Target | Met | Load | Note |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for f in doc["figures"]:
        out.append("| " + " | ".join([
            str(f["item"]), f["name"], fmt(f["value"]), f["unit"] or "", f["reference"] or "",
            fmt(f["reference_value"]), fmt(f["ratio"]), f["ratio_meaning"] or "",
            f["target"] or "", fmt(f["met"]) if f["met"] is not None else "",
            f"{f['load']:.1f}" if f.get("load") is not None else "",
            f["note"] or ""]).replace("\n", " ") + " |")
    out += ["", "## Rows missing", ""]
    out += [f"- {f['name']}: {f['note']}".replace("\n", " ") for f in doc["missing"]] or ["None."]
    out += ["", "## Faults (an event lost, a process failed)", ""]
    out += [f"- {f['row']}: {f['fault']}".replace("\n", " ") for f in doc["faults"]] or ["None."]
    missed = [f for f in doc["figures"] if f.get("met") is False]
    out += ["", "## Targets missed", ""]
    if not missed:
        out.append("None.")
    for f in missed:
        out.append(f"- {f['name']}: {fmt(f['value'])} {f['unit'] or ''}, ratio "
                   f"{fmt(f['ratio'])}, target {f['target']}.")
    out += ["", "Charts: " + ", ".join(f"`{c}`" for c in doc.get("charts", [])), ""]
    return "\n".join(out)


def gnuplot(script, out_dir):
    result = subprocess.run(["gnuplot"], input=script, text=True, cwd=out_dir,
                            capture_output=True)
    if result.returncode != 0:
        print(f"report.py: gnuplot: {result.stderr.strip()}", file=sys.stderr)
    return result.returncode == 0


def charts(out_dir, doc, read_rows, search_rows, search_ref):
    if shutil.which("gnuplot") is None:
        print("report.py: gnuplot not installed, no charts", file=sys.stderr)
        return []
    made = []
    head = 'set terminal pngcairo size 900,540 font "sans,10"\nset grid ytics\nset key top left\n'

    # Rates of the agent and of its reference (items 1 and 2).
    rates = [(f["name"].split(":")[0], f["value"], f["reference_value"], f["ratio"],
              f["target"] or "") for f in doc["figures"]
             if f["unit"] in ("events/s", "lines/s") and f["ratio"] is not None]
    if rates:
        data = "\n".join(f'{i} "{name}\\nratio {ratio:.2f}, target {target.split(",")[0]}" '
                         f'{value / 1000} {ref / 1000}'
                         for i, (name, value, ref, ratio, target) in enumerate(rates))
        script = head + f"""set output "rates.png"
set title "Agent against its reference, same run"
set bmargin 5
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.6
set ylabel "thousands per second"
set yrange [0:*]
set key top right
plot '-' using 3:xtic(2) title "agent" lc rgb "#4477aa", '-' using 4 title "reference" lc rgb "#bbbbbb"
{data}
e
{data}
e
"""
        if gnuplot(script, out_dir):
            made.append("rates.png")

    # Idle memory of the agent and of a minimal bus client, with the target.
    idle = doc["process"].get("idle") or {}
    if "rss_kib" in idle and "reference" in idle:
        ref = idle["reference"]
        data = (f'"RSS" {idle["rss_kib"] / 1024} {ref["rss_kib"] / 1024}\n'
                f'"PSS" {idle["pss_kib"] / 1024} {ref["pss_kib"] / 1024}\n'
                f'"anonymous" {idle.get("anonymous_kib", 0) / 1024} '
                f'{ref.get("anonymous_kib", 0) / 1024}')
        script = head + f"""set output "footprint.png"
set title "Idle memory: agent against a minimal sdbus-c++ subscriber (targets: PSS <= 3 MiB, anonymous <= 1 MiB)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.6
set ylabel "MiB"
set yrange [0:*]
set key top right
plot '-' using 2:xtic(1) title "agent" lc rgb "#4477aa", '-' using 3 title "reference" lc rgb "#bbbbbb", 3 with lines dt 2 lc rgb "red" title "3 MiB (PSS)", 1 with lines dt 3 lc rgb "orange" title "1 MiB (anonymous)"
{data}
e
{data}
e
"""
        if gnuplot(script, out_dir):
            made.append("footprint.png")

    if read_rows:
        lines = []
        for who, index in (("agent", 2), ("reference", 3)):
            for g in (1, 5, 20):
                pts = [f"{s} {row[index]}" for row in read_rows for s in [row[0]] if row[1] == g]
                lines.append((f"{who}, {g} groups", "\n".join(pts)))
        plots = ", ".join(f"'-' using 1:2 with linespoints title \"{t}\"" for t, _ in lines)
        script = head + f"""set output "scheduled_reads.png"
set title "Health read: cost per scanner and group (flat = linear growth)"
set logscale xy
set xlabel "scanners"
set ylabel "ns per scanner and group (CPU)"
set key outside right
plot {plots}
""" + "".join(d + "\ne\n" for _, d in lines)
        if gnuplot(script, out_dir):
            made.append("scheduled_reads.png")

    if search_rows:
        data = "\n".join(f'{i} "{label}" {ns}' for i, (label, ns) in enumerate(search_rows))
        ref_line = f", {search_ref} with lines dt 2 lc rgb 'gray' title 'calendar round trip'" \
            if search_ref else ""
        script = head + f"""set output "schedule_search.png"
set title "NextCronTime per call"
set style fill solid 0.6
set boxwidth 0.6
set logscale y
set ylabel "ns per call (CPU)"
set xtics rotate by -20 left noenhanced
set bmargin 7
plot '-' using 1:3:xtic(2) with boxes lc rgb "#228833" title "NextCronTime"{ref_line}
{data}
e
"""
        if gnuplot(script, out_dir):
            made.append("schedule_search.png")
    return made


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--micro", required=True)
    parser.add_argument("--process", required=True)
    parser.add_argument("--devices", help="devices_bench.py's devices.json")
    parser.add_argument("--out", required=True)
    parser.add_argument("--commit", default="unknown")
    parser.add_argument("--seconds", type=float, default=0.0)
    parser.add_argument("--micro-load", help="/proc/loadavg as read after the in-process part")
    args = parser.parse_args()

    micro, context = micro_results(args.micro) if os.path.exists(args.micro) else ({}, {})
    process = {}
    if os.path.exists(args.process):
        with open(args.process) as f:
            process = json.load(f)

    micro_load = None
    if args.micro_load and os.path.exists(args.micro_load):
        with open(args.micro_load) as f:
            micro_load = float(f.read().split()[0])

    def part_load(name):
        load = (process.get(name) or {}).get("load_average_at_end")
        return load[0] if load else None

    figures = Figures()
    figures.load = part_load("event")
    event_path(figures, process.get("event"))
    figures.load = part_load("metrics")
    metrics_event_path(figures, process.get("metrics"))
    figures.load = part_load("journal")
    journal(figures, process.get("journal"))
    figures.load = part_load("latency")
    latency(figures, process.get("latency"))
    figures.load = micro_load
    line_writing(figures, micro)
    read_rows = scheduled_reads(figures, micro)
    figures.load = part_load("idle")
    idle(figures, process.get("idle"))
    figures.load = part_load("startup")
    start_up(figures, process.get("startup"))
    figures.load = micro_load
    search_rows, search_ref = schedule_search(figures, micro)
    device_data = None
    if args.devices and os.path.exists(args.devices):
        with open(args.devices) as f:
            device_data = json.load(f)
    figures.load = (device_data or {}).get("load_average_at_end", [None])[0]
    devices(figures, device_data)

    doc = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "commit": args.commit,
        "seconds": args.seconds,
        "machine": machine(),
        "benchmark_library": {k: context.get(k) for k in ("library_build_type", "num_cpus",
                                                          "mhz_per_cpu") if k in context},
        "figures": sorted(figures.items, key=lambda f: f["item"]),
        "missing": [f for f in figures.items if missing(f)],
        "faults": figures.faults,
        "process": process,
        "devices": device_data,
    }
    os.makedirs(args.out, exist_ok=True)
    doc["charts"] = charts(args.out, doc, read_rows, search_rows, search_ref)
    with open(os.path.join(args.out, "latest.json"), "w") as f:
        json.dump(doc, f, indent=1)
    with open(os.path.join(args.out, "latest.md"), "w") as f:
        f.write(markdown(doc))
    missed = [f["name"] for f in doc["figures"] if f.get("met") is False]
    print(f"report.py: {len(doc['figures'])} figures, targets missed: "
          f"{', '.join(missed) if missed else 'none'}", file=sys.stderr)
    for f in doc["missing"]:
        print(f"report.py: row missing: {f['name']}: {f['note']}".replace("\n", " "),
              file=sys.stderr)
    for f in doc["faults"]:
        print(f"report.py: fault: {f['row']}: {f['fault']}".replace("\n", " "), file=sys.stderr)
    if doc["missing"] or doc["faults"]:
        sys.exit(1)


if __name__ == "__main__":
    main()
