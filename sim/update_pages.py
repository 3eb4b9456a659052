"""The web service's side of the updater, the launcher and the about window,
served by web_service.py on its https port.

Paths:
  GET /agent_version?os=macos              the version query, answered as the
                                           control channel says (404 at start)
  GET /welcome/terms                       the locale probe: 302 to the
                                           location the control channel says
  GET /<loc>/welcome/terms                 the terms page
  GET /<loc>/agent_version/upgrade/<installed>/<new>/?t=<n>
                                           the update page: a button that calls
                                           the window's update(), then shows
                                           and reports the promise's result
  GET /<loc>/welcome/agent/about/<ver>?t=<n>
                                           the about page: a button that calls
                                           terms()
  GET /presses                             how often "press" was said; the
                                           pages press their button when it
                                           grows
  GET /goto                                where the shown page should go; it
                                           goes there when this changes
  GET /result?text=<text>                  what a page's promise gave
  GET /archive/<name>                      the file DIR/archives/<name>, 404
                                           when there is none
  GET /archive-stall/<name>                headers, then never a byte
  GET /archive-to-http/<name>              302 to the same archive over http

Control lines (answered "ok" unless noted):
  version body <text>         the version query's reply, status 200
  version stall               the version query never answers
  probe <location>            the locale probe's Location ("-": none, 200)
  press                       the shown page presses its button once
  goto <address>              the shown page navigates to the address
  last <page|result|version>  -> the latest such path, or "-"
  count <version|probe|archive|presses> -> how many such requests came
"""

import html
import os
import threading
import urllib.parse

LOCK = threading.Lock()
STATE = {
    "version": ("status", "404"),
    "probe": "https://127.0.0.1:44301/de/welcome/terms",
    "presses": 0,
    "goto": "",
    "last": {"page": "", "result": "", "version": ""},
    "counts": {"version": 0, "probe": 0, "archive": 0, "presses": 0},
}

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>%(title)s</title>
<style>
body { font-family: sans-serif; background: #f4f7fb; color: #123; margin: 12px; }
h3 { margin: 0 0 6px 0; color: #0b5cad; }
button { font-size: 15px; padding: 4px 14px; }
#result { font-family: monospace; font-size: 12px; word-break: break-all; }
</style></head>
<body>
<h3>%(heading)s</h3>
<p>%(text)s</p>
<button id="press" onclick="go()">%(button)s</button>
<p id="result">waiting</p>
<script>
var seen = null;
function show(text) {
  document.getElementById("result").textContent = text;
  fetch("/result?text=" + encodeURIComponent(text));
}
function go() {
  document.getElementById("result").textContent = "calling %(call)s()";
  %(call)s().then(function (r) { show("resolved: " + r); },
                  function (e) { show("rejected: " + e); });
}
var went = null;
function poll() {
  fetch("/goto").then(function (r) { return r.text(); }).then(function (to) {
    if (went !== null && to !== went && to !== "") window.location.href = to;
    went = to;
  }).catch(function () {});
  fetch("/presses").then(function (r) { return r.text(); }).then(function (n) {
    if (seen !== null && n !== seen) document.getElementById("press").click();
    seen = n;
  }).catch(function () {}).finally(function () { setTimeout(poll, 200); });
}
poll();
</script>
</body></html>
"""


def note(kind, path):
    with LOCK:
        STATE["counts"][kind] = STATE["counts"].get(kind, 0) + 1
        if kind in STATE["last"]:
            STATE["last"][kind] = path


def page(handler, **fields):
    body = (PAGE % {k: html.escape(v) if k != "call" else v for k, v in fields.items()}).encode()
    handler.answer(200, body, [("Content-Type", "text/html; charset=utf-8")])


def handle_get(handler, folder, http_port):
    """Answers the request when its path is one of the above; returns whether
    it did."""
    url = urllib.parse.urlsplit(handler.path)
    parts = url.path.split("/")
    query = urllib.parse.parse_qs(url.query)
    if url.path == "/agent_version":
        note("version", handler.path)
        with LOCK:
            mode, arg = STATE["version"]
        if mode == "stall":
            handler.stall()
        elif mode == "status":
            handler.answer(int(arg), b"")
        else:
            handler.answer(200, arg.encode(), [("Content-Type", "application/json")])
        return True
    if url.path == "/welcome/terms":
        note("probe", handler.path)
        with LOCK:
            location = STATE["probe"]
        if location == "-":
            handler.answer(200, b"terms")
        else:
            handler.answer(302, b"", [("Location", location)])
        return True
    if len(parts) == 4 and parts[2:] == ["welcome", "terms"]:
        page(handler, title="Terms", heading="Terms of use (%s)" % parts[1],
             text="The terms page.", button="-", call="Promise.resolve")
        return True
    if len(parts) >= 6 and parts[2:4] == ["agent_version", "upgrade"]:
        note("page", handler.path)
        page(handler, title="Update", heading="Brevalt %s is ready" % parts[5],
             text="Installed: %s. Locale: %s." % (parts[4] or "(none)", parts[1]),
             button="Update now", call="update")
        return True
    if len(parts) >= 5 and parts[2:5] == ["welcome", "agent", "about"]:
        note("page", handler.path)
        page(handler, title="About", heading="About Brevalt",
             text="Version %s. Locale: %s." % (parts[5] if len(parts) > 5 else "", parts[1]),
             button="Terms", call="terms")
        return True
    if url.path == "/presses":
        note("presses", handler.path)
        with LOCK:
            handler.answer(200, str(STATE["presses"]).encode())
        return True
    if url.path == "/goto":
        with LOCK:
            handler.answer(200, STATE["goto"].encode())
        return True
    if url.path == "/result":
        with LOCK:
            STATE["last"]["result"] = query.get("text", [""])[0]
        handler.answer(204)
        return True
    if len(parts) == 3 and parts[1] in ("archive", "archive-stall", "archive-to-http"):
        note("archive", handler.path)
        name = os.path.basename(urllib.parse.unquote(parts[2]))
        if parts[1] == "archive-to-http":
            handler.answer(302, b"", [("Location", "http://127.0.0.1:%d/archive/%s"
                                       % (http_port, parts[2]))])
            return True
        if parts[1] == "archive-stall":
            handler.send_response(200)
            handler.send_header("Content-Length", "1000")
            handler.end_headers()
            handler.wfile.flush()
            handler.stall()
            return True
        path = os.path.join(folder, "archives", name)
        if not os.path.isfile(path):
            handler.answer(404, b"not found\n")
            return True
        with open(path, "rb") as f:
            handler.answer(200, f.read(), [("Content-Type", "application/gzip")])
        return True
    return False


def control(words):
    """Takes a control line of the list above; returns its answer, or None
    when the line is not one of them."""
    with LOCK:
        if words[0] == "version":
            if words[1] == "stall":
                STATE["version"] = ("stall", "")
            elif words[1] == "body":
                STATE["version"] = ("body", " ".join(words[2:]))
            else:
                raise ValueError("unknown version mode " + words[1])
            return "ok"
        if words[0] == "probe":
            STATE["probe"] = words[1]
            return "ok"
        if words[0] == "goto":
            STATE["goto"] = words[1]
            return "ok"
        if words[0] == "press":
            STATE["presses"] += 1
            return "ok"
        if words[0] == "last" and words[1] in ("page", "result", "version"):
            return STATE["last"][words[1]] or "-"
        if words[0] == "count" and words[1] in ("version", "probe", "archive", "presses"):
            return str(STATE["counts"][words[1]])
    return None
