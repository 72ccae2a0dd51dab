#!/usr/bin/python3
"""A scripted Agent Client Protocol agent for tests (linked as "gemini" and
"copilot"): speaks JSON-RPC lines on standard input and output as the host's
ACP chats expect, following a scenario file, for what the real CLIs cannot be
made to do on purpose (slow or missing replies, errors, crashes, long lines).

Environment:
  QV_ACP_LOG       path prefix: <log>.argv gets one JSON line per start
                   (argv, selected environment), <log>.stdin every line read,
                   after a "--- start N" line per start.
  QV_ACP_SCENARIO  the scenario (JSON file), all members optional:

  {"initialize": "reply" | "none" | "error",
   "new": {"sessionId": "S1", "models": ["m1"], "error": {...}, "none": true,
           "empty": true},                    # empty: a result without an id
   "load": {"result": {...} | "error": {...} | "none": true,
            "replay": [update, ...],         # session/update lines first
            "replay_after": [update, ...]},  # and these after the answer
   "on_start": [action, ...],
   "prompts": [{"when": "text", "actions": [action, ...]}]}

Actions: {"update": {...}} a session/update notification; {"request": {"id",
"method", "params"}, "await": true} a request to the host (await: read until
its reply); {"reply": {"result": ...} | {"error": ...}} the prompt's reply;
{"stderr": "text"}; {"exit": code}; {"big_line": bytes}; {"raw": "text"};
{"sleep_ms": n}. A prompt without a matching rule gets the text "echo: <text>"
and the reply {"stopReason": "end_turn"}.
"""

import json
import os
import sys
import time

LOG = os.environ.get("QV_ACP_LOG", "")
SCEN = {}
if os.environ.get("QV_ACP_SCENARIO"):
    with open(os.environ["QV_ACP_SCENARIO"]) as f:
        SCEN = json.load(f)

SESSION = {"id": ""}


def log(suffix, text):
    if LOG:
        with open(LOG + suffix, "a") as f:
            f.write(text + "\n")


def send(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def read_line():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    line = line.rstrip("\n")
    log(".stdin", line)
    return line


def update(u):
    send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": SESSION["id"], "update": u}})


def run(actions, prompt_id=None):
    for a in actions:
        if "update" in a:
            update(a["update"])
        elif "request" in a:
            req = dict(a["request"], jsonrpc="2.0")
            send(req)
            if a.get("await"):
                while True:
                    msg = json.loads(read_line())
                    if msg.get("id") == req.get("id") and "method" not in msg:
                        break
        elif "reply" in a:
            send(dict(a["reply"], jsonrpc="2.0", id=prompt_id))
        elif "stderr" in a:
            sys.stderr.write(a["stderr"] + "\n")
            sys.stderr.flush()
        elif "exit" in a:
            sys.exit(a["exit"])
        elif "big_line" in a:
            sys.stdout.write("x" * a["big_line"] + "\n")
            sys.stdout.flush()
        elif "raw" in a:
            sys.stdout.write(a["raw"] + "\n")
            sys.stdout.flush()
        elif "sleep_ms" in a:
            time.sleep(a["sleep_ms"] / 1000.0)


def session_result(spec):
    if spec.get("empty"):
        return {}
    sid = spec.get("sessionId", "S1")
    SESSION["id"] = sid
    res = {"sessionId": sid}
    if spec.get("models"):
        res["models"] = {"availableModels": [{"modelId": m, "name": m} for m in spec["models"]],
                         "currentModelId": spec["models"][0]}
    return res


def main():
    starts = 1
    if LOG and os.path.exists(LOG + ".argv"):
        with open(LOG + ".argv") as f:
            starts = sum(1 for _ in f) + 1
    env = {k: v for k, v in os.environ.items()
           if k.startswith(("COPILOT_", "GEMINI_", "QUORVANE_")) and k != "QV_ACP_LOG"}
    log(".argv", json.dumps({"argv": sys.argv[1:], "env": env, "cwd": os.getcwd()}))
    log(".stdin", "--- start %d" % starts)
    run(SCEN.get("on_start", []))
    while True:
        msg = json.loads(read_line())
        method = msg.get("method")
        mid = msg.get("id")
        if method == "initialize":
            mode = SCEN.get("initialize", "reply")
            if mode == "reply":
                send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": 1, "agentCapabilities": {}}})
            elif mode == "error":
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32603, "message": "init broke"}})
        elif method == "session/new":
            spec = SCEN.get("new", {})
            if spec.get("none"):
                continue
            if "error" in spec:
                send({"jsonrpc": "2.0", "id": mid, "error": spec["error"]})
            else:
                send({"jsonrpc": "2.0", "id": mid, "result": session_result(spec)})
        elif method == "session/load":
            spec = SCEN.get("load", {"error": {"code": -32603, "message": "Invalid session identifier"}})
            SESSION["id"] = msg.get("params", {}).get("sessionId", "")
            for u in spec.get("replay", []):
                update(u)
            if spec.get("none"):
                continue
            if "error" in spec:
                send({"jsonrpc": "2.0", "id": mid, "error": spec["error"]})
            else:
                send({"jsonrpc": "2.0", "id": mid, "result": spec.get("result", {})})
                for u in spec.get("replay_after", []):
                    update(u)
        elif method == "session/prompt":
            text = "".join(p.get("text", "") for p in msg.get("params", {}).get("prompt", []))
            rule = None
            for r in SCEN.get("prompts", []):
                if r.get("when", "") in text:
                    rule = r
                    break
            if rule is None:
                update({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "echo: " + text}})
                send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": "end_turn"}})
            else:
                run(rule.get("actions", []), mid)
        elif method in ("session/set_model", "session/set_mode"):
            send({"jsonrpc": "2.0", "id": mid, "result": {}})


if __name__ == "__main__":
    main()
