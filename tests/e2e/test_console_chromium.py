"""The report console in a real browser: headless chromium loads /reports, a group's page and
the private report page of a report whose account, note, log and crash report hold script and
markup, and nothing of it runs or fetches anything. Native, no Wine."""

import http.server
import json
import shutil
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import REALM_SITE, free_port, wait_for_port
from logs_support import launcher_upload

TOKEN = "console-browser-token-0123"
CHROMIUM = shutil.which("chromium")


class Canary:
    """A loopback server that records every request: anything hostile markup makes a browser fetch."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(204)
                self.end_headers()

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def browse(url, user_data):
    """The page's DOM after chromium has loaded it and run whatever it would run."""
    result = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                             "--no-first-run", "--disable-background-networking", "--disable-component-update",
                             "--disable-sync", f"--user-data-dir={user_data}", "--virtual-time-budget=3000",
                             "--dump-dom", url], capture_output=True, timeout=120)
    return result.stdout.decode("utf-8", "replace")


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is installed by scripts/setup.sh")
def test_hostile_report_text_never_runs_in_the_console(tmp_path):
    canary = Canary()
    lure = f"http://127.0.0.1:{canary.port}"
    hostile = (f"<script>document.body.setAttribute('data-pwned','1');fetch('{lure}/script')</script>"
               f"<img src=\"{lure}/img\" onerror=\"document.body.setAttribute('data-pwned','2')\">"
               f"<svg onload=\"fetch('{lure}/svg')\"></svg><style>body{{background:url({lure}/css)}}</style>"
               f"<iframe src=\"{lure}/frame\"></iframe>\"'>")
    realm = tmp_path / "realm"
    (realm / "files").mkdir(parents=True)
    (realm / "files" / "Game.exe").write_bytes(b"MZ")
    (realm / "realm.json").write_text(json.dumps({"realm": "Browser <b>Realm</b>", "address": "play.test",
                                                  "operator_token": TOKEN, "revision": "r1"}))
    port = free_port()
    log = open(tmp_path / "realm-site.log", "wb")
    site = subprocess.Popen([str(REALM_SITE), "serve", "--root", str(realm), "--listen", f"127.0.0.1:{port}"],
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_for_port(port)
        wer = ("Version=1\r\nEventType=APPCRASH\r\nSig[0].Value=Game.exe\r\nSig[3].Value=" + hostile +
               "\r\nSig[6].Value=c0000005\r\nSig[7].Value=0x10\r\nReportIdentifier=a-b-c\r\n")
        status, answer = launcher_upload(port, [
            ("game/net.log", "connected\n" + hostile + "\n"),
            ("crash/AppCrash_Game.exe_1f/Report.wer.txt", wer),
            ("launcher.txt", "Launcher 0a1b2c3d for http://realm.test\nWindows 10.0 build 19045\nRealm: x at y\n"
                             "File set: r1" + hostile + "\nGame folder: \nStarts: Game.exe \nLast check: \n"
                             "Other files in this upload: 2\n"),
        ], account=hostile, note=hostile)
        assert status == 200, answer
        report = answer["url"].rsplit("/", 1)[1]
        groups = json.loads(subprocess.run(
            ["curl", "-s", "-H", f"Authorization: Bearer {TOKEN}", f"http://127.0.0.1:{port}/reports/groups.json"],
            capture_output=True, check=True).stdout)
        group = groups["groups"][0]["id"]
        assert groups["groups"][0]["signature"].startswith("c0000005 in <script>")

        base = f"http://operator:{TOKEN}@127.0.0.1:{port}"
        pages = {"list": f"{base}/reports", "group": f"{base}/reports/group/{group}",
                 "report": f"http://127.0.0.1:{port}/reports/{report}"}
        for name, url in pages.items():
            dom = browse(url, tmp_path / f"chromium-{name}")
            assert "</body>" in dom, f"{name}: chromium showed no page: {dom[:300]}"
            assert 'data-pwned="' not in dom, name  # the attribute a script would have set
            assert "<script" not in dom and "<iframe" not in dom and "<img" not in dom, name
            assert "&lt;script&gt;document.body.setAttribute" in dom, f"{name}: the text isn't shown as text"
        assert canary.hits == [], canary.hits
    finally:
        site.terminate()
        site.wait(timeout=10)
        log.close()
        canary.server.shutdown()
