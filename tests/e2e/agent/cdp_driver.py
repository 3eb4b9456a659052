#!/usr/bin/env python3
"""Drives headless Chromium over --remote-debugging-pipe for the agent's tests.

Opens URL, evaluates WAIT_JS every 250 ms until it is truthy (or the time-out
passes), then prints the JSON value of RESULT_JS on standard output and
optionally saves a screenshot. Exit status 0 when WAIT_JS came true, 1 on a
time-out, 2 when the browser failed. Standard library only.

  cdp_driver.py --url URL --wait-js EXPR [--result-js EXPR]
                [--timeout SECONDS] [--screenshot FILE.png]
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import time


class Browser:
    def __init__(self, user_data_dir):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        args = ["chromium", "--headless", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--autoplay-policy=no-user-gesture-required",
                "--window-size=1024,768", "--remote-debugging-pipe",
                "--user-data-dir=" + user_data_dir, "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        def wire_pipes():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.process = subprocess.Popen(args, preexec_fn=wire_pipes, pass_fds=(3, 4),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def _read_message(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise RuntimeError("browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            request["sessionId"] = session
        os.write(self.to_browser, json.dumps(request).encode() + b"\0")
        while True:
            message = self._read_message()
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            if message.get("method") == "Runtime.consoleAPICalled":
                values = [a.get("value", a.get("description", ""))
                          for a in message["params"].get("args", [])]
                print("console:", *values, file=sys.stderr)

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def evaluate(browser, session, expression):
    result = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                               "awaitPromise": True}, session)
    if "exceptionDetails" in result:
        return None
    return result.get("result", {}).get("value")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--wait-js", required=True)
    parser.add_argument("--result-js", default="null")
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--screenshot")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="cdp_profile.") as profile:
        browser = Browser(profile)
        try:
            target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = browser.call("Target.attachToTarget",
                                   {"targetId": target, "flatten": True})["sessionId"]
            browser.call("Runtime.enable", session=session)
            browser.call("Page.enable", session=session)
            browser.call("Page.navigate", {"url": options.url}, session)
            end = time.monotonic() + options.timeout
            reached = False
            while time.monotonic() < end:
                if evaluate(browser, session, options.wait_js):
                    reached = True
                    break
                time.sleep(0.25)  # the page is asked again; it tells nothing by itself
            print(json.dumps(evaluate(browser, session, options.result_js)))
            if options.screenshot:
                shot = browser.call("Page.captureScreenshot", {"format": "png"}, session)
                with open(options.screenshot, "wb") as f:
                    f.write(base64.b64decode(shot["data"]))
            sys.stdout.flush()
            return 0 if reached else 1
        except Exception as error:
            print(f"cdp_driver: {error}", file=sys.stderr)
            return 2
        finally:
            browser.close()


if __name__ == "__main__":
    sys.exit(main())
