"""The CTest fixtures of the Windows tests: a loopback HTTP server run as a native Linux process,
which the .exe under Wine reaches over 127.0.0.1.

  http_fixture.py start DIR           makes the files under DIR/root, serves them on a free port,
                                      writes the server's URL to DIR/url and returns once it answers
  http_fixture.py start DIR PROGRAM   runs PROGRAM DIR instead (test_server_daemon), which writes
                                      DIR/url itself
  http_fixture.py stop DIR [PROGRAM]  stops that server

The servers also end by themselves (this one after ten minutes), so an interrupted ctest leaves
nothing behind. The payload is what tests/windows/smoke_test.cpp expects; the two change together.
"""

import functools
import http.server
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time
import zipfile

LIFETIME_SECONDS = 600
HELLO = b"freshen over loopback\r\n" * 100
ZIP_ENTRIES = {
    "donn\u00e9es/gr\u00fc\u00dfe \u65e5\u672c.txt": b"non-ASCII name",
    "plain.txt": b"ascii name",
}


def make_payload(root):
    root.mkdir(parents=True, exist_ok=True)
    (root / "hello.txt").write_bytes(HELLO)
    # zipfile marks a non-ASCII name as UTF-8 (general purpose flag bit 11).
    with zipfile.ZipFile(root / "names.zip", "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in ZIP_ENTRIES.items():
            archive.writestr(name, data)


def serve(folder):
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(folder / "root"))
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    signal.signal(signal.SIGTERM, lambda *args: sys.exit(0))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = folder / "url"
    url.with_suffix(".tmp").write_text(f"http://127.0.0.1:{server.server_address[1]}/")
    url.with_suffix(".tmp").replace(url)
    time.sleep(LIFETIME_SECONDS)


def server_command(folder, program):
    return [program, str(folder)] if program else [sys.executable, "-B", __file__, "serve", str(folder)]


def start(folder, program=None):
    stop(folder, program)
    if not program:
        make_payload(folder / "root")
    log = open(folder / "server.log", "w")
    server = subprocess.Popen(server_command(folder, program),
                              stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    (folder / "pid").write_text(str(server.pid))
    deadline = time.monotonic() + 10
    while not (folder / "url").exists():
        if server.poll() is not None or time.monotonic() > deadline:
            sys.exit(f"the loopback server did not start; see {folder / 'server.log'}")
        time.sleep(0.02)
    print("serving", folder / "root", "at", (folder / "url").read_text())


def stop(folder, program=None):
    pid_file = folder / "pid"
    if pid_file.exists():
        pid = int(pid_file.read_text())
        # Only the server this fixture started: after its lifetime the number may be another's.
        try:
            command = "\0".join(server_command(folder, program)[-2:]).encode()
            if command in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes():
                os.kill(pid, signal.SIGTERM)
        except (FileNotFoundError, ProcessLookupError):
            pass
        pid_file.unlink()
    (folder / "url").unlink(missing_ok=True)


def main():
    command, folder, program = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3:]
    folder.mkdir(parents=True, exist_ok=True)
    {"start": start, "stop": stop, "serve": serve}[command](folder, *program)


if __name__ == "__main__":
    main()
