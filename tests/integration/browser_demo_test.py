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
import os
import subprocess
import sys

from browser_support import PIN, AgentRoot, Blocker, log_text, wait_for

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(77)


def main():
    bin_dir, source_dir = sys.argv[1], sys.argv[2]
    screenshot = sys.argv[3] if len(sys.argv) > 3 else None
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.access(tool, os.X_OK):
            print("skipped: " + tool + " is not installed")
            return 77

    agent = AgentRoot(bin_dir, source_dir, "quillmark-browser-")
    root, env = agent.root, agent.env
    blocker = None
    driver = None
    try:
        # A fresh account: the worker makes the user's NSS database where Chromium reads it.
        agent.import_roots()
        nssdb = os.path.join(agent.home, ".pki", "nssdb")
        listing = subprocess.run(["certutil", "-L", "-d", "sql:" + nssdb],
                                 capture_output=True, text=True).stdout
        assert "Quillmark Local Root CA" in listing, listing

        agent.check_ports_free()
        blocker = Blocker(56454)
        agent.run_agent()
        url = agent.run_demo()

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

        agent.verify_signature(signature)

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
        print("agent log, last lines:\n" + agent.log_tail())
        raise
    finally:
        if driver is not None:
            driver.quit()
        if blocker is not None:
            blocker.close()
        agent.close()


if __name__ == "__main__":
    sys.exit(main())
