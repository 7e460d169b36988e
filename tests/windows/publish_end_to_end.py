"""freshen-publish.exe end to end: the Windows publisher under Wine publishes
releases into a folder a loopback HTTP server (a native Linux process) serves;
freshen.exe under Wine installs and updates from them, and the Linux client
installs the same releases, byte for byte. Then what a second publisher meets
while one is at work, one killed halfway, and names Windows cannot hold.
"""

import argparse
import hashlib
import http.server
import os
import pathlib
import random
import shutil
import subprocess
import sys
import threading
import time
import zipfile

from end_to_end import LONG, NON_ASCII, PROGRAM, Quiet


def z(path):
    """The path as a Windows program under Wine reaches it."""
    return f"Z:{path}"


class Table:
    def __init__(self, options):
        self.o = options
        self.work = pathlib.Path(options.work)
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        self.source = self.work / "source"
        self.release = self.work / "release"
        self.failures = []
        self.key = self.work / "release.key"
        # The publisher's current folder, with a file that must outlive every run: a publisher
        # that cleans up after a refusal must never reach beyond what it made.
        self.cwd = self.work / "cwd"
        self.cwd.mkdir()
        self.sentinel = self.cwd / "sentinel.txt"
        self.sentinel.write_text("stays")
        keygen = self.publisher("keygen", "--out", z(self.key))
        if keygen.returncode != 0:
            raise SystemExit(f"freshen-publish.exe keygen failed ({keygen.returncode}): {keygen.stderr}")
        public_key = keygen.stdout.strip().splitlines()[-1]
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a: Quiet(*a, directory=str(self.release)))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{server.server_address[1]}/"
        self.installs = {"windows": self.work / "install-windows", "linux": self.work / "install-linux"}
        self.settings = {}
        for system, base in (("windows", z(self.installs["windows"])), ("linux", self.installs["linux"])):
            self.settings[system] = self.work / f"freshen-{system}.toml"
            self.settings[system].write_text(
                f'server_url = "{url}"\nbase_directory = "{base}"\npublic_key = "{public_key}"\n'
                f'program = "{PROGRAM}"\n', encoding="utf-8")

    def publisher(self, *arguments, env=None):
        return subprocess.run([self.o.wine_run, self.o.publish_exe, *arguments], capture_output=True, text=True,
                              env=dict(os.environ, **(env or {})), cwd=self.cwd, timeout=300)

    def fill(self, files):
        shutil.rmtree(self.source, ignore_errors=True)
        for name, content in files.items():
            path = self.source / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content.read_bytes() if isinstance(content, pathlib.Path) else content.encode())

    def publish(self, row, files):
        self.fill(files)
        done = self.publisher("--from", z(self.source), "--to", z(self.release), "--sign-key", z(self.key))
        self.expect(row, done.returncode == 0, f"freshen-publish.exe exited {done.returncode}: {done.stderr}")
        return done

    def freshen(self, system):
        if system == "windows":
            argv = [self.o.wine_run, self.o.freshen, "--headless"]
            env = dict(os.environ, FRESHEN_SETTINGS=z(self.settings[system]), FRESHEN_LOG_STDERR="0")
        else:
            argv = [self.o.linux_freshen, "--headless"]
            env = dict(os.environ, FRESHEN_SETTINGS=str(self.settings[system]), FRESHEN_LOG_STDERR="0",
                       XDG_CACHE_HOME=str(self.work / "linux-cache"))
        for name in ("FRESHEN_TEST_KILL_AT", "FRESHEN_TEST_PAUSE_AT"):
            env.pop(name, None)
        started = time.monotonic()
        done = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=300)
        print(f"   freshen ({system}) -> {done.returncode} in {time.monotonic() - started:.1f} s", flush=True)
        return done.returncode, done.stderr

    def installed(self, system):
        base = self.installs[system]
        return {path.relative_to(base).as_posix(): path.read_bytes() for path in base.rglob("*")
                if path.is_file() and not path.relative_to(base).as_posix().startswith((".freshen", "freshen-"))}

    def expect(self, row, condition, what):
        if not condition:
            self.failures.append(f"{row}: {what}")
            print(f"FAIL {row}: {what}", flush=True)

    def expect_tree(self, row, system, files):
        want = {name: (c.read_bytes() if isinstance(c, pathlib.Path) else c.encode()) for name, c in files.items()}
        got = self.installed(system)
        self.expect(row, got == want,
                    f"{system}: installed {sorted(got)} differs from the release {sorted(want)}"
                    if sorted(got) != sorted(want) else f"{system}: a file's content differs from the release")

    def index_modes(self):
        modes = {}
        for line in (self.release / "files" / "index.txt").read_text(encoding="utf-8").splitlines():
            name, _, fields = line.partition(":file ")
            for field in fields.split():
                if field.startswith("mode="):
                    modes[name] = field[5:]
        return modes


