#!/usr/bin/python3
"""The demo page in a real headless Chromium against the real agent and the demo token.

The browser trusts the agent only through the NSS database that the worker's -importRootCACert
writes in a private home. Another program holds the first port and never answers, so the client
has to fall over to the second. Through the page: the token's certificate is listed, a wrong PIN
is told next to the Sign button in words (with its code and the count of wrong PINs, naming no
function of the agent), the right PIN signs, the signature verifies with openssl (and in
the page), a text is encrypted and decrypted, an XML template signed, a channel value stored and
read back, and the session is closed.

Usage: browser_demo_test.py <program folder> <source folder> [screenshot.png]
Exit 77 (skipped) when Chromium, its driver or selenium is missing.
"""
import base64
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PIN = "123456"
SIGNED_TEXT = "Pay 10 to Bob"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(77)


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
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), errors="replace") as f:
            text += f.read()
    return text


def main():
    bin_dir, source_dir = sys.argv[1], sys.argv[2]
    screenshot = sys.argv[3] if len(sys.argv) > 3 else None
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.access(tool, os.X_OK):
            print("skipped: " + tool + " is not installed")
            return 77

    root = tempfile.mkdtemp(prefix="quillmark-browser-")
    processes = []
    blocker = None
    driver = None
    try:
        for sub in ("appdata", "tmp", "run", "home", "dumps", "log", "ca"):
            os.makedirs(os.path.join(root, sub))
        with open(os.path.join(root, "tmp", "KVLQuillmark.ini"), "w") as ini:
            ini.write("[KVLQuillmark]\nLog File=%s/log/ZDLog.log\nLog Level=5\n" % root)
        home = os.path.join(root, "home")
        data_home = os.path.join(home, ".local", "share")
        env = dict(os.environ)
        env.update({
            "QUILLMARK_COMMON_APPDATA": os.path.join(root, "appdata"),
            "TMPDIR": os.path.join(root, "tmp"),
            "XDG_RUNTIME_DIR": os.path.join(root, "run"),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": data_home,
            "QUILLMARK_DUMP_DIR": os.path.join(root, "dumps"),
            "QUILLMARK_COMPONENT_DIR": os.path.join(bin_dir, "components"),
            # The demo token is found the default way, as on a desktop.
            "SOFTHSM2_CONF": "",
            "QUILLMARK_PKCS11_MODULE": "",
        })
        for key in ("QUILLMARK_NSSDB_DIR", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(key, None)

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
        ca_file = os.path.join(token, "demo-ca.pem")

        # A fresh account: the worker makes the user's NSS database where Chromium reads it.
        subprocess.run([os.path.join(bin_dir, "KVLQuillmarkWorker"), "-importRootCACert"],
                       env=dict(env, QUILLMARK_CA_UPDATE_COMMAND="none",
                                QUILLMARK_CA_STORE_DIR=os.path.join(root, "ca")),
                       check=True, timeout=60)
        nssdb = os.path.join(home, ".pki", "nssdb")
        listing = subprocess.run(["certutil", "-L", "-d", "sql:" + nssdb],
                                 capture_output=True, text=True).stdout
        assert "Quillmark Local Root CA" in listing, listing

        busy = [port for port in (56454, 56554, 56654) if not port_free(port)]
        assert not busy, "another program holds the agent's ports %s" % busy
        blocker = Blocker(56454)
        server_out = open(os.path.join(root, "server-output.txt"), "w")
        server = subprocess.Popen([os.path.join(bin_dir, "KVLQuillmark"), "0"], env=env,
                                  stdout=server_out, stderr=subprocess.STDOUT)
        processes.append(server)
        wait_for(lambda: "KVLQuillmark initialization: Success" in log_text(root) or
                 server.poll() is not None, 30, "the server")
        assert server.poll() is None, log_text(root)

        demo = subprocess.Popen([os.path.join(source_dir, "scripts", "demo.sh"), "0"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        processes.append(demo)
        url = demo.stdout.readline().strip()
        assert url.startswith("http://localhost:") and url.endswith("/demo/"), url

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     "--window-size=1100,2100", "--user-data-dir=" + os.path.join(root, "chrome")):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
        driver.get(url)

        def text(element_id):
            return driver.find_element(By.ID, element_id).text

        # Where the page tells the outcome of an action: the note below its row of buttons,
        # the top line for the header's.
        def note_of(click_id):
            return driver.execute_script(
                "const next = document.getElementById(arguments[0]).closest('.row')"
                ".nextElementSibling;"
                "return next && next.classList.contains('note') ? next.id : 'message'", click_id)

        def message_after(click_id, what):
            note = note_of(click_id)
            driver.execute_script("document.getElementById(arguments[0]).textContent = ''", note)
            driver.find_element(By.ID, click_id).click()
            return wait_for(lambda: text(note), 30, what)

        # Found on the second port, after the first one's time-out.
        status = wait_for(lambda: "Connected" in text("status") and text("status"), 30,
                          "the connection: " + text("status") + " / " + text("message"))
        assert "on port 56554" in status, status
        session_id = status.rsplit("session ", 1)[1].rstrip(".")

        # Read in one go: the page replaces the rows when the list arrives.
        rows = wait_for(lambda: [row for row in driver.execute_script(
            "return [...document.querySelectorAll('#certificates tbody tr')].map(r => r.innerText)")
            if "Demo User" in row], 30, "the certificate list")
        assert "CN=Demo User" in rows[0] and "CN=Quillmark Demo CA" in rows[0], rows
        assert rows[0].count(":") >= 4, rows  # both validity times

        # A wrong PIN: refused next to the Sign button, in words with the code and the count of
        # wrong PINs in a row, naming no function of the agent.
        driver.find_element(By.ID, "pin").send_keys("000000")
        assert note_of("sign-button") == "sign-note"
        message = message_after("sign-button", "the wrong PIN's message")
        assert message == "Signing failed: wrong PIN (3002). Wrong PINs in a row on this " \
            "token: 1.", message
        assert "error" in driver.find_element(By.ID, "sign-note").get_attribute("class")
        assert text("message") == "Connected.", text("message")
        if screenshot:
            driver.execute_script("document.getElementById('sign-note').scrollIntoView()")
            driver.save_screenshot(screenshot.replace(".png", "-wrong-pin.png"))

        pin = driver.find_element(By.ID, "pin")
        pin.clear()
        pin.send_keys(PIN)
        message = message_after("sign-button", "the signature")
        assert message == "Signed.", message
        signature = driver.find_element(By.ID, "signature").get_attribute("value")

        # Verified by openssl against the demo CA, not by the agent.
        der = os.path.join(root, "signature.der")
        with open(der, "wb") as f:
            f.write(base64.b64decode(signature))
        verified = subprocess.run(["openssl", "cms", "-verify", "-inform", "DER", "-in", der,
                                   "-CAfile", ca_file, "-purpose", "any"],
                                  capture_output=True)
        assert verified.returncode == 0, verified.stderr.decode()
        assert verified.stdout.decode() == SIGNED_TEXT, verified.stdout

        driver.find_element(By.ID, "verify-button").click()
        result = wait_for(lambda: text("verify-result"), 30, "the page's verification")
        assert result.startswith("Valid signature by ") and "CN=Demo User" in result, result

        # The other flows of the page, each through the agent and back.
        message = message_after("encrypt-button", "the cipher text")
        assert message == "Encrypted.", message
        message = message_after("decrypt-button", "the plain text")
        assert text("decrypted") == "Decrypted: Meet at noon", message + text("decrypted")
        message = message_after("xml-button", "the signed XML")
        signed_xml = driver.find_element(By.ID, "signed-xml").get_attribute("value")
        assert message == "XML signed." and "<ds:SignatureValue></ds:SignatureValue>" not in \
            signed_xml and "X509Certificate>" in signed_xml, message + signed_xml
        driver.find_element(By.ID, "store-button").click()
        wait_for(lambda: text("channel-result").startswith("Stored"), 30, "the stored value")
        driver.find_element(By.ID, "read-button").click()
        wait_for(lambda: text("channel-result") == "Read: hello from the demo", 30,
                 "the value read back: " + text("channel-result"))

        if screenshot:
            driver.save_screenshot(screenshot)

        message = message_after("close-button", "the closed session")
        assert message == "Session closed.", message
        wait_for(lambda: "Release Session id: " + session_id in log_text(root), 10,
                 "the session's release in the agent's log")
        print("ok: demo page on port 56554, listed, wrong PIN counted, signed, verified, closed")
        return 0
    except BaseException:
        if driver is not None:
            try:
                print("browser console: %s" % driver.get_log("browser"))
            except Exception:  # the report must not hide the failure
                pass
        if os.path.isdir(os.path.join(root, "log")):
            print("agent log, last lines:\n" + "\n".join(log_text(root).splitlines()[-40:]))
        raise
    finally:
        if driver is not None:
            driver.quit()
        for process in processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(30)
                except subprocess.TimeoutExpired:
                    process.kill()
        if blocker is not None:
            blocker.close()
        if os.environ.get("QUILLMARK_KEEP_TEST_ROOT"):
            print("kept " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
