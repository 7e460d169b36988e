"""The Windows client end to end: freshen.exe under Wine against a release on a
loopback HTTP server, which runs here as a native Linux process. The release is
made by the Linux freshen-publish. Each row of the table starts from what the
rows before it left, as updates do.

Wine is more lenient than Windows: a running program's image is not held
against replacement there, so the program of the "in use" rows (args_echo.exe)
holds its own .exe open the way Windows would.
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

NON_ASCII = "données/grüße 日本.txt"
# Six folders of 48 characters: the installed path is well past MAX_PATH (260).
LONG = "/".join(["d" * 44 + f"-{i:02}" for i in range(6)]) + "/deep.txt"
PROGRAM = "bin/app.exe"


class Quiet(http.server.SimpleHTTPRequestHandler):
    requests = []  # the paths asked for, in order

    def log_message(self, *args):
        pass

    def do_GET(self):
        Quiet.requests.append(self.path)
        super().do_GET()


class Table:
    def __init__(self, options):
        self.o = options
        self.work = pathlib.Path(options.work)
        shutil.rmtree(self.work, ignore_errors=True)
        self.source = self.work / "source"
        self.release = self.work / "release"
        self.install = self.work / "install"
        self.failures = []
        self.key = self.work / "release.key"
        self.work.mkdir(parents=True)
        keygen = self.run_native([options.publish, "keygen", "--out", str(self.key)])
        self.public_key = keygen.stdout.strip().splitlines()[-1]
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a: Quiet(*a, directory=str(self.release)))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.settings = self.work / "freshen.toml"
        self.settings.write_text(
            f'server_url = "http://127.0.0.1:{server.server_address[1]}/"\n'
            f'base_directory = "Z:{self.install}"\n'
            f'public_key = "{self.public_key}"\n'
            f'program = "{PROGRAM}"\n', encoding="utf-8")

    def run_native(self, argv):
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit(f"{argv[0]} failed ({done.returncode}): {done.stderr}")
        return done

    def publish(self, files, package_version=None):
        shutil.rmtree(self.source, ignore_errors=True)
        for name, content in files.items():
            path = self.source / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, pathlib.Path):
                shutil.copyfile(content, path)
            else:
                path.write_text(content, encoding="utf-8")
        argv = [self.o.publish, "--from", str(self.source), "--to", str(self.release),
                "--sign-key", str(self.key)]
        if package_version:
            argv += ["--package-version", str(package_version)]
        self.run_native(argv)

    def environment(self, extra=None):
        env = dict(os.environ, FRESHEN_SETTINGS=f"Z:{self.settings}", FRESHEN_LOG_STDERR="0")
        env.pop("FRESHEN_TEST_KILL_AT", None)
        env.update(extra or {})
        return env

    def freshen(self, *arguments, env=None):
        started = time.monotonic()
        done = subprocess.run([self.o.wine_run, self.o.freshen, "--headless", *arguments],
                              capture_output=True, text=True, env=self.environment(env), timeout=300)
        seconds = time.monotonic() - started
        print(f"   freshen.exe {' '.join(arguments)} -> {done.returncode} in {seconds:.1f} s", flush=True)
        for line in done.stderr.splitlines():
            if line.startswith("freshen:"):
                print(f"     {line}", flush=True)
        return done.returncode, done.stderr, seconds

    def installed(self):
        tree = {}
        for path in self.install.rglob("*"):
            relative = path.relative_to(self.install).as_posix()
            if path.is_file() and not relative.startswith((".freshen", "freshen-")):
                tree[relative] = path.read_bytes()
        return tree

    def stat_cache(self):
        """The installation's freshen-stat-cache: name -> (volume, index, size, write ns, change ns, hash)."""
        cache = self.install / "freshen-stat-cache"
        if not cache.is_file():
            return None
        lines = cache.read_text(encoding="utf-8").splitlines()
        if not lines or not lines[0].startswith("freshen-stat-cache 1 "):
            return None
        return {fields[6]: fields[:6] for fields in (line.split(" ", 6) for line in lines[1:])}

    def expect(self, row, condition, what):
        if not condition:
            self.failures.append(f"{row}: {what}")
            print(f"FAIL {row}: {what}", flush=True)

    def expect_tree(self, row, files):
        want = {name: (c.read_bytes() if isinstance(c, pathlib.Path) else c.encode()) for name, c in files.items()}
        got = self.installed()
        self.expect(row, got == want,
                    f"installed {sorted(got)} differs from the release {sorted(want)}"
                    if sorted(got) != sorted(want) else "a file's content differs from the release")


