#!/usr/bin/env python3
"""Turns tavrin_sink_bench's JSON into bench/results/sinks.json and sinks.md.

Each figure is the agent's barcode line through a sink against the same
write made directly, measured in the same run: ratio = reference time /
agent time (CPU time of the writing thread, medians of the repetitions).
"""
import argparse
import json
import os
import platform
import time

PAIRS = [
    ("journal", "BM_Journal_Agent", "BM_Journal_Reference",
     "sd_journal_send with the same message and fields", 0.8),
    ("JSON lines", "BM_JsonLines_Agent", "BM_JsonLines_Reference",
     "a finished line of the same length through spdlog's rotating file sink, flushed", 0.8),
    ("text file", "BM_TextFile_Agent", "BM_TextFile_Reference",
     "the same log call through spdlog's rotating file sink, flushed", 0.9),
    ("syslog", "BM_Syslog_Agent", "BM_Syslog_Reference",
     "syslog() with the same message", 0.8),
    ("fields when no sink reads them", "BM_Fields_Bound", "BM_Fields_None",
     "the same log call without fields, through a sink that only formats", None),
]


def cpu_ns(benchmarks, name):
    """Median CPU time per iteration in ns, or None."""
    plain = None
    for b in benchmarks:
        if b.get("error_occurred"):
            continue
        if b["name"] == name + "_median":
            return b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b.get("time_unit", "ns")]
        if b["name"] == name and b.get("run_type", "iteration") == "iteration":
            plain = b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b.get("time_unit", "ns")]
    return plain


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--micro", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--commit", default="unknown")
    args = parser.parse_args()
    with open(args.micro) as f:
        micro = json.load(f)
    benchmarks = micro["benchmarks"]
    figures = []
    for what, agent, reference, ref_text, target in PAIRS:
        a = cpu_ns(benchmarks, agent)
        r = cpu_ns(benchmarks, reference)
        ratio = r / a if a and r else None
        figures.append({
            "what": what, "agent_ns": a, "reference_ns": r, "reference": ref_text,
            "ratio": ratio, "target": target,
            "met": None if target is None or ratio is None else ratio >= target,
        })
    result = {
        "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "commit": args.commit,
        "machine": {"cpus": os.cpu_count(), "system": platform.platform(),
                    "load": os.getloadavg()},
        "figures": figures,
    }
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "sinks.json"), "w") as f:
        json.dump(result, f, indent=2)
    lines = [
        "# The barcode line through the structured sinks",
        "",
        f"{result['date']}, commit {args.commit}, {os.cpu_count()} CPUs, load "
        f"{result['machine']['load'][0]:.1f}. CPU time of the writing thread per line, medians.",
        "",
        "| Sink | Agent (ns/line) | Reference | Reference (ns/line) | Ratio | Target |",
        "|---|---|---|---|---|---|",
    ]
    for fig in figures:
        def ns(v):
            return "-" if v is None else f"{v:.0f}"
        ratio = "-" if fig["ratio"] is None else f"{fig['ratio']:.2f}"
        target = "" if fig["target"] is None else (
            f">= {fig['target']}" + ("" if fig["met"] is None else (" met" if fig["met"] else " **missed**")))
        lines.append(f"| {fig['what']} | {ns(fig['agent_ns'])} | {fig['reference']} | "
                     f"{ns(fig['reference_ns'])} | {ratio} | {target} |")
    with open(os.path.join(args.out, "sinks.md"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
