"""Real releases of real programs as benchmark data: two version pairs of large
Debian packages, fetched once with apt-get download, unpacked once, and the
reference figures of a delta update computed once per pair of file contents.

Everything large lives in a cache outside the source tree:
${XDG_CACHE_HOME:-~/.cache}/freshen-bench/ with debs/ (the .debs, checked by the
hash that `apt-cache show` gives), trees/PAIR/{old,new}/ (unpacked; symbolic links
kept where the publisher takes them, see below) and results/ (one JSON file per computed figure, named by
the hashes of its inputs)."""

import hashlib
import json
import math
import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass

TREES_VERSION = 3  # raise when the way a tree is made changes
RESULTS_VERSION = 1  # raise when a reference figure is computed differently


@dataclass(frozen=True)
class Pair:
    key: str
    kind: str
    program: str
    packages: tuple  # binary packages whose unpacked contents make the installed tree
    old: str
    new: str
    why: str


# Both pairs were in the apt indexes of bookworm and bookworm-security when they
# were chosen. Debian drops a version from the indexes once a newer one replaces
# it; from then on only a machine that has it cached can run the pair (fetch()).
PAIRS = (
    # A security-patch release: deb12u13 is the bookworm-security upload with five
    # CVE fixes, deb12u14 the bookworm upload that follows it with one more patch.
    # Rebuilt from the same 7.4.7 source, 3 of its 73 files change, among them the
    # 69 MB libmergedlo.so, so the file route sends 61 % of a 120 MB tree for a
    # few changed functions: the case a delta is for.
    Pair("office-patch", "security-patch release", "LibreOffice (libreoffice-core)", ("libreoffice-core",),
         "4:7.4.7-1+deb12u13", "4:7.4.7-1+deb12u14",
         "bookworm-security deb12u13 to its bookworm follow-up deb12u14: same upstream release, "
         "3 of 73 files changed"),
    # A major-version jump: ESR 140 in bookworm to ESR 153 in bookworm-security,
    # thirteen major versions apart; 32 of 56 files change or appear (a 184 MB
    # libxul.so, the omni.ja archives), 99.5 % of a 308 MB tree.
    Pair("browser-major", "major-version jump", "Firefox ESR (firefox-esr)", ("firefox-esr",),
         "140.12.0esr-1~deb12u1", "153.9.0esr-1~deb12u1",
         "bookworm 140 ESR to bookworm-security 153 ESR: 13 major versions"),
)


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "freshen-bench")


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, indent=1, sort_keys=True)
    os.replace(tmp, path)


def _read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


# ---------------------------------------------------------------- fetching


def _apt_record(name, version):
    """The index record of NAME=VERSION (Filename, Size, SHA256, ...), or None."""
    shown = subprocess.run(["apt-cache", "show", f"{name}={version}"], capture_output=True, text=True)
    fields = {}
    for line in shown.stdout.split("\n\n")[0].splitlines():
        key, sep, value = line.partition(": ")
        if sep and not line.startswith(" "):
            fields[key] = value
    return fields if shown.returncode == 0 and "SHA256" in fields else None


def _deb_name(name, version, arch):
    return f"{name}_{version.replace(':', '%3a')}_{arch}.deb"  # as apt-get download names it


def _known_digest(path):
    """The index's hash recorded beside a cached .deb when it was fetched."""
    try:
        with open(path + ".sha256") as f:
            return f.read().strip()
    except OSError:
        return None


def fetch(name, version, debs):
    """The cached .deb of NAME=VERSION and its SHA-256; downloaded unless a file
    with the index's hash is there. A cached copy stays usable after Debian has
    dropped the version from its indexes."""
    record = _apt_record(name, version)
    if record is None:
        for cached in sorted(os.listdir(debs)) if os.path.isdir(debs) else []:
            path = os.path.join(debs, cached)
            if cached.startswith(_deb_name(name, version, "")[:-4]) and cached.endswith(".deb") \
                    and _known_digest(path) and file_digest(path) == _known_digest(path):
                print(f"  {name} {version} is no longer in the apt indexes; using the cached copy", flush=True)
                return path, _known_digest(path)
        raise SystemExit(
            f"bench: {name} {version} is not in this machine's apt indexes and not in {debs}. Run "
            f"`apt-get update`; if it still is missing, Debian has replaced that version and it can no longer be "
            f"downloaded: choose a new pair in PAIRS (bench/real_releases.py) from `apt-cache madison {name}`.")
    path = os.path.join(debs, _deb_name(name, version, record["Architecture"]))
    if os.path.exists(path) and file_digest(path) == record["SHA256"]:
        if _known_digest(path) != record["SHA256"]:
            with open(path + ".sha256", "w") as f:
                f.write(record["SHA256"] + "\n")
        return path, record["SHA256"]
    os.makedirs(debs, exist_ok=True)
    if os.path.exists(path):
        os.remove(path)
    print(f"  downloading {name} {version} ({int(record['Size']) / 1e6:.0f} MB)", flush=True)
    options = ["-o", "APT::Sandbox::User=root"] if os.geteuid() == 0 else []
    got = subprocess.run(["apt-get", "download", "-q", *options, f"{name}={version}"], cwd=debs,
                         capture_output=True, text=True)
    if got.returncode != 0 or not os.path.exists(path):
        raise SystemExit(f"bench: apt-get download {name}={version} failed; the archive may no longer hold it:\n"
                         f"{got.stderr.strip()}")
    if file_digest(path) != record["SHA256"]:
        raise SystemExit(f"bench: {path} does not have the SHA-256 the apt index gives")
    with open(path + ".sha256", "w") as f:
        f.write(record["SHA256"] + "\n")
    return path, record["SHA256"]