def main():
    parser = argparse.ArgumentParser()
    for name in ("freshen", "args-echo", "publish", "wine-run", "work"):
        parser.add_argument("--" + name, required=True)
    options = parser.parse_args()
    table = Table(options)
    program = pathlib.Path(options.args_echo)
    outputs = table.work / "outputs"
    outputs.mkdir()

    def row(name):
        print(f"== {name}", flush=True)
        return name

    # 1. Fresh install: non-ASCII names and a path past MAX_PATH among the files.
    files = {PROGRAM: program, "readme.txt": "v1", NON_ASCII: "grüße 1", LONG: "deep 1", "lib/data.bin": "x" * 5000}
    table.publish(files)
    name = row("fresh install")
    status, stderr, seconds = table.freshen()
    table.expect(name, status == 0, f"exit {status}: {stderr}")
    table.expect_tree(name, files)
    table.expect(name, len(str(table.install / LONG)) + 3 > 260, "the long name is not past MAX_PATH")

    # 2. Per-file update: one changed file, one new, one dropped.
    files = dict(files, **{"readme.txt": "v2", "new/added.txt": "added"})
    del files["lib/data.bin"]
    table.publish(files)
    name = row("per-file update")
    status, stderr, seconds = table.freshen()
    table.expect(name, status == 0, f"exit {status}: {stderr}")
    table.expect_tree(name, files)

    # 3. Package update: a new package version makes the client take the whole package.
    files = dict(files, **{NON_ASCII: "grüße 3", LONG: "deep 3"})
    table.publish(files, package_version=2)
    name = row("package update")
    status, stderr, seconds = table.freshen()
    table.expect(name, status == 0, f"exit {status}: {stderr}")
    table.expect_tree(name, files)

    # 4. Killed after the first rename of the install: the next start finishes it, offline first.
    files = dict(files, **{"readme.txt": "v4", NON_ASCII: "grüße 4"})
    table.publish(files)
    name = row("kill during install, then a finishing start")
    status, stderr, _ = table.freshen(env={"FRESHEN_TEST_KILL_AT": "after-rename-1"})
    table.expect(name, status == 137, f"the killed run exited {status}: {stderr}")
    table.expect(name, (table.install / ".freshen-hold" / "journal").exists(), "no journal after the kill")
    status, stderr, _ = table.freshen()
    table.expect(name, status == 0, f"exit {status}: {stderr}")
    table.expect(name, "an install a stopped run had left" in stderr, f"the finish is not told: {stderr}")
    table.expect_tree(name, files)

    # 5. The program runs (its .exe held open) while an update replaces it: retried, then the
    #    install is put back and kept for the next start, which completes it.
    files = dict(files, **{PROGRAM: program, "readme.txt": "v5"})
    # A different program file: the same program with a byte appended (its image still runs).
    changed = table.work / "app-v5.exe"
    changed.write_bytes(program.read_bytes() + b"\0v5")
    files[PROGRAM] = changed
    table.publish(files)
    name = row("a file held open by a running program while it is replaced")
    out = outputs / "held.txt"
    holder = subprocess.Popen(
        [options.wine_run, str(table.install / PROGRAM)],
        env=table.environment({"FRESHEN_ARGS_OUT": f"Z:{out}", "FRESHEN_ARGS_HOLD": "6000"}),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not out.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    status, stderr, _ = table.freshen()
    table.expect(name, status == 1, f"exit {status} while the program held its file: {stderr}")
    table.expect(name, "another program has it open" in stderr and "next start" in stderr,
                 f"the message does not say why and what next: {stderr}")
    table.expect(name, (table.install / "readme.txt").read_text() == "v4", "not put back to the earlier release")
    holder.wait(timeout=120)
    status, stderr, _ = table.freshen()
    table.expect(name, status == 0, f"exit {status} once the program ended: {stderr}")
    table.expect_tree(name, files)

    # 6. --launch: the program starts in the installation with arguments that need quoting;
    #    freshen waits for it and gives its exit status.
    name = row("--launch with arguments that need quoting")
    arguments = ["two words", 'quote"d', "back\\slash\\", "", "données 日本", "--opt=C:\\Program Files\\"]
    out = outputs / "launch.txt"
    status, stderr, _ = table.freshen("--launch", "--", *arguments,
                                      env={"FRESHEN_ARGS_OUT": f"Z:{out}", "FRESHEN_ARGS_EXIT": "7"})
    table.expect(name, status == 7, f"exit {status}, not the program's 7: {stderr}")
    got = out.read_text(encoding="utf-8").split("\n") if out.exists() else []
    want = [f"cwd=Z:{table.install}/"] + arguments + [""]
    table.expect(name, [line.lower() if line.startswith("cwd=") else line for line in got] ==
                 [line.lower() if line.startswith("cwd=") else line for line in want],
                 f"the program got {got}, not {want}")

    # 7. Per-file updates in the cheaper forms the publisher offers when it publishes into the
    #    same folder again: a changed file by a patch from the installed copy, a new file
    #    compressed. The server's log shows which form was fetched, not the whole file.
    big = random.Random(7).randbytes(300_000)  # does not compress: a patch is its only cheaper form
    big_v1, big_v2 = table.work / "big-v1.bin", table.work / "big-v2.bin"
    big_v1.write_bytes(big)
    big_v2.write_bytes(big[:150_000] + b"changed" + big[150_007:])
    files = dict(files, **{"data/big.bin": big_v1})
    table.publish(files)
    status, stderr, _ = table.freshen()
    table.expect("cheaper forms (the first version)", status == 0, f"exit {status}: {stderr}")
    notes = "a line that compresses well\n" * 5000
    for name, change, blob, whole in (
            ("per-file update by a patch", {"data/big.bin": big_v2},
             f"freshen-delta/{hashlib.sha256(big_v2.read_bytes()).hexdigest()}"
             f".from-{hashlib.sha256(big).hexdigest()}.zst", "/data/big.bin?"),
            ("per-file update by a compressed file", {"data/notes.txt": notes},
             f"freshen-delta/{hashlib.sha256(notes.encode()).hexdigest()}.zst", "/data/notes.txt?")):
        files = dict(files, **change)
        table.publish(files)
        name = row(name)
        Quiet.requests.clear()
        status, stderr, _ = table.freshen()
        table.expect(name, status == 0, f"exit {status}: {stderr}")
        table.expect_tree(name, files)
        table.expect(name, any(path.split("?")[0].endswith(blob) for path in Quiet.requests),
                     f"{blob} was not fetched: {Quiet.requests}")
        table.expect(name, not any(whole in path for path in Quiet.requests),
                     f"the whole file was fetched: {Quiet.requests}")
        # The stat cache keeps the placed file's hash with its volume serial number and file index,
        # so that the next run need not read it again.
        changed, content = next(iter(change.items()))
        data = content.read_bytes() if isinstance(content, pathlib.Path) else content.encode()
        entry = (table.stat_cache() or {}).get(changed)
        table.expect(name, entry is not None and entry[5] == hashlib.sha256(data).hexdigest() and
                     int(entry[0]) != 0 and int(entry[1]) != 0 and int(entry[2]) == len(data),
                     f"the stat cache does not hold {changed} as installed: {entry}")

    if table.failures:
        print(f"{len(table.failures)} failure(s)", file=sys.stderr)
        return 1
    print("all rows passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
