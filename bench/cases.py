"""The benchmark cases: each prepares its data and an installation, then runs
freshen and the reference in alternation on the same work."""

import hashlib
import os
import shutil
import subprocess
from dataclasses import dataclass, field

from datasets import Recipe
from measure import Comparison, run_steps

MIB = 1 << 20
BOOKKEEPING = ("freshen-files.txt", "freshen-manifest.txt")


@dataclass
class Outcome:
    title: str
    reference: str
    comparison: Comparison
    target: str = ""
    met: bool = True
    notes: list = field(default_factory=list)


def quoted(text):
    """A double-quoted string as TOML and curl's config files read it."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def read_records(path):
    records = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\r\n").partition(":")
            if sep:
                records[key] = value
    return records


def verify_installation(folder, published):
    """The installation holds exactly the published files, each with its hash."""
    listed = read_records(os.path.join(published, "files", "files.txt"))
    found = set()
    for top, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d != ".freshen-hold"]
        for name in files:
            found.add(os.path.relpath(os.path.join(top, name), folder))
    found.difference_update(BOOKKEEPING)
    if found != set(listed):
        raise AssertionError(f"{folder}: {len(found)} files, {len(listed)} published")
    for name, digest in listed.items():
        with open(os.path.join(folder, name), "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != digest:
                raise AssertionError(f"{folder}/{name} differs from the release")


class Bench:
    """What every case shares: tools, folders, the server and the repetitions."""

    def __init__(self, tools, store, server_url, work, cache, repeat_scale=1.0):
        self.tools = tools
        self.store = store
        self.server_url = server_url
        self.work = work
        self.cache = cache
        self.repeat_scale = repeat_scale
        os.makedirs(work, exist_ok=True)

    def repeats(self, count):
        return max(1, round(count * self.repeat_scale))

    def path(self, name):
        return os.path.join(self.work, name)

    def url(self, set_folder, rest=""):
        return self.server_url + os.path.basename(set_folder) + "/" + rest

    def run(self, steps, **options):
        return run_steps(self.tools["freshen-bench-run"], self.path("run.report"), steps, **options)

    def freshen(self, set_folder, base):
        """Runs the headless client against one published set."""
        settings = self.path("freshen.toml")
        with open(settings, "w") as f:
            f.write(f"server_url = {quoted(self.url(set_folder))}\nbase_directory = {quoted(base)}\n"
                    f"public_key = {quoted(self.store.public_key)}\n")
        env = dict(os.environ, FRESHEN_SETTINGS=settings, XDG_CACHE_HOME=self.cache)
        env.pop("FRESHEN_LOG_STDERR", None)
        return self.run([[self.tools["freshen"], "--headless"]], env=env, stderr=self.path("freshen.err"))

    def install(self, set_folder, base):
        """A fresh, verified installation of a set, made by freshen; not timed."""
        shutil.rmtree(base, ignore_errors=True)
        self.freshen(set_folder, base)
        verify_installation(base, set_folder)

    def alternate(self, count, freshen, reference, prepare_freshen=None, prepare_reference=None):
        """`count` pairs of runs, the order swapped every pair; preparation and
        the write-back of earlier runs stay outside the timings."""
        comparison = Comparison([], [])
        sides = [(prepare_freshen, freshen, comparison.freshen),
                 (prepare_reference, reference, comparison.reference)]
        for rep in range(count):
            for prepare, run, results in (sides if rep % 2 == 0 else sides[::-1]):
                if prepare:
                    prepare()
                os.sync()
                results.append(run())
        return comparison

    def package_url(self, set_folder):
        manifest = read_records(os.path.join(set_folder, "manifest.txt"))
        return self.url(set_folder, manifest["url"] + "package-" + manifest["pack_ver"] + ".zip")

    def package_install(self, set_folder, count):
        """freshen into an empty folder against curl -o and bsdtar -xf."""
        ours = self.path("install")
        theirs = self.path("install-reference")
        archive = self.path("package.zip")

        def empty(folder):
            def prepare():
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
            return prepare

        def reference():
            usage = self.run([[self.tools["curl"], "-sSf", "-o", archive, self.package_url(set_folder)],
                               [self.tools["bsdtar"], "-xf", archive, "-C", theirs]])
            os.remove(archive)
            return usage

        # One untimed pair warms the caches and shows that both did the work.
        self.install(set_folder, ours)
        empty(theirs)()
        reference()
        verify_installation(theirs, set_folder)
        comparison = self.alternate(count, lambda: self.freshen(set_folder, ours), reference,
                                    empty(ours), empty(theirs))
        shutil.rmtree(ours, ignore_errors=True)
        shutil.rmtree(theirs, ignore_errors=True)
        return comparison


def full_install(bench):
    folder = bench.store.release("install-300m", Recipe(seed=1, count=2000, low=256, high=MIB, total=300 * MIB))
    comparison = bench.package_install(folder, bench.repeats(9))
    ratio, _ = comparison.ratio("wall")
    return Outcome("1. Full install by package: 2,000 files, 300 MiB",
                   "curl -o package, then bsdtar -xf into an empty folder",
                   comparison, "wall time within 1.10 of the reference", ratio <= 1.10)


def incremental_update(bench):
    old, new = bench.store.changed_release(
        "incremental",
        Recipe(seed=2, count=1000, low=4 * 1024, high=MIB),
        Recipe(seed=3, count=1000, low=1024, high=16 * 1024, folders=20))
    old_list = read_records(os.path.join(old, "files", "files.txt"))
    new_list = read_records(os.path.join(new, "files", "files.txt"))
    changed = sorted(name for name, digest in new_list.items() if old_list.get(name) != digest)
    assert len(changed) == 1000, len(changed)

    pristine = bench.path("incremental-pristine")
    bench.install(old, pristine)

    ours = bench.path("incremental")
    theirs = bench.path("incremental-reference")
    config = bench.path("incremental.curl")
    with open(config, "w") as f:
        for name in changed:
            f.write(f"url = {quoted(bench.url(new, 'files/' + name))}\noutput = {quoted(os.path.join(theirs, name))}\n")

    def copy_of_pristine(folder):
        def prepare():
            shutil.rmtree(folder, ignore_errors=True)
            shutil.copytree(pristine, folder, symlinks=True)
        return prepare

    def freshen():
        return bench.freshen(new, ours)

    def reference():
        return bench.run([[bench.tools["curl"], "-sSf", "-K", config]])

    copy_of_pristine(ours)()
    freshen()
    verify_installation(ours, new)
    copy_of_pristine(theirs)()
    reference()
    verify_installation(theirs, new)
    comparison = bench.alternate(bench.repeats(15), freshen, reference, copy_of_pristine(ours),
                                 copy_of_pristine(theirs))
    for folder in (pristine, ours, theirs):
        shutil.rmtree(folder, ignore_errors=True)
    ratio, _ = comparison.ratio("wall")
    total = sum(os.path.getsize(os.path.join(new, "files", name)) for name in changed)
    return Outcome(f"2. Incremental update: 1,000 changed files of 4 KiB to 1 MiB ({total / MIB:.0f} MiB)",
                   "one curl -K with the 1,000 URLs and outputs, one kept-alive connection",
                   comparison, "wall time within 1.10 of the reference", ratio <= 1.10)


def nothing_to_do(bench):
    folder = bench.store.release("steady-20k", Recipe(seed=4, count=20000, low=64, high=16 * 1024, folders=200))
    ours = bench.path("steady")
    bench.install(folder, ours)
    listing = bench.path("steady.find")
    manifest = bench.path("steady-manifest.txt")
    expected = 20000 + len(BOOKKEEPING)

    def freshen():
        return bench.freshen(folder, ours)

    def reference():
        usage = bench.run([[bench.tools["curl"], "-sSf", "-o", manifest, bench.url(folder, "manifest.txt")],
                           [bench.tools["find"], ours, "-type", "f"]], stdout=listing)
        with open(listing) as f:
            count = sum(1 for _ in f)
        assert count == expected, count
        return usage

    freshen()
    reference()
    comparison = bench.alternate(bench.repeats(25), freshen, reference)
    shutil.rmtree(ours, ignore_errors=True)
    ratio, _ = comparison.ratio("wall")
    return Outcome("3. Nothing to do: 20,000 installed files, up to date",
                   "curl of the manifest, then find -type f over the installation",
                   comparison, "wall time within 1.5 of the reference", ratio <= 1.5)


def memory(bench):
    outcomes = []
    peaks = []
    for name, total, label, count in (("memory-100m", 100 * MIB, "100 MiB", bench.repeats(5)),
                                      ("memory-1g", 1024 * MIB, "1 GiB", 2)):
        folder = bench.store.release(name, Recipe(seed=5, count=2000, low=256, high=MIB, total=total))
        comparison = bench.package_install(folder, count)
        peaks.append(max(u.rss_kib for u in comparison.freshen))
        outcomes.append(Outcome(f"4. Memory: package install of 2,000 files, {label}",
                                "curl -o package, then bsdtar -xf into an empty folder",
                                comparison, "freshen's peak RSS below 64 MiB", peaks[-1] < 64 * 1024))
    outcomes[-1].notes.append(f"freshen's highest peak RSS: {peaks[0] / 1024:.1f} MiB with the 100 MiB package, "
                              f"{peaks[1] / 1024:.1f} MiB with the 1 GiB package.")
    return outcomes


def shared_libraries(program):
    """How many shared libraries the loader maps for `program` (ldd)."""
    listed = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    return sum(1 for line in listed.splitlines() if "=>" in line or line.strip().startswith("/"))


def start_up(bench):
    """What starting costs before any work: freshen --version against curl --version.
    freshen links no desktop library; its window is a module loaded only to be shown."""
    def freshen():
        return bench.run([[bench.tools["freshen"], "--version"]])

    def reference():
        return bench.run([[bench.tools["curl"], "--version"]])

    freshen()
    reference()
    comparison = bench.alternate(bench.repeats(30), freshen, reference)
    wall, _ = comparison.ratio("wall")
    rss, _ = comparison.ratio("rss_kib")
    outcome = Outcome("5. Start-up: --version, before any work", "curl --version", comparison,
                      "wall time and peak RSS within 1.5 of the reference", wall <= 1.5 and rss <= 1.5)
    outcome.notes.append(f"Shared libraries mapped (ldd): freshen {shared_libraries(bench.tools['freshen'])}, "
                         f"curl {shared_libraries(bench.tools['curl'])}.")
    return outcome


CASES = {"1": full_install, "2": incremental_update, "3": nothing_to_do, "4": memory, "5": start_up}