# ---------------------------------------------------------------- trees


def _index(tree):
    """name -> [size, sha256, mode] of every regular file below `tree`, and
    name -> target of every symbolic link; names with "/"."""
    files = {}
    links = {}
    for top, dirs, names in os.walk(tree):
        dirs.sort()
        for name in sorted(names + [d for d in dirs if os.path.islink(os.path.join(top, d))]):
            path = os.path.join(top, name)
            if os.path.islink(path):
                links[os.path.relpath(path, tree)] = os.readlink(path)
                continue
            info = os.lstat(path)
            files[os.path.relpath(path, tree)] = [info.st_size, file_digest(path), info.st_mode & 0o7777]
    return files, links


def _publishable_link(tree, name, target):
    """A relative link to a file of the tree: what freshen-publish takes."""
    if not target or target.startswith("/") or target.endswith("/"):
        return False
    resolved = os.path.normpath(os.path.join(os.path.dirname(name), target))
    if resolved == ".." or resolved.startswith("../"):
        return False
    path = os.path.join(tree, resolved)
    return os.path.isfile(path) and not os.path.islink(path)


def _unpack(debs, tree):
    """dpkg-deb -x every .deb into `tree`, then takes out what the publisher refuses:
    symbolic links that do not lead to a file of the tree by a relative path (to an
    absolute path, out of the tree, to a folder or to another link), and anything else
    that is not a regular file or a folder. Returns the names taken out."""
    scratch = tree + ".partial"
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    for deb in debs:
        subprocess.run(["dpkg-deb", "-x", deb, scratch], check=True)
    dropped = []
    for top, dirs, names in os.walk(scratch):
        for name in names + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            path = os.path.join(top, name)
            info = os.lstat(path)
            if os.path.islink(path) and _publishable_link(scratch, os.path.relpath(path, scratch), os.readlink(path)):
                continue
            if not (os.path.isfile(path) and not os.path.islink(path)):
                dropped.append([os.path.relpath(path, scratch),
                                os.readlink(path) if os.path.islink(path) else oct(info.st_mode)])
                os.remove(path)
    shutil.rmtree(tree, ignore_errors=True)
    os.rename(scratch, tree)
    return sorted(dropped)


@dataclass
class Tree:
    path: str
    files: dict     # name -> [size, sha256, mode] of the regular files
    dropped: list   # [name, link target or mode] of what was taken out
    debs: list      # [package, version, sha256]
    links: dict     # name -> target of the symbolic links kept

    @property
    def bytes(self):
        return sum(size for size, _, _ in self.files.values())


def tree(pair, side, root=None):
    """The unpacked tree of one side ("old" or "new") of a pair, made once."""
    root = root or cache_root()
    version = pair.old if side == "old" else pair.new
    debs = [fetch(name, version, os.path.join(root, "debs")) for name in pair.packages]
    folder = os.path.join(root, "trees", pair.key, side)
    stamp_path = folder + ".json"
    want = {"trees": TREES_VERSION, "debs": [[name, version, digest] for name, (_, digest) in zip(pair.packages, debs)]}
    stamp = _read_json(stamp_path)
    if stamp and all(stamp.get(k) == v for k, v in want.items()) and os.path.isdir(folder):
        return Tree(folder, stamp["files"], stamp["dropped"], stamp["debs"], stamp["links"])
    print(f"  unpacking {pair.key} {side}", flush=True)
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    if os.path.exists(stamp_path):
        os.remove(stamp_path)
    dropped = _unpack([path for path, _ in debs], folder)
    files, links = _index(folder)
    _write_json(stamp_path, dict(want, files=files, dropped=dropped, links=links))
    return Tree(folder, files, dropped, want["debs"], links)


@dataclass
class Change:
    changed: list   # in both, content differs
    added: list
    removed: list
    same: list

    @staticmethod
    def between(old, new):
        changed = sorted(n for n in new.files if n in old.files and old.files[n][1] != new.files[n][1])
        same = sorted(n for n in new.files if n in old.files and old.files[n][1] == new.files[n][1])
        added = sorted(n for n in new.files if n not in old.files)
        removed = sorted(n for n in old.files if n not in new.files)
        return Change(changed, added, removed, same)


# ---------------------------------------------------------------- reference figures


def _long_window(*sizes):
    """--long=N whose window covers the largest input (zstd's default is 27)."""
    return min(31, max(27, math.ceil(math.log2(max(max(sizes), 2)))))


def _tool_version(argv):
    out = subprocess.run(argv, capture_output=True, text=True)
    return (out.stdout or out.stderr).strip().splitlines()[0] if (out.stdout or out.stderr).strip() else "?"


