#!/usr/bin/env python3
"""make bench-delta: freshen on real releases of real programs (bench/real_releases.py).

Per version pair: publishes the old tree with freshen-publish, installs it with
`freshen --headless`, publishes the new tree into the same folder, and updates a
copy of that installation from freshen-bench-serve and from nginx, counting the
bytes each server sent. Beside it, what zstd and bsdiff would have to send for the
same change. Checks every updated installation against the new tree, file by file.
Prints the tables and writes them to BUILD/bench/delta-results.md.

usage: bench/delta.py BUILD [--pairs office-patch,browser-major] [--servers bench,nginx]
                      [--repeats N] [--no-bsdiff]"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from measure import run_steps  # noqa: E402
from real_releases import PAIRS, Change, References, cache_root, file_digest, reference_figures, tree  # noqa: E402

BOOKKEEPING = ("freshen-files.txt", "freshen-index.txt", "freshen-manifest.txt", "freshen-lock", "freshen-stat-cache")
MB = 1e6

# What a delta update must reach, as a share of the new tree's bytes; and never
# more than zstd of the changed files.
TARGETS = {"office-patch": "≤ 6 % (stretch ≤ 2.5 %)", "browser-major": "≤ 21 %"}
TARGET_SHARE = {"office-patch": 0.06, "browser-major": 0.21}
# What freshen sent before it offered patches and compressed files (all bytes
# freshen-bench-serve served for the update: manifest, signature, file list and
# the changed files whole).
BEFORE = {"office-patch": 72_909_447, "browser-major": 306_547_207}


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


# ---------------------------------------------------------------- servers


@dataclass
class Served:
    requests: int = 0
    body: int = 0
    head: int = 0
    files: int = 0       # body bytes of the release's files (not manifest, signature, list)
    statuses: dict = field(default_factory=dict)


class _LoggingServer:
    """A server on 127.0.0.1 writing one line per request to `self.log`; traffic is
    counted from the lines a run added."""

    name = ""
    log = ""
    process = None

    def mark(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def _settled(self):
        # A server logs a request once it has sent it, which may be just after the
        # client has read it and exited.
        last = -1
        for _ in range(40):
            size = self.mark()
            if size == last:
                return
            last = size
            time.sleep(0.05)

    def served_since(self, mark, server_path="files/"):
        self._settled()
        served = Served()
        with open(self.log, "rb") as f:
            f.seek(mark)
            for line in f.read().decode().splitlines():
                method, target, status, head, body = self._fields(line)
                served.requests += 1
                served.body += body
                served.head += head
                served.statuses[status] = served.statuses.get(status, 0) + 1
                path = target.split("?", 1)[0].lstrip("/")
                if path.startswith(server_path) and path not in (server_path + "files.txt", server_path + "index.txt"):
                    served.files += body
        return served

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class BenchServer(_LoggingServer):
    name = "freshen-bench-serve"

    def __init__(self, program, folder, scratch):
        self.log = os.path.join(scratch, "bench-serve.log")
        self.process = subprocess.Popen([program, "--log", self.log, folder], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.url = self.process.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            self.stop()
            raise SystemExit(f"bench: {program} did not start")

    @staticmethod
    def _fields(line):
        method, target, status, head, body = line.split(" ")
        return method, target, status, int(head), int(body)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx(_LoggingServer):
    """Debian's nginx serving the release folder as any static host would: a config
    in a scratch folder, nothing written below /etc or /var."""

    name = "nginx"

    def __init__(self, program, folder, scratch):
        prefix = os.path.join(scratch, "nginx")
        os.makedirs(prefix, exist_ok=True)
        self.log = os.path.join(prefix, "access.log")
        port = _free_port()
        temp = "\n".join(f"  {kind}_temp_path {prefix}/{kind};" for kind in
                         ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        # Run by root, nginx would hand its workers to nobody, who may not read
        # the cache below /root.
        user = "user root;\n" if os.geteuid() == 0 else ""
        config = os.path.join(prefix, "nginx.conf")
        with open(config, "w") as f:
            f.write(f"""{user}daemon off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format counted '$request_method $request_uri $status $bytes_sent $body_bytes_sent';
  access_log {self.log} counted;
{temp}
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  server {{
    listen 127.0.0.1:{port};
    root {folder};
  }}
}}
""")
        self.process = subprocess.Popen([program, "-p", prefix, "-c", config, "-e", f"{prefix}/error.log"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = f"http://127.0.0.1:{port}/"
        for _ in range(100):
            if self.process.poll() is not None:
                break
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise SystemExit(f"bench: nginx did not start; see {prefix}/error.log")

    @staticmethod
    def _fields(line):
        method, target, status, total, body = line.split(" ")
        return method, target, status, int(total) - int(body), int(body)


# ---------------------------------------------------------------- one pair


def compare_installation(folder, reference):
    """Differences between an installation and a tree: a list of lines, empty when
    every file is there with the tree's bytes; and the files whose mode differs
    as (name, mode in the tree, mode installed)."""
    found = {}
    links = {}
    for top, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if d != ".freshen-hold"]
        for name in names + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            path = os.path.join(top, name)
            if os.path.islink(path):
                links[os.path.relpath(path, folder)] = os.readlink(path)
            else:
                found[os.path.relpath(path, folder)] = path
    for name in BOOKKEEPING:
        found.pop(name, None)
    problems = [f"missing {n}" for n in sorted(set(reference.files) - set(found))]
    problems += [f"not in the release: {n}" for n in sorted(set(found) - set(reference.files))]
    problems += [f"link missing or wrong: {n}" for n, target in sorted(reference.links.items())
                 if links.get(n) != target]
    problems += [f"link not in the release: {n}" for n in sorted(set(links) - set(reference.links))]
    modes = []
    for name, path in sorted(found.items()):
        if name not in reference.files:
            continue
        if file_digest(path) != reference.files[name][1]:
            problems.append(f"differs: {name}")
        elif (os.lstat(path).st_mode & 0o7777) != reference.files[name][2]:
            modes.append((name, reference.files[name][2], os.lstat(path).st_mode & 0o7777))
    return problems, modes


class Run:
    """Tools and scratch space of one bench-delta run."""

    def __init__(self, build):
        self.build = build
        self.tools = {name: os.path.join(build, name)
                      for name in ("freshen", "freshen-publish", "freshen-bench-run", "freshen-bench-serve")}
        self.tools["nginx"] = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        self.work = os.path.join(build, "bench", "delta")
        self.report = os.path.join(self.work, "run.report")

    def measure(self, argv, env=None, stderr="/dev/null"):
        return run_steps(self.tools["freshen-bench-run"], self.report, [argv], env=env, stderr=stderr)

    def key(self):
        key = os.path.join(self.work, "signing.key")
        made = subprocess.run([self.tools["freshen-publish"], "keygen", "--out", key], check=True,
                              capture_output=True, text=True)
        return key, made.stdout.strip()

    def publish(self, source, out, key):
        return self.measure([self.tools["freshen-publish"], "--from", source, "--to", out, "--sign-key", key,
                             "--expires-days", "30"])

    def freshen(self, server, base, public_key, cache):
        settings = os.path.join(self.work, "freshen.toml")
        with open(settings, "w") as f:
            f.write(f"server_url = {quoted(server.url)}\nbase_directory = {quoted(base)}\n"
                    f"public_key = {quoted(public_key)}\n")
        shutil.rmtree(cache, ignore_errors=True)
        env = dict(os.environ, FRESHEN_SETTINGS=settings, XDG_CACHE_HOME=cache)
        env.pop("FRESHEN_LOG_STDERR", None)
        mark = server.mark()
        usage = self.measure([self.tools["freshen"], "--headless"], env=env,
                             stderr=os.path.join(self.work, "freshen.err"))
        return usage, server.served_since(mark)


@dataclass
class PairResult:
    pair: object
    old: object
    new: object
    change: object
    figures: dict
    publish_old: object = None
    publish_new: object = None
    install: object = None
    install_served: object = None
    updates: dict = field(default_factory=dict)     # server name -> [Usage]
    served: dict = field(default_factory=dict)      # server name -> [Served]
    problems: list = field(default_factory=list)
    modes: list = field(default_factory=list)
    install_modes: list = field(default_factory=list)


def bench_pair(run, pair, references, server_names, repeats, with_bsdiff):
    print(f"== {pair.key}: {pair.program} {pair.old} -> {pair.new}", flush=True)
    old = tree(pair, "old")
    new = tree(pair, "new")
    change = Change.between(old, new)
    started = time.monotonic()
    figures = reference_figures(old, new, change, references, with_bsdiff)
    print(f"  reference figures: {time.monotonic() - started:.0f} s", flush=True)
    result = PairResult(pair, old, new, change, figures)

    shutil.rmtree(run.work, ignore_errors=True)
    os.makedirs(run.work)
    key, public_key = run.key()
    site = os.path.join(run.work, "site")
    pristine = os.path.join(run.work, "pristine")
    install = os.path.join(run.work, "install")
    cache = os.path.join(run.work, "client-cache")
    servers = {}
    try:
        result.publish_old = run.publish(old.path, site, key)
        servers["bench"] = BenchServer(run.tools["freshen-bench-serve"], site, run.work)
        if "nginx" in server_names:
            servers["nginx"] = Nginx(run.tools["nginx"], site, run.work)
        # The old release, installed as a client would have it: by its package.
        os.sync()
        result.install, result.install_served = run.freshen(servers["bench"], pristine, public_key, cache)
        problems, result.install_modes = compare_installation(pristine, old)
        if problems:
            raise SystemExit(f"bench: the installation of {pair.key} old differs: {problems[:5]}")
        # Published over the old release, as a server's folder moves on.
        os.sync()
        result.publish_new = run.publish(new.path, site, key)
        order = [name for name in ("bench", "nginx") if name in server_names]
        for rep in range(repeats):
            for name in (order if rep % 2 == 0 else order[::-1]):
                shutil.rmtree(install, ignore_errors=True)
                shutil.copytree(pristine, install, symlinks=True)
                os.sync()
                usage, served = run.freshen(servers[name], install, public_key, cache)
                problems, modes = compare_installation(install, new)
                result.updates.setdefault(name, []).append(usage)
                result.served.setdefault(name, []).append(served)
                if set(served.statuses) != {"200"}:
                    problems.append(f"answers other than 200: {served.statuses}")
                result.problems += [f"{name} run {rep + 1}: {p}" for p in problems]
                result.modes = max(result.modes, modes, key=len)
                print(f"  update from {servers[name].name}: {served.body:,} bytes (+ {served.head:,} of headers)"
                      f" in {served.requests} requests,"
                      f" {usage.wall:.2f} s, {'identical' if not problems else f'{len(problems)} differences'}",
                      flush=True)
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(run.work, ignore_errors=True)
    return result


# ---------------------------------------------------------------- tables


def mb(count):
    return f"{count / MB:,.1f} MB"


def share(count, whole):
    return f"{100 * count / whole:.1f} %"


def median(values):
    return statistics.median(values)


def tables(results, repeats):
    lines = ["### Version pairs", ""]
    for r in results:
        c = r.change
        lines.append(f"- **{r.pair.key}** ({r.pair.kind}): {r.pair.program} {r.pair.old} → {r.pair.new}; "
                     f"new tree {mb(r.new.bytes)} in {len(r.new.files)} files; {len(c.changed)} changed, "
                     f"{len(c.added)} added, {len(c.removed)} removed; symbolic links kept: {len(r.new.links)} of the "
                     f"new tree, {len(r.old.links)} of the old; left out (not leading to a file of the tree): "
                     f"{len(r.new.dropped)} of the new tree, {len(r.old.dropped)} of the old")
    lines += ["", "### Bytes a client fetches for the update", "",
              "| | " + " | ".join(r.pair.key for r in results) + " |",
              "|---|" + "---|" * len(results)]

    def row(label, cell):
        lines.append(f"| {label} | " + " | ".join(cell(r) for r in results) + " |")

    def figure(count, r):
        if count is None:
            return "—"
        return f"{mb(count)} ({share(count, r.new.bytes)})"

    row("new tree", lambda r: f"{mb(r.new.bytes)} (100 %)")
    row("changed + added files, raw", lambda r: figure(r.figures["file_route"], r))
    for name, label in (("bench", "freshen-bench-serve"), ("nginx", "nginx")):
        if all(name in r.served for r in results):
            row(f"**freshen today** (file route), all bytes served by {label}",
                lambda r, n=name: f"**{figure(r.served[n][0].body, r)}**")
    row("zstd -19 --long of the changed + added files", lambda r: figure(r.figures["zstd"], r))
    row("zstd -19 --long --patch-from=old, per changed file", lambda r: figure(r.figures["zstd_patch"], r))
    if all("bsdiff" in r.figures for r in results):
        row("bsdiff 4.3, per changed file", lambda r: figure(r.figures["bsdiff"], r))
    row("target for freshen (and never above zstd of the changed files)", lambda r: TARGETS[r.pair.key])
    row("freshen today against the target", lambda r: "met" if r.served["bench"][0].body <= min(
        TARGET_SHARE[r.pair.key] * r.new.bytes, r.figures["zstd"]) else "**missed**")
    row("freshen today / before patches and compressed files", lambda r: f"{r.served['bench'][0].body / BEFORE[r.pair.key]:.2f}"
        if BEFORE.get(r.pair.key) else "—")
    row("freshen today / zstd of the changed files",
        lambda r: f"{r.served['bench'][0].body / r.figures['zstd']:.2f}")
    lines += ["", "Patch columns count added files at their zstd size. Every figure was decoded again and "
              "checked against the new file's SHA-256.", ""]

    lines += ["### Time", "", f"freshen-bench-run (wait4): wall time, CPU time (user+sys), peak RSS. "
              f"Updates: median of {repeats} runs per server.", "",
              "| | " + " | ".join(r.pair.key for r in results) + " |",
              "|---|" + "---|" * len(results)]

    def usage(u):
        return f"{u.wall:.2f} s wall, {u.cpu:.2f} s CPU, {u.rss_kib / 1024:.0f} MiB ({u.anon_kib / 1024:.1f} MiB anonymous)"

    def usages(us):
        return (f"{median([u.wall for u in us]):.2f} s wall ({min(u.wall for u in us):.2f}–"
                f"{max(u.wall for u in us):.2f}), {median([u.cpu for u in us]):.2f} s CPU, "
                f"{median([u.rss_kib for u in us]) / 1024:.0f} MiB "
                f"({median([u.anon_kib for u in us]) / 1024:.1f} MiB anonymous)")

    row("publish the old release (first publish)", lambda r: usage(r.publish_old))
    row("publish the new release into the same folder", lambda r: usage(r.publish_new))
    row("install the old release (package route)",
        lambda r: f"{usage(r.install)}; {mb(r.install_served.body)} served; file modes differing: "
                  f"{len(r.install_modes)}")
    for name, label in (("bench", "freshen-bench-serve"), ("nginx", "nginx")):
        if all(name in r.updates for r in results):
            row(f"apply the update from {label}", lambda r, n=name: usages(r.updates[n]))
    row("installation after each update",
        lambda r: (f"byte-identical to the new tree ({len(r.new.files)} files, {len(r.new.links)} links)"
                   if not r.problems
                   else f"**{len(r.problems)} differences**") + f"; file modes differing: {len(r.modes)}")
    lines.append("")
    for r in results:
        if r.modes:
            lines.append(f"File modes that differ after the update of {r.pair.key} (tree → installed): " + ", ".join(
                f"{name} {want:o} → {got:o}" for name, want, got in r.modes[:12]) + ".")
            lines.append("")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--pairs", default=",".join(p.key for p in PAIRS))
    parser.add_argument("--servers", default="bench,nginx")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--no-bsdiff", action="store_true")
    args = parser.parse_args()

    started = time.monotonic()
    run = Run(os.path.abspath(args.build))
    server_names = args.servers.split(",")
    missing = [n for n, p in run.tools.items() if (n != "nginx" or "nginx" in server_names)
               and not (p and os.access(p, os.X_OK))]
    missing += [t for t in ("zstd", "apt-get", "dpkg-deb") if not shutil.which(t)]
    if missing:
        raise SystemExit(f"bench: missing {', '.join(missing)} (make bench-delta installs them)")
    pairs = {p.key: p for p in PAIRS}
    chosen = [pairs[k] for k in args.pairs.split(",")]
    references = References()
    with open("/proc/loadavg") as f:
        load_start = " ".join(f.read().split()[:3])
    results = [bench_pair(run, pair, references, server_names, args.repeats, not args.no_bsdiff) for pair in chosen]
    lines = tables(results, args.repeats)
    with open("/proc/loadavg") as f:
        load_end = " ".join(f.read().split()[:3])
    lines += [f"Cache: {cache_root()}. Reference figures computed in this run (not read from the cache): "
              f"{references.computed_s:.0f} s. Whole run: {time.monotonic() - started:.0f} s. "
              f"Load average at the start {load_start}, at the end {load_end}.", ""]
    print("\n" + "\n".join(lines))
    out = os.path.join(run.build, "bench", "delta-results.md")
    with open(out, "w") as f:
        f.write("\n".join(lines))
    print(f"results written to {out}")
    if any(r.problems for r in results):
        for r in results:
            for problem in r.problems[:20]:
                print(f"  {r.pair.key}: {problem}")
        raise SystemExit("bench: an updated installation is not the new release")


if __name__ == "__main__":
    main()
