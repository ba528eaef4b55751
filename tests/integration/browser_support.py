"""What the browser tests share: a private root with the demo token, the agent's roots imported
by the worker, the agent and the demo page running, and the small waits and port checks."""
import base64
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

PIN = "123456"
SIGNED_TEXT = "Pay 10 to Bob"
AGENT_PORTS = (56454, 56554, 56654)


def loopbacks():
    """127.0.0.1, and ::1 where the machine has IPv6 (many CI containers do not)."""
    addresses = [(socket.AF_INET, "127.0.0.1")]
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        addresses.append((socket.AF_INET6, "::1"))
    except OSError:
        pass
    return addresses


class Blocker:
    """Holds a port on the loopback addresses, accepts connections and never answers."""

    def __init__(self, port):
        self.sockets = []
        self.held = []
        for family, address in loopbacks():
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
            s.listen(16)
            self.sockets.append(s)
            threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def _accept(self, s):
        while True:
            try:
                connection, _ = s.accept()
            except OSError:
                return
            self.held.append(connection)

    def close(self):
        for s in self.sockets + self.held:
            s.close()


def port_free(port):
    for family, address in loopbacks():
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((address, port))
            except OSError:
                return False
    return True


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def log_text(root):
    text = ""
    folder = os.path.join(root, "log")
    if not os.path.isdir(folder):
        return text
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), errors="replace") as f:
            text += f.read()
    return text


class AgentRoot:
    """A private root (home, runtime folder, log) for one test, with the demo token in the
    home where the component finds it by default, as on a desktop."""

    def __init__(self, bin_dir, source_dir, prefix):
        self.bin_dir = bin_dir
        self.source_dir = source_dir
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.processes = []
        for sub in ("appdata", "tmp", "run", "home", "dumps", "log", "ca"):
            os.makedirs(os.path.join(self.root, sub))
        with open(os.path.join(self.root, "tmp", "KVLQuillmark.ini"), "w") as ini:
            ini.write("[KVLQuillmark]\nLog File=%s/log/ZDLog.log\nLog Level=5\n" % self.root)
        self.home = os.path.join(self.root, "home")
        data_home = os.path.join(self.home, ".local", "share")
        env = dict(os.environ)
        env.update({
            "QUILLMARK_COMMON_APPDATA": os.path.join(self.root, "appdata"),
            "TMPDIR": os.path.join(self.root, "tmp"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": data_home,
            "QUILLMARK_DUMP_DIR": os.path.join(self.root, "dumps"),
            "QUILLMARK_COMPONENT_DIR": os.path.join(bin_dir, "components"),
            # The demo token is found the default way, as on a desktop.
            "SOFTHSM2_CONF": "",
            "QUILLMARK_PKCS11_MODULE": "",
        })
        for key in ("QUILLMARK_NSSDB_DIR", "QUILLMARK_ROOT_STORES", "DISPLAY",
                    "WAYLAND_DISPLAY"):
            env.pop(key, None)
        self.env = env

        # The demo token: a copy of the one the test run made, else a new one.
        token = os.path.join(data_home, "quillmark", "softhsm")
        made = os.path.join(bin_dir, "..", "tests", "component_token")
        if os.path.isfile(os.path.join(made, "demo-ca.pem")):
            os.makedirs(token)
            shutil.copytree(os.path.join(made, "tokens"), os.path.join(token, "tokens"))
            shutil.copy(os.path.join(made, "demo-ca.pem"), token)
            with open(os.path.join(token, "softhsm2.conf"), "w") as conf:
                conf.write("directories.tokendir = %s/tokens\nobjectstore.backend = file\n"
                           "log.level = ERROR\nslots.removable = false\n" % token)
        else:
            subprocess.run([os.path.join(source_dir, "scripts", "make-demo-token.sh")],
                           env=dict(env, QUILLMARK_DEMO_PIN=PIN), check=True,
                           stdout=subprocess.DEVNULL)
        self.ca_file = os.path.join(token, "demo-ca.pem")

    def import_roots(self):
        """The worker's -importRootCACert, into the stores of this private home only."""
        subprocess.run([os.path.join(self.bin_dir, "KVLQuillmarkWorker"), "-importRootCACert"],
                       env=dict(self.env, QUILLMARK_CA_UPDATE_COMMAND="none",
                                QUILLMARK_CA_STORE_DIR=os.path.join(self.root, "ca")),
                       check=True, timeout=60)

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.processes.append(process)
        return process

    def check_ports_free(self):
        busy = [port for port in AGENT_PORTS if not port_free(port)]
        assert not busy, "another program holds the agent's ports %s" % busy

    def run_agent(self):
        """The server, started as the monitor's keeper starts it, up and serving."""
        server_out = open(os.path.join(self.root, "server-output.txt"), "w")
        server = self.start([os.path.join(self.bin_dir, "KVLQuillmark"), "0"], env=self.env,
                            stdout=server_out, stderr=subprocess.STDOUT)
        wait_for(lambda: "KVLQuillmark initialization: Success" in log_text(self.root) or
                 server.poll() is not None, 30, "the server")
        assert server.poll() is None, log_text(self.root)
        return server

    def run_demo(self):
        """The demo page's own small web server; its address."""
        demo = self.start([os.path.join(self.source_dir, "scripts", "demo.sh"), "0"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        url = demo.stdout.readline().strip()
        assert url.startswith("http://localhost:") and url.endswith("/demo/"), url
        return url

    def verify_signature(self, signature_base64):
        """The page's CMS signature verified by openssl against the demo CA, not by the agent."""
        der = os.path.join(self.root, "signature.der")
        with open(der, "wb") as f:
            f.write(base64.b64decode(signature_base64))
        verified = subprocess.run(["openssl", "cms", "-verify", "-inform", "DER", "-in", der,
                                   "-CAfile", self.ca_file, "-purpose", "any"],
                                  capture_output=True)
        assert verified.returncode == 0, verified.stderr.decode()
        assert verified.stdout.decode() == SIGNED_TEXT, verified.stdout

    def log_tail(self, lines=40):
        return "\n".join(log_text(self.root).splitlines()[-lines:])

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if os.environ.get("QUILLMARK_KEEP_TEST_ROOT"):
            print("kept " + self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)
