"""Data sets of the benchmarks: deterministic pseudo-random releases, published
with the project's own publisher into one folder that one server serves.

A published set is kept between runs; it is made again only when its recipe,
this generator or the publisher changed (a stamp file records them)."""

import hashlib
import json
import math
import os
import random
import shutil
import subprocess
from dataclasses import asdict, dataclass

GENERATOR_VERSION = 1
STAMP_NAME = ".bench-stamp"
TEXT_SHARE = 0.3  # share of files with compressible, text-like content


@dataclass(frozen=True)
class Recipe:
    """A release of `count` files; sizes log-uniform in [low, high], scaled to
    `total` bytes when it is given."""
    seed: int
    count: int
    low: int
    high: int
    total: int = 0
    folders: int = 40


def _sizes(rng, recipe):
    sizes = [int(math.exp(rng.uniform(math.log(recipe.low), math.log(recipe.high))))
             for _ in range(recipe.count)]
    if recipe.total:
        factor = recipe.total / sum(sizes)
        sizes = [max(1, round(size * factor)) for size in sizes]
        largest = max(range(len(sizes)), key=sizes.__getitem__)
        sizes[largest] += recipe.total - sum(sizes)
    return sizes


def _names(recipe, text_flags):
    names = []
    for i, text in enumerate(text_flags):
        folder = i % recipe.folders
        sub = (i // recipe.folders) % 4
        names.append(f"d{folder:03d}/s{sub}/file-{i:05d}{'.txt' if text else '.bin'}")
    return names


def _text_pool(seed):
    rng = random.Random(seed)
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 10))) for _ in range(3000)]
    lines = []
    for _ in range(20000):
        lines.append(" ".join(rng.choice(words) for _ in range(rng.randint(4, 14))))
    return ("\n".join(lines) + "\n").encode()


_POOL = _text_pool(7)


def _content(rng, size, text):
    if not text:
        return rng.randbytes(size)
    parts = []
    left = size
    while left > 0:
        take = min(left, 4096)
        start = rng.randrange(len(_POOL) - take)
        parts.append(_POOL[start:start + take])
        left -= take
    return b"".join(parts)


class Release:
    """The files of one release as (name, size, text) rows, written on demand."""

    def __init__(self, recipe):
        rng = random.Random(recipe.seed)
        sizes = _sizes(rng, recipe)
        text_flags = [rng.random() < TEXT_SHARE for _ in sizes]
        self.recipe = recipe
        self.rows = list(zip(_names(recipe, text_flags), sizes, text_flags))

    def write(self, folder, seed_offset=0):
        """Writes every file below `folder`; `seed_offset` gives the same names
        other content."""
        for index, (name, size, text) in enumerate(self.rows):
            rng = random.Random(self.recipe.seed * 1_000_003 + index * 7919 + seed_offset)
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(_content(rng, size, text))


def _file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def publish(publisher, key, source, out):
    """Signed, as a real release is; kept sets must not expire under the clients."""
    subprocess.run([publisher, "--from", source, "--to", out, "--sign-key", key, "--expires-days", "3650"],
                   check=True, stdout=subprocess.DEVNULL)


class DataStore:
    """Published sets below `root`/server, one folder per set; sources are
    written below `root`/source and removed once published."""

    def __init__(self, root, publisher):
        self.root = root
        self.server_root = os.path.join(root, "server")
        self.publisher = publisher
        self.publisher_digest = _file_digest(publisher)
        self.key = os.path.join(root, "signing.key")
        public = self.key + ".pub"
        if not (os.path.exists(self.key) and os.path.exists(public)):
            os.makedirs(root, exist_ok=True)
            for path in (self.key, public):
                if os.path.exists(path):
                    os.remove(path)
            made = subprocess.run([publisher, "keygen", "--out", self.key], check=True, capture_output=True, text=True)
            with open(public, "w") as f:
                f.write(made.stdout.strip())
        with open(public) as f:
            self.public_key = f.read().strip()

    def _stamp(self, name, recipe_text):
        return json.dumps({"generator": GENERATOR_VERSION, "publisher": self.publisher_digest,
                           "key": self.public_key, "set": name, "recipe": recipe_text}, sort_keys=True)

    def _ready(self, folder, stamp):
        try:
            with open(os.path.join(folder, STAMP_NAME)) as f:
                return f.read() == stamp
        except OSError:
            return False

    def _make(self, names, recipe_text, build):
        """Calls build(source, outs) unless every folder in `names` is current."""
        outs = [os.path.join(self.server_root, name) for name in names]
        stamps = [self._stamp(name, recipe_text) for name in names]
        if all(self._ready(out, stamp) for out, stamp in zip(outs, stamps)):
            return outs
        source = os.path.join(self.root, "source")
        for folder in outs + [source]:
            shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(source)
        build(source, outs)
        shutil.rmtree(source, ignore_errors=True)
        for out, stamp in zip(outs, stamps):
            with open(os.path.join(out, STAMP_NAME), "w") as f:
                f.write(stamp)
        return outs

    def release(self, name, recipe):
        """One published release; returns its folder below the server root."""
        def build(source, outs):
            Release(recipe).write(source)
            publish(self.publisher, self.key, source, outs[0])
        return self._make([name], json.dumps(asdict(recipe)), build)[0]

    def changed_release(self, name, changing, steady):
        """Two published versions, NAME-v1 and NAME-v2, of one release: the files
        of `changing` all differ between them, those of `steady` do not. The
        package number stays, so clients take the changed files one by one."""
        release_a = Release(changing)
        release_b = Release(steady)

        def build(source, outs):
            release_a.write(source)
            release_b.write(os.path.join(source, "steady"))
            publish(self.publisher, self.key, source, outs[0])
            # Published over a copy of version 1, as a server's folder moves on.
            shutil.copytree(outs[0], outs[1], copy_function=os.link)
            release_a.write(source, seed_offset=1)
            publish(self.publisher, self.key, source, outs[1])
        recipe_text = json.dumps([asdict(changing), asdict(steady)])
        return tuple(self._make([name + "-v1", name + "-v2"], recipe_text, build))