class References:
    """Sizes that standard tools reach on the same change, one cached result per
    tool and input hashes. Each result is checked by decoding it again."""

    BSDIFF_LIMIT_S = 3600  # one file; beyond it the figure is left out, not waited for

    def __init__(self, root=None):
        self.dir = os.path.join(root or cache_root(), "results")
        os.makedirs(self.dir, exist_ok=True)
        self.zstd_version = _tool_version(["zstd", "-V"])
        self.bsdiff = shutil.which("bsdiff") and shutil.which("bspatch")
        self.computed_s = 0.0  # time spent computing (not read from the cache) in this run

    def _cached(self, kind, inputs, compute):
        key = hashlib.sha256(json.dumps([RESULTS_VERSION, kind, inputs]).encode()).hexdigest()[:32]
        path = os.path.join(self.dir, f"{kind}-{key}.json")
        result = _read_json(path)
        if result is None:
            started = time.monotonic()
            result = compute()
            result["seconds"] = round(time.monotonic() - started, 2)
            self.computed_s += result["seconds"]
            _write_json(path, result)
        return result

    def _decodes_to(self, argv, digest, scratch):
        subprocess.run(argv + [scratch], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ok = file_digest(scratch) == digest
        os.remove(scratch)
        if not ok:
            raise SystemExit(f"bench: {' '.join(argv)} does not give the file back")

    def zstd(self, path, size, digest):
        """zstd -19 --long of one whole file. -T2: the result depends on the window
        and level, hardly on the thread count, and it halves the wait."""
        window = _long_window(size)

        def compute():
            with tempfile.TemporaryDirectory(dir=self.dir) as tmp:
                out = os.path.join(tmp, "out.zst")
                subprocess.run(["zstd", "-q", "-19", f"--long={window}", "-T2", path, "-o", out], check=True)
                self._decodes_to(["zstd", "-q", "-d", f"--long={window}", out, "-o"], digest, os.path.join(tmp, "x"))
                return {"bytes": os.path.getsize(out)}
        return self._cached("zstd", [self.zstd_version, window, digest], compute)

    def zstd_patch(self, old_path, old, new_path, new):
        """zstd -19 --long=N --patch-from=OLD NEW, single-threaded as zstd advises for patches."""
        window = _long_window(old[0], new[0])

        def compute():
            with tempfile.TemporaryDirectory(dir=self.dir) as tmp:
                out = os.path.join(tmp, "out.zst")
                subprocess.run(["zstd", "-q", "-19", f"--long={window}", f"--patch-from={old_path}", new_path,
                                "-o", out], check=True, stderr=subprocess.DEVNULL)
                self._decodes_to(["zstd", "-q", "-d", f"--long={window}", f"--patch-from={old_path}", out, "-o"],
                                 new[1], os.path.join(tmp, "x"))
                return {"bytes": os.path.getsize(out)}
        return self._cached("zstd-patch", [self.zstd_version, window, old[1], new[1]], compute)

    def bsdiff_patch(self, old_path, old, new_path, new):
        def compute():
            with tempfile.TemporaryDirectory(dir=self.dir) as tmp:
                out = os.path.join(tmp, "out.bsdiff")
                try:
                    subprocess.run(["bsdiff", old_path, new_path, out], check=True, timeout=self.BSDIFF_LIMIT_S)
                except subprocess.TimeoutExpired:
                    return {"bytes": None}
                back = os.path.join(tmp, "x")
                subprocess.run(["bspatch", old_path, back, out], check=True)
                if file_digest(back) != new[1]:
                    raise SystemExit(f"bench: bspatch of {new_path} does not give the file back")
                return {"bytes": os.path.getsize(out)}
        return self._cached("bsdiff", ["bsdiff 4.3", old[1], new[1]], compute)


def reference_figures(old, new, change, references, with_bsdiff=True):
    """Bytes a client would fetch with each standard tool for this change. Added
    files count with their zstd size in the patch columns: there is nothing to
    patch them from."""
    figures = {"new_bytes": new.bytes, "files": len(new.files), "changed": len(change.changed),
               "added": len(change.added), "removed": len(change.removed),
               "file_route": sum(new.files[n][0] for n in change.changed + change.added)}
    zstd_of = {}
    for name in change.changed + change.added:
        size, digest, _ = new.files[name]
        zstd_of[name] = references.zstd(os.path.join(new.path, name), size, digest)["bytes"]
    figures["zstd"] = sum(zstd_of.values())
    patches = []
    bsdiffs = []
    for name in change.changed:
        args = (os.path.join(old.path, name), old.files[name], os.path.join(new.path, name), new.files[name])
        patches.append(references.zstd_patch(*args)["bytes"])
        if with_bsdiff and references.bsdiff:
            bsdiffs.append(references.bsdiff_patch(*args)["bytes"])
    added = sum(zstd_of[name] for name in change.added)
    figures["zstd_patch"] = sum(patches) + added
    if with_bsdiff and references.bsdiff:
        figures["bsdiff"] = None if None in bsdiffs else sum(bsdiffs) + added
    return figures