def main():
    parser = argparse.ArgumentParser()
    for name in ("freshen", "publish-exe", "linux-freshen", "args-echo", "wine-run", "work"):
        parser.add_argument("--" + name, required=True)
    options = parser.parse_args()
    if not os.access(options.linux_freshen, os.X_OK):
        raise SystemExit(f"no Linux client at {options.linux_freshen}: build the target freshen there "
                         "(make windows-test does)")
    table = Table(options)

    def row(name):
        print(f"== {name}", flush=True)
        return name

    # 1. The first release, published on Windows: a program, a non-ASCII name, a path past
    #    MAX_PATH, and the first version of a file the next release changes.
    big = random.Random(11).randbytes(300_000)  # does not compress: a patch is its only cheaper form
    big_v1, big_v2 = table.work / "big-v1.bin", table.work / "big-v2.bin"
    big_v1.write_bytes(big)
    big_v2.write_bytes(big[:150_000] + b"changed" + big[150_007:])
    files = {PROGRAM: pathlib.Path(options.args_echo), "readme.txt": "v1", NON_ASCII: "grüße 1", LONG: "deep 1",
             "data/big.bin": big_v1}
    name = row("published by freshen-publish.exe, installed by freshen.exe")
    table.publish(name, files)
    modes = table.index_modes()
    table.expect(name, modes.get(PROGRAM) == "755" and modes.get("readme.txt") == "644",
                 f"the index gives the program mode {modes.get(PROGRAM)} and a text {modes.get('readme.txt')}")
    with zipfile.ZipFile(table.release / "files" / "package-1.zip") as package:
        names = sorted(entry.filename for entry in package.infolist() if not entry.is_dir())
    table.expect(name, names == sorted(files), f"the package holds {names}")
    status, stderr = table.freshen("windows")
    table.expect(name, status == 0, f"exit {status}: {stderr}")
    table.expect_tree(name, "windows", files)

    name = row("the same release installed by the Linux client")
    status, stderr = table.freshen("linux")
    table.expect(name, status == 0, f"exit {status}: {stderr}")
    table.expect_tree(name, "linux", files)
    program = table.installs["linux"] / PROGRAM
    table.expect(name, program.exists() and os.access(program, os.X_OK), "the program is not executable on Linux")

    # 2. The next release into the same folder: the publisher offers a patch for the changed
    #    file and the new compressible file compressed; both clients take those forms.
    notes = "a line that compresses well\n" * 5000
    files = dict(files, **{"data/big.bin": big_v2, "data/notes.txt": notes, "readme.txt": "v2"})
    patch = (f"freshen-delta/{hashlib.sha256(big_v2.read_bytes()).hexdigest()}"
             f".from-{hashlib.sha256(big).hexdigest()}.zst")
    compressed = f"freshen-delta/{hashlib.sha256(notes.encode()).hexdigest()}.zst"
    table.publish(row("the next release, published on Windows with patches on offer"), files)
    for system in ("windows", "linux"):
        name = row(f"{system} client updates by the patch and the compressed file")
        Quiet.requests.clear()
        status, stderr = table.freshen(system)
        table.expect(name, status == 0, f"exit {status}: {stderr}")
        table.expect_tree(name, system, files)
        fetched = [path.split("?")[0] for path in Quiet.requests]
        for blob in (patch, compressed):
            table.expect(name, any(path.endswith(blob) for path in fetched), f"{blob} was not fetched: {fetched}")
        for whole in ("/data/big.bin", "/data/notes.txt"):
            table.expect(name, whole not in fetched, f"the whole {whole} was fetched: {fetched}")

    # 2b. The same release into a fresh folder that follows the published one (a CI job):
    #     the sequence continues and the kept blobs come along from the earlier folder.
    name = row("--previous: a fresh folder follows the published release")
    fresh = table.work / "release-ci"
    done = table.publisher("--from", z(table.source), "--to", z(fresh), "--previous", z(table.release))
    table.expect(name, done.returncode == 0, f"exit {done.returncode}: {done.stderr}")

    def sequence(folder):
        for line in (folder / "manifest.txt").read_text().splitlines():
            if line.startswith("sequence:"):
                return int(line.split(":", 1)[1])
        return None
    table.expect(name, fresh.exists() and sequence(fresh) == sequence(table.release) + 1,
                 "the sequence does not continue the published release's")
    table.expect(name, (fresh / "files" / patch).exists(), f"{patch} did not come along")

    # 3. A second publisher while the first holds the folder's lock (paused once it has staged).
    name = row("a second freshen-publish.exe while one is publishing")
    pause = table.work / "pause"
    pause.mkdir()
    files = dict(files, **{"readme.txt": "v3"})
    table.fill(files)
    manifest = table.release / "manifest.txt"
    before = manifest.read_bytes()
    first = subprocess.Popen(
        [options.wine_run, options.publish_exe, "--from", z(table.source), "--to", z(table.release),
         "--sign-key", z(table.key)],
        env=dict(os.environ, FRESHEN_TEST_PAUSE_AT="publish-staged", FRESHEN_TEST_PAUSE_DIR=z(pause)),
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, cwd=table.cwd)
    deadline = time.monotonic() + 120
    while not (pause / "paused").exists() and time.monotonic() < deadline and first.poll() is None:
        time.sleep(0.05)
    table.expect(name, (pause / "paused").exists(), "the first publisher never paused")
    second = table.publisher("--from", z(table.source), "--to", z(table.release), "--sign-key", z(table.key))
    table.expect(name, second.returncode == 1 and "another freshen-publish is publishing into" in second.stderr,
                 f"the second publisher exited {second.returncode}: {second.stderr}")
    table.expect(name, manifest.read_bytes() == before, "the manifest changed while the first was paused")
    table.expect(name, table.sentinel.exists(), "the refused publisher removed files of its current folder")
    (pause / "go").touch()
    table.expect(name, first.wait(timeout=120) == 0, f"the first publisher failed: {first.stderr.read()}")
    table.expect(name, manifest.read_bytes() != before, "the first publisher's manifest is not in place")

    # 4. Killed after the blobs went into place: the published release is whole, and the next
    #    run removes the staging left behind and publishes.
    name = row("freshen-publish.exe killed halfway")
    before = manifest.read_bytes()
    table.fill(dict(files, **{"readme.txt": "v4"}))
    killed = table.publisher("--from", z(table.source), "--to", z(table.release), "--sign-key", z(table.key),
                             env={"FRESHEN_TEST_KILL_AT": "publish-offers-placed"})
    table.expect(name, killed.returncode == 137, f"the killed publisher exited {killed.returncode}")
    table.expect(name, manifest.read_bytes() == before, "the manifest changed although the publisher was killed")
    status, stderr = table.freshen("windows")
    table.expect(name, status == 0, f"the client refused the release left in place: {stderr}")
    files = dict(files, **{"readme.txt": "v4"})
    table.publish(name, files)
    left = [p.name for p in table.release.iterdir() if p.name.startswith(".freshen-publish-")]
    table.expect(name, not left, f"staging left behind: {left}")
    status, stderr = table.freshen("windows")
    table.expect(name, status == 0, f"exit {status}: {stderr}")
    table.expect_tree(name, "windows", files)

    # 5. Names that differ only in case (a case-sensitive Linux folder under Wine): always
    #    refused by freshen-publish.exe, before anything is written.
    name = row("names that differ only in case are refused")
    before = manifest.read_bytes()
    table.fill(dict(files, **{"Readme.TXT": "clash"}))
    refused = table.publisher("--from", z(table.source), "--to", z(table.release))
    table.expect(name, refused.returncode == 2 and "differ only in case" in refused.stderr
                 and "Readme.TXT" in refused.stderr and "readme.txt" in refused.stderr,
                 f"exit {refused.returncode}: {refused.stderr}")
    table.expect(name, manifest.read_bytes() == before, "the manifest changed although the release was refused")

    # 6. A link to a folder outside the release (made here; Wine shows it as a reparse point):
    #    never followed, refused with the link named.
    name = row("a link leading outside the release is refused")
    outside = table.work / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("outside")
    table.fill(files)
    (table.source / "elsewhere").symlink_to(outside)
    refused = table.publisher("--from", z(table.source), "--to", z(table.release))
    table.expect(name, refused.returncode == 2 and "\"elsewhere\"" in refused.stderr
                 and "outside the release" in refused.stderr, f"exit {refused.returncode}: {refused.stderr}")
    table.expect(name, manifest.read_bytes() == before, "the manifest changed although the release was refused")

    # 7. OUT inside DIR, written in another case: the same folder on Windows, refused.
    name = row("OUT inside DIR, named in another case")
    (table.source / "elsewhere").unlink()
    inside = z(table.source.parent / table.source.name.upper() / "site")
    refused = table.publisher("--from", z(table.source), "--to", inside)
    table.expect(name, refused.returncode == 2 and "lies inside DIR" in refused.stderr,
                 f"exit {refused.returncode}: {refused.stderr}")
    table.expect(name, not (table.source / "site").exists(), "OUT was made inside DIR")

    table.expect("all rows", table.sentinel.exists(), "a publisher removed files of its current folder")
    if table.failures:
        print(f"{len(table.failures)} failure(s)", file=sys.stderr)
        return 1
    print("all rows passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
