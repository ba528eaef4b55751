#!/usr/bin/env python3
"""The Windows program set end to end under wine64, driven from the Linux side.

KVLQuillmark.exe 0 serves a page's session open, adapter and component calls and close over HTTPS
on the fixed ports, with its adapter copy made and deleted in the session folder. wine's TCP table
names no socket owner, so the real server refuses every client (asserted, so a wine that names
owners shows up); the session runs against KVLQuillmark_wine.exe, the same server with a stand-in
owner look-up that takes a loopback peer for this user's. The worker's -start/-stop
reach a stand-in monitor over the instruction channel and -allstop ends the server; a crash of a
program with the server's crash handler leaves a minidump that a reader accepts.

Needs QUILLMARK_BIN_DIR (the Windows build's bin/) and a running wine server (scripts/windows.sh
test starts one). Every wait is bounded; nothing is left running.
"""
import base64
import http.client
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("QUILLMARK_BIN_DIR", "")
BUILD = os.path.dirname(BIN)
PORTS = (56454, 56554, 56654)
PATH_ID = "CBE8FF3EEF8E47CAA718006350511855"
ORIGIN = "https://app.example:8443"
SERVER_VERSION = "1.0.23.0510"
ADAPTER_VERSION = "1,6,5,12020"
ADAPTER_FILE = "KVLZDGPKICryptATLAdapter.dll"
LOG_NAME = "ZDLog.log"


def win(path):
    """The Windows name of a Unix path: wine maps drive Z: to the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wait_for(check, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def form_body(fields):
    text = base64.b64encode(json.dumps(fields, separators=(",", ":")).encode()).decode()
    return "Parameter=" + text.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")


def decode_answer(body):
    """The answer's keys with their values Base64-decoded; None when it is no answer."""
    try:
        raw = json.loads(body)
    except ValueError:
        return None
    if not isinstance(raw, dict):
        return None
    return {k: base64.b64decode(v).decode("utf-8", "replace") for k, v in raw.items()}


def find_named(roots, name, kind="file"):
    """Paths called `name` under any of `roots` (the Windows system folder skipped)."""
    found = []
    for root in roots:
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d.lower() != "windows"]
            names = files if kind == "file" else dirs
            if name in names:
                found.append(os.path.join(folder, name))
    return found


class Wine:
    """Windows programs of the build run under wine64 with a private root's environment."""

    def __init__(self, root):
        self.root = root
        self.prefix = os.environ.get("WINEPREFIX", "")
        self.env = dict(os.environ)
        self.env.update({
            "WINEDEBUG": "-all",
            "WINEPATH": win(BIN),
            "QUILLMARK_COMMON_APPDATA": win(os.path.join(root, "appdata")),
            "QUILLMARK_DUMP_DIR": win(os.path.join(root, "dumps")),
            "QUILLMARK_COMPONENT_DIR": win(os.path.join(BUILD, "tests", "components")),
            "QUILLMARK_SCRIPTED_COMPONENT_SCRIPT": win(os.path.join(root, "script.txt")),
            "QUILLMARK_SCRIPTED_COMPONENT_RECORD": win(os.path.join(root, "component.txt")),
            "QUILLMARK_PEER_RECORD": win(os.path.join(root, "record.txt")),
        })

    def start(self, program, *args, output):
        return subprocess.Popen(["wine", program, *args], env=self.env, cwd=self.root,
                                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)

    def run(self, program, *args, timeout=120):
        out_path = os.path.join(self.root, "run-output.txt")
        with open(out_path, "wb") as out:
            code = subprocess.call(["wine", program, *args], env=self.env, cwd=self.root,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                   timeout=timeout)
        with open(out_path, encoding="utf-8", errors="replace") as out:
            return code, out.read()

    def home_ini(self):
        """KVLQuillmark.ini in the wine user's home folder; None without a prefix."""
        if not self.prefix:
            return None
        users = os.path.join(self.prefix, "drive_c", "users")
        homes = [d for d in os.listdir(users) if d not in ("Public", "public")]
        return os.path.join(users, homes[0], "KVLQuillmark.ini") if homes else None

    def search_roots(self):
        roots = [self.root]
        if self.prefix:
            roots.append(os.path.join(self.prefix, "drive_c", "users"))
        return roots


