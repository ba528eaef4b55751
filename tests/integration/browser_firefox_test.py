#!/usr/bin/python3
"""The demo page in a real headless Firefox ESR against the real agent and the demo token.

Firefox makes its own default profile on a first start in a private home; the worker's
-importRootCACert then finds that profile through profiles.ini / installs.ini and writes the
agent's roots into its cert9.db, and that is the only trust Firefox has in the agent. Firefox is
driven over its Marionette protocol by the small client below. Through the page: the token's
certificate is listed, the right PIN signs and the signature verifies with openssl.

Usage: browser_firefox_test.py <program folder> <source folder> [screenshot.png]
Exit 77 (skipped) when firefox-esr is not installed.
"""
import base64
import configparser
import json
import os
import socket
import subprocess
import sys
import time

from browser_support import PIN, AgentRoot, log_text, wait_for

FIREFOX = "/usr/bin/firefox-esr"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class Marionette:
    """Firefox's remote protocol: "<length>:<json>" frames, commands [0, id, name, params],
    answers [1, id, error, result]."""

    def __init__(self, port, seconds):
        deadline = time.monotonic() + seconds
        while True:
            try:
                self.socket = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("Marionette did not listen on port %d" % port)
                time.sleep(0.1)
        self.socket.settimeout(60)
        self.buffer = b""
        self.serial = 0
        hello = self._receive()
        assert hello.get("marionetteProtocol") == 3, hello

    def _receive(self):
        while b":" not in self.buffer:
            self._read()
        length, _, rest = self.buffer.partition(b":")
        self.buffer = rest
        while len(self.buffer) < int(length):
            self._read()
        frame, self.buffer = self.buffer[:int(length)], self.buffer[int(length):]
        return json.loads(frame)

    def _read(self):
        chunk = self.socket.recv(65536)
        if not chunk:
            raise AssertionError("Marionette closed the connection")
        self.buffer += chunk

    def call(self, name, params=None):
        self.serial += 1
        frame = json.dumps([0, self.serial, name, params or {}]).encode()
        self.socket.sendall(str(len(frame)).encode() + b":" + frame)
        while True:
            kind, serial, error, result = self._receive()
            if kind == 1 and serial == self.serial:
                break
        if error:
            raise AssertionError("%s: %s" % (name, error))
        return result

    def script(self, body, *args):
        return self.call("WebDriver:ExecuteScript", {"script": body, "args": list(args)})["value"]

    def element(self, element_id):
        found = self.call("WebDriver:FindElement", {"using": "css selector",
                                                    "value": "#" + element_id})
        return found["value"][ELEMENT_KEY]

    def text(self, element_id):
        return self.script("const e = document.getElementById(arguments[0]);"
                           "return e ? e.textContent.trim() : ''", element_id)

    def close(self):
        try:
            self.call("Marionette:Quit", {"flags": ["eForceQuit"]})
        except (AssertionError, OSError):
            pass
        self.socket.close()


def default_profile(config_home):
    """The folder of the profile Firefox made and starts with: installs.ini's default."""
    folder = os.path.join(config_home, "mozilla", "firefox")
    installs = configparser.ConfigParser()
    installs.read(os.path.join(folder, "installs.ini"))
    for section in installs.sections():
        if installs.has_option(section, "Default"):
            return os.path.join(folder, installs.get(section, "Default"))
    raise AssertionError("Firefox made no default profile under " + folder)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    bin_dir, source_dir = sys.argv[1], sys.argv[2]
    screenshot = sys.argv[3] if len(sys.argv) > 3 else None
    if not os.access(FIREFOX, os.X_OK):
        print("skipped: " + FIREFOX + " is not installed")
        return 77

    agent = AgentRoot(bin_dir, source_dir, "quillmark-firefox-")
    env = dict(agent.env, MOZ_HEADLESS="1", MOZ_HEADLESS_WIDTH="1100",
               MOZ_HEADLESS_HEIGHT="2100", MOZ_CRASHREPORTER_DISABLE="1")
    browser = None
    try:
        # A new Firefox user: the first start makes the default profile and its cert9.db.
        subprocess.run([FIREFOX, "--headless", "--screenshot",
                        os.path.join(agent.root, "first-start.png"), "about:blank"],
                       env=env, check=True, timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        profile = default_profile(env["XDG_CONFIG_HOME"])
        assert os.path.isfile(os.path.join(profile, "cert9.db")), os.listdir(profile)

        agent.import_roots()
        listing = subprocess.run(["certutil", "-L", "-d", "sql:" + profile],
                                 capture_output=True, text=True).stdout
        assert "Quillmark Local Root CA" in listing, listing

        port = free_port()
        with open(os.path.join(profile, "user.js"), "a") as prefs:
            prefs.write('user_pref("marionette.port", %d);\n' % port)
        agent.check_ports_free()
        agent.run_agent()
        url = agent.run_demo()

        agent.start([FIREFOX, "--headless", "--marionette", "--no-remote"], env=env,
                    stdout=open(os.path.join(agent.root, "firefox-output.txt"), "w"),
                    stderr=subprocess.STDOUT)
        browser = Marionette(port, 30)
        browser.call("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {
            "acceptInsecureCerts": False}}})
        browser.call("WebDriver:Navigate", {"url": url})

        status = wait_for(lambda: "Connected" in browser.text("status") and
                          browser.text("status"), 30,
                          "the connection: %s / %s" % (browser.text("status"),
                                                       browser.text("message")))
        assert "on port 56454" in status, status
        session_id = status.rsplit("session ", 1)[1].rstrip(".")

        rows = wait_for(lambda: [row for row in browser.script(
            "return [...document.querySelectorAll('#certificates tbody tr')]"
            ".map(r => r.textContent)") if "Demo User" in row], 30, "the certificate list")
        assert "CN=Demo User" in rows[0] and "CN=Quillmark Demo CA" in rows[0], rows

        browser.call("WebDriver:ElementSendKeys", {"id": browser.element("pin"), "text": PIN})
        browser.script("document.getElementById('sign-note').textContent = ''")
        browser.call("WebDriver:ElementClick", {"id": browser.element("sign-button")})
        message = wait_for(lambda: browser.text("sign-note"), 30, "the signature")
        assert message == "Signed.", message
        agent.verify_signature(browser.script(
            "return document.getElementById('signature').value"))

        if screenshot:
            picture = browser.call("WebDriver:TakeScreenshot", {"full": True})["value"]
            with open(screenshot, "wb") as f:
                f.write(base64.b64decode(picture))

        browser.call("WebDriver:ElementClick", {"id": browser.element("close-button")})
        wait_for(lambda: "Release Session id: " + session_id in log_text(agent.root), 10,
                 "the session's release in the agent's log")
        print("ok: Firefox's own profile trusts the agent through cert9.db; listed, signed, "
              "verified, closed")
        return 0
    except BaseException:
        print("agent log, last lines:\n" + agent.log_tail())
        output = os.path.join(agent.root, "firefox-output.txt")
        if os.path.isfile(output):
            with open(output, errors="replace") as f:
                print("firefox output, last lines:\n" + "".join(f.readlines()[-20:]))
        raise
    finally:
        if browser is not None:
            browser.close()
        agent.close()


if __name__ == "__main__":
    sys.exit(main())
