"""Runs programs and measures them through freshen-bench-run: wall time, CPU
time (user + sys) and peak resident memory of each child from wait4()."""

import os
import statistics
from dataclasses import dataclass

class RunFailed(Exception):
    pass


@dataclass
class Usage:
    wall: float = 0.0    # seconds
    cpu: float = 0.0     # seconds, user + sys of the children
    rss_kib: int = 0     # largest peak resident set of any child
    anon_kib: int = 0    # largest sampled peak of anonymous memory (mapped files left out)


def _spawn(argv, env, stdout, stderr):
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    return os.posix_spawn(argv[0], argv, env, file_actions=actions)


def _tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def run_steps(runner, report, steps, env=None, stdout="/dev/null", stderr="/dev/null"):
    """Runs the argv lists of `steps` one after another through `runner`
    (freshen-bench-run, which writes into the scratch file `report`); every one
    must exit 0. The times add up, the peak memory is the largest of any step."""
    usage = Usage()
    env = env if env is not None else dict(os.environ)
    if stdout != "/dev/null":
        open(stdout, "w").close()  # the steps' output, one after another
    for argv in steps:
        _, status = os.waitpid(_spawn([runner, report, *argv], env, stdout, stderr), 0)
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            raise RunFailed(f"{' '.join(argv)} exited with {code}\n{_tail(stderr)}")
        with open(report) as f:
            wall, cpu, rss_kib, _, anon_kib = f.read().split()
        usage.wall += float(wall)
        usage.cpu += float(cpu)
        usage.rss_kib = max(usage.rss_kib, int(rss_kib))
        usage.anon_kib = max(usage.anon_kib, int(anon_kib))
    return usage


@dataclass
class Summary:
    median: float
    low: float
    high: float

    @staticmethod
    def of(values):
        return Summary(statistics.median(values), min(values), max(values))


@dataclass
class Comparison:
    """Alternating runs of freshen and the reference on the same work."""
    freshen: list
    reference: list

    def summary(self, field):
        return (Summary.of([getattr(u, field) for u in self.freshen]),
                Summary.of([getattr(u, field) for u in self.reference]))

    def ratio(self, field):
        """Ratio of the medians, and the spread of the ratios of each pair."""
        ours, theirs = self.summary(field)
        pairs = [getattr(a, field) / getattr(b, field)
                 for a, b in zip(self.freshen, self.reference) if getattr(b, field) > 0]
        spread = Summary.of(pairs) if pairs else Summary(0, 0, 0)
        return (ours.median / theirs.median if theirs.median > 0 else float("inf")), spread