class Page:
    """A page's HTTPS client on the Linux side, trusting the roots of the server's set."""

    def __init__(self, roots_file):
        self.context = ssl.create_default_context(cafile=roots_file)

    def post(self, fields, port=PORTS[0]):
        connection = http.client.HTTPSConnection("localhost", port, context=self.context,
                                                 timeout=60)
        try:
            connection.request("POST", "/", body=form_body(fields), headers={
                "Origin": ORIGIN, "Content-Type": "application/x-www-form-urlencoded"})
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8", "replace")
        finally:
            connection.close()


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class ProgramSetUnderWine(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isdir(BIN), "QUILLMARK_BIN_DIR is not the Windows build's bin/")
        for port in PORTS:
            if listening(port):
                self.skipTest(f"port {port} is taken by another program on this machine")
        self.root = tempfile.mkdtemp(prefix="quillmark-wine-")
        for sub in ("appdata", "dumps", "program"):
            os.makedirs(os.path.join(self.root, sub))
        self.wine = Wine(self.root)
        self.server = None
        # Log settings where the programs look first: the wine user's home folder.
        os.makedirs(os.path.join(self.root, "log"))
        self.ini = self.wine.home_ini()
        if self.ini:
            with open(self.ini, "w", newline="\r\n") as ini:
                ini.write(f"[KVLQuillmark]\nLog File={win(os.path.join(self.root, 'log', LOG_NAME))}"
                          "\nLog Level=5\n")
        self.server_output = open(os.path.join(self.root, "server-output.txt"), "wb")

    def tearDown(self):
        if self.ini:
            os.remove(self.ini)
        if self.server is not None and self.server.poll() is None:
            self.server.kill()
            self.server.wait(30)
            # The next test's server needs the ports.
            wait_for(lambda: not listening(PORTS[0]), 10)
        self.server_output.close()
        if self._outcome_failed():
            print(f"kept for inspection: {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def _outcome_failed(self):
        result = getattr(self, "_outcome", None)
        errors = getattr(result, "result", None)
        if errors is None:
            return False
        return any(test is self for test, _ in errors.failures + errors.errors)

    def record(self):
        try:
            with open(os.path.join(self.root, "record.txt"), encoding="utf-8") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def component_record(self):
        try:
            with open(os.path.join(self.root, "component.txt"), encoding="utf-8") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def start_server(self, program=None):
        self.server = self.wine.start(program or os.path.join(BIN, "KVLQuillmark.exe"), "0",
                                      output=self.server_output)
        # The first free port of the three serves (the others only stand in when it is taken).
        up = wait_for(lambda: self.server.poll() is not None or listening(PORTS[0]), 90)
        self.assertTrue(up and self.server.poll() is None,
                        f"KVLQuillmark.exe did not come up on {PORTS[0]}: {self.output()}")

    def output(self):
        self.server_output.flush()
        with open(os.path.join(self.root, "server-output.txt"), errors="replace") as f:
            return f.read()[-2000:]

    def roots_file(self):
        """The set's two roots, as the server made them for this user."""
        roots = []
        for name in ("ecc-root.crt", "rsa-root.crt"):
            found = find_named(self.wine.search_roots(), name)
            self.assertTrue(found, f"{name} of the server's certificate set not found")
            roots.append(max(found, key=os.path.getmtime))
        path = os.path.join(self.root, "roots.pem")
        with open(path, "w") as out:
            for root in roots:
                with open(root) as f:
                    out.write(f.read())
        return path

    def session_copies(self):
        area = os.path.join(self.root, "appdata", "KVLQuillmark", "Tempfile")
        return find_named([area], ADAPTER_FILE)

    def log_text(self):
        """Every log file of the run (the writer adds the date to the name)."""
        text = ""
        folder = os.path.join(self.root, "log")
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), errors="replace") as f:
                text += f.read()
        return text

    def wine_server_program(self):
        """The server built with a stand-in owner look-up (a loopback peer is this user's), as
        KVLQuillmark.exe in a program folder of its own with the adapter in KVL/."""
        program = os.path.join(self.root, "program")
        os.makedirs(os.path.join(program, "KVL"))
        shutil.copy(os.path.join(BUILD, "tests", "fixtures", "KVLQuillmark_wine.exe"),
                    os.path.join(program, "KVLQuillmark.exe"))
        shutil.copy(os.path.join(BIN, "KVL", ADAPTER_FILE), os.path.join(program, "KVL"))
        return os.path.join(program, "KVLQuillmark.exe")

    def test_https_session_opens_calls_and_closes(self):
        # The component answers the page's call with a scripted text; its record shows the
        # page's argument arrived.
        with open(os.path.join(self.root, "script.txt"), "w") as script:
            script.write("CAPICertGetSubject text Subject%20from%20wine\n")
        self.start_server(self.wine_server_program())
        page = Page(self.roots_file())
        status, body = page.post({"FunctionName": "QuillmarkEcho", "PathID": PATH_ID,
                                  "minServerVersion": SERVER_VERSION})

        # A session opens: its private adapter copy is made in a session folder.
        opened = decode_answer(body)
        self.assertEqual(status, 200, body)
        self.assertIsNotNone(opened, body)
        self.assertEqual(opened.get("result"), "0", opened)
        self.assertEqual(opened.get("ServerVersion"), SERVER_VERSION)
        self.assertEqual(opened.get("LibVersion"), ADAPTER_VERSION)
        session = opened["SessionID"]
        copies = self.session_copies()
        self.assertEqual(len(copies), 1, copies)
        self.assertRegex(os.path.basename(os.path.dirname(copies[0])), r"^Session_\d+$")

        # Calls reach the session's adapter, and through it the component.
        _, body = page.post({"SessionId": session, "FunctionName": "Quillmark_GetVersion"})
        self.assertEqual((decode_answer(body) or {}).get("result"), ADAPTER_VERSION, body)
        _, body = page.post({"SessionId": session, "FunctionName": "CAPICertGetSubject",
                             "strCert": "page-certificate", "iFlags": "1"})
        self.assertEqual((decode_answer(body) or {}).get("result"), "Subject from wine", body)
        calls = [line for line in self.component_record() if "CAPICertGetSubject" in line]
        self.assertEqual(len(calls), 1, self.component_record())
        self.assertRegex(calls[0], r'^call \d+ CAPICertGetSubject "page-certificate" 1$')
        self.assertEqual(len(self.session_copies()), 1, "the copy went before the close")

        # Closing releases the copy; the program's own adapter stays.
        _, body = page.post({"SessionId": session, "FunctionName": "QuillmarkClose"})
        self.assertEqual(body, "{}")
        self.assertTrue(wait_for(lambda: not self.session_copies(), 10), self.session_copies())
        self.assertTrue(os.path.exists(os.path.join(self.root, "program", "KVL", ADAPTER_FILE)))

    def test_server_refuses_a_client_wine_names_no_owner_for(self):
        # wine's GetExtendedTcpTable names no owning process for any socket, and the request
        # gate serves only connections of this user: the real server refuses every client under
        # wine. Should a wine name owners, this fails and the session test above can use the
        # real server.
        self.start_server()
        page = Page(self.roots_file())
        try:
            status, body = page.post({"FunctionName": "QuillmarkEcho", "PathID": PATH_ID,
                                      "minServerVersion": SERVER_VERSION})
        except (ConnectionError, ssl.SSLError, http.client.HTTPException):
            pass
        else:
            self.fail(f"wine named the client's owner: served {status} {body}")
        self.assertTrue(
            wait_for(lambda: "Illegal connection user: unknown" in self.log_text(), 10),
            self.log_text()[-2000:])

    def test_worker_instructs_the_monitor_and_stops_the_server(self):
        self.start_server()
        # The worker, from a program folder where the peer stands in for the monitor.
        program = os.path.join(self.root, "program")
        shutil.copy(os.path.join(BIN, "KVLQuillmarkWorker.exe"), program)
        for name in os.listdir(BIN):
            if name.lower().endswith(".dll"):
                shutil.copy(os.path.join(BIN, name), program)
        shutil.copy(os.path.join(BUILD, "tests", "fixtures", "quillmark_ipc_peer.exe"),
                    os.path.join(program, "KVLQuillmarkMonitor.exe"))
        worker = os.path.join(program, "KVLQuillmarkWorker.exe")

        # No monitor runs: -start starts one; then -start and -stop instruct it.
        code, out = self.wine.run(worker, "-start")
        self.assertEqual(code, 0, out)
        self.assertTrue(wait_for(lambda: "monitor ready" in self.record(), 30), self.record())
        for word, seen in (("-start", "monitor start"), ("-stop", "monitor stop")):
            code, out = self.wine.run(worker, word)
            self.assertEqual(code, 0, out)
            self.assertTrue(wait_for(lambda: seen in self.record(), 30),
                            f"{word}: {self.record()}\n{self.log_text()[-3000:]}")

        # -allstop ends the monitor and the server.
        code, out = self.wine.run(worker, "-allstop")
        self.assertEqual(code, 0, out)
        self.assertTrue(wait_for(lambda: self.server.poll() is not None, 30),
                        "KVLQuillmark.exe still runs after -allstop")
        self.assertTrue(wait_for(lambda: not listening(PORTS[0]), 10))

    def test_crash_leaves_a_minidump_a_reader_accepts(self):
        program = os.path.join(BUILD, "tests", "fixtures", "quillmark_crash_program.exe")
        if not os.path.exists(program):
            self.skipTest("the crash handler is not built for Windows yet")
        dumps = os.path.join(self.root, "dumps")
        self.wine.run(program, "null-write-thread", timeout=120)
        written = [os.path.join(dumps, n) for n in os.listdir(dumps) if n.endswith(".dmp")]
        self.assertEqual(len(written), 1, os.listdir(dumps))
        self.assertRegex(os.path.basename(written[0]), r"^KVLQuillmark\d{10}\.dmp$")
        streams = minidump_streams(written[0])
        # Threads, modules, the exception and the system: what a reader needs for a backtrace.
        for kind, name in ((3, "thread list"), (4, "module list"), (6, "exception"),
                           (7, "system info")):
            self.assertIn(kind, streams, f"no {name} stream in {written[0]}")
        lldb = shutil.which("lldb")
        if lldb:
            result = subprocess.run([lldb, "--batch", "--no-lldbinit", "-c", written[0],
                                     "-o", "thread list"], capture_output=True, text=True,
                                    timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertRegex(result.stdout, r"thread #1", result.stdout)


def minidump_streams(path):
    """The stream types a minidump's directory lists, after checking its header."""
    with open(path, "rb") as f:
        data = f.read()
    signature, version, count, directory = struct.unpack_from("<4sIII", data, 0)
    if signature != b"MDMP" or version & 0xFFFF != 0xA793:
        raise AssertionError(f"{path}: not a minidump header")
    if directory + 12 * count > len(data):
        raise AssertionError(f"{path}: stream directory past the end")
    streams = {}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        if kind != 0 and rva + size > len(data):
            raise AssertionError(f"{path}: stream {kind} past the end")
        streams[kind] = (size, rva)
    return streams


if __name__ == "__main__":
    unittest.main(verbosity=2)
