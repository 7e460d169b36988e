#!/usr/bin/env python3
"""make bench: freshen against curl and bsdtar on the same work, served by one
loopback server. Prints a table per case and whether each target is met, and
writes it to BUILD/bench/results.md. Never fails on a missed target.

usage: bench/run.py BUILD [--cases 1,2,3,4,5] [--repeat-scale X] [--server bench|freshen-serve]"""

import argparse
import os
import platform
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import CASES, Bench  # noqa: E402
from datasets import DataStore  # noqa: E402

SERVERS = {"bench": "freshen-bench-serve", "freshen-serve": "freshen-serve"}


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory_kib = int(f.readline().split()[1])
    curl = subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    bsdtar = subprocess.run(["bsdtar", "--version"], capture_output=True, text=True).stdout.strip()
    return [f"CPU: {model}, {os.cpu_count()} cores; memory {memory_kib / (1 << 20):.0f} GiB",
            f"Kernel: Linux {platform.release()}; file system of the data: "
            + subprocess.run(["stat", "-f", "-c", "%T", "."], capture_output=True, text=True).stdout.strip(),
            f"Reference tools: {' '.join(curl.split()[:2])}, {' '.join(bsdtar.split()[:2])}"]


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def start_server(program, folder):
    server = subprocess.Popen([program, folder], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = server.stdout.readline().strip()
    if not url.startswith("http://127.0.0.1:"):
        server.kill()
        raise SystemExit(f"bench: {program} did not start")
    return server, url


def seconds(summary):
    return f"{summary.median:.3f} s ({summary.low:.3f}–{summary.high:.3f})"


def mebibytes(summary):
    return f"{summary.median / 1024:.1f} MiB ({summary.low / 1024:.1f}–{summary.high / 1024:.1f})"


def table(outcome):
    c = outcome.comparison
    wall, wall_spread = c.ratio("wall")
    cpu, cpu_spread = c.ratio("cpu")
    rss, _ = c.ratio("rss_kib")
    ours_wall, their_wall = c.summary("wall")
    ours_cpu, their_cpu = c.summary("cpu")
    ours_rss, their_rss = c.summary("rss_kib")
    return [
        f"### {outcome.title}",
        "",
        f"Reference: {outcome.reference}. {len(c.freshen)} runs each, alternating; median (min–max).",
        "",
        "| | wall time | CPU time (user+sys) | peak RSS |",
        "|---|---|---|---|",
        f"| freshen | {seconds(ours_wall)} | {seconds(ours_cpu)} | {mebibytes(ours_rss)} |",
        f"| reference | {seconds(their_wall)} | {seconds(their_cpu)} | {mebibytes(their_rss)} |",
        f"| freshen / reference | {wall:.2f} (pairs {wall_spread.low:.2f}–{wall_spread.high:.2f}) "
        f"| {cpu:.2f} (pairs {cpu_spread.low:.2f}–{cpu_spread.high:.2f}) | {rss:.2f} |",
        "",
        *[f"{note}" for note in outcome.notes],
        f"Target: {outcome.target}: **{'met' if outcome.met else 'missed'}**.",
        "",
    ]


def install_sync_cost(build, bench_dir):
    """What the install transaction's durability costs: its batched syncs against none and an fsync per file."""
    program = os.path.join(build, "freshen-bench-sync")
    if not os.access(program, os.X_OK):
        return []
    folder = os.path.join(bench_dir, "sync")
    os.makedirs(folder, exist_ok=True)
    done = subprocess.run([program, folder, "1000"], capture_output=True, text=True, check=False)
    block = ["### Install transaction: journal and syncs (1,000 files of 4 KiB)", "", "```",
             *done.stdout.strip().splitlines(), "```", ""]
    print("\n".join(block), flush=True)
    return block


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--cases", default="1,2,3,4,5")
    parser.add_argument("--repeat-scale", type=float, default=1.0)
    parser.add_argument("--server", choices=SERVERS, default="bench")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    bench_dir = os.path.join(build, "bench")
    tools = {name: os.path.join(build, name) for name in ("freshen", "freshen-publish", "freshen-bench-run")}
    tools.update({name: shutil.which(name) for name in ("curl", "bsdtar", "find")})
    missing = [name for name, path in tools.items() if not path or not os.access(path, os.X_OK)]
    if missing:
        raise SystemExit(f"bench: missing {', '.join(missing)}")

    started = time.monotonic()
    store = DataStore(os.path.join(bench_dir, "data"), tools["freshen-publish"])
    os.makedirs(store.server_root, exist_ok=True)
    server, url = start_server(os.path.join(build, SERVERS[args.server]), store.server_root)
    lines = ["## Results", "", *[f"- {line}" for line in machine()],
             f"- Server: {SERVERS[args.server]} on 127.0.0.1, one for both sides; warm page cache;"
             " write-back flushed (sync) before every run",
             f"- Load average at the start: {load()}", ""]
    print("\n".join(lines), flush=True)
    try:
        bench = Bench(tools, store, url, os.path.join(bench_dir, "work"), os.path.join(bench_dir, "cache"),
                      args.repeat_scale)
        verdicts = []
        for key in args.cases.split(","):
            case_started = time.monotonic()
            results = CASES[key](bench)
            results = results if isinstance(results, list) else [results]
            for outcome in results:
                block = table(outcome)
                print("\n".join(block), flush=True)
                lines += block
                verdicts.append(f"- {'met' if outcome.met else '**missed**'}: {outcome.title}: {outcome.target}")
            print(f"(case {key}: {time.monotonic() - case_started:.0f} s)\n", flush=True)
    finally:
        server.terminate()
        server.wait()
    lines += install_sync_cost(build, bench_dir)
    lines += ["### Targets", "", *verdicts, ""]
    print("\n".join(lines[-len(verdicts) - 3:]))
    lines.append(f"Load average at the end: {load()}. Whole run: {time.monotonic() - started:.0f} s"
                 f" (data sets are kept in {bench_dir}/data).")
    print(lines[-1])
    with open(os.path.join(bench_dir, "results.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"results written to {os.path.join(bench_dir, 'results.md')}")


if __name__ == "__main__":
    main()
