#!/usr/bin/python3
"""A scripted imitation of Claude Code's stream-JSON mode, for what the real
CLI cannot be made to do on purpose (crashes, huge or malformed lines, error
replies to control requests, the wrapper's terminal requests).

Installed by tests as "claude" or "claude-tavrin" (a link to this file).
  QV_IMITATION_SCENARIO  the scenario file (JSON, below); optional
  QV_IMITATION_LOG       a file prefix: "<prefix>.argv" gets one JSON array of
                         the arguments per start, "<prefix>.stdin" every line
                         read from standard input

Scenario:
  {"on_start": [actions],              run before anything else
   "init": true,                       print a system/init line (default true)
   "prompts": [{"when": "text", "actions": [...]}],   first match by substring
   "default": [actions],               for other prompts (default: echo reply)
   "control_errors": {"subtype": "message"},
   "control_answers": {"subtype": {...}}}  the `response` of a success reply
Actions: {"line": obj-or-raw-string}, {"text": "..."}, {"result": {...}},
{"stderr": "..."}, {"exit": n}, {"sleep_ms": n}, {"big_line": bytes},
{"fork_sleeper": seconds}, {"echo": true} (the user line replayed).
"$TEXT" inside strings is the prompt's text.
"""

import json
import os
import sys
import time


def out(obj):
    line = obj if isinstance(obj, str) else json.dumps(obj, separators=(",", ":"))
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def subst(v, text):
    if isinstance(v, str):
        return v.replace("$TEXT", text)
    if isinstance(v, list):
        return [subst(x, text) for x in v]
    if isinstance(v, dict):
        return {k: subst(x, text) for k, x in v.items()}
    return v


def result(extra=None):
    r = {"type": "result", "subtype": "success", "is_error": False, "result": "", "total_cost_usd": 0.5,
         "usage": {"input_tokens": 3, "output_tokens": 4},
         "modelUsage": {"imitation": {"inputTokens": 10, "outputTokens": 4, "cacheReadInputTokens": 5,
                                      "cacheCreationInputTokens": 1, "contextWindow": 200000}}}
    if extra:
        r.update(extra)
    return r


def run(actions, text, user):
    for a in actions:
        a = subst(a, text)
        if "line" in a:
            out(a["line"])
        elif "text" in a:
            out({"type": "assistant", "message": {"role": "assistant",
                                                  "content": [{"type": "text", "text": a["text"]}]}})
        elif "result" in a:
            out(result(a["result"]))
        elif "stderr" in a:
            sys.stderr.write(a["stderr"] + "\n")
            sys.stderr.flush()
        elif "exit" in a:
            sys.stdout.flush()
            os._exit(a["exit"])
        elif "sleep_ms" in a:
            time.sleep(a["sleep_ms"] / 1000.0)
        elif "big_line" in a:
            out(json.dumps({"type": "junk", "pad": "x" * a["big_line"]}))
        elif "fork_sleeper" in a:
            if os.fork() == 0:
                time.sleep(a["fork_sleeper"])
                os._exit(0)
        elif "echo" in a and user is not None:
            echo = dict(user)
            echo["isReplay"] = True
            echo.setdefault("uuid", "echo-uuid")
            out(echo)


def main():
    scen = {}
    path = os.environ.get("QV_IMITATION_SCENARIO")
    if path:
        with open(path) as f:
            scen = json.load(f)
    log = os.environ.get("QV_IMITATION_LOG")
    if log:
        with open(log + ".argv", "a") as f:
            f.write(json.dumps(sys.argv[1:]) + "\n")
    run(scen.get("on_start", []), "", None)
    sid = "imitation-session"
    for flag in ("--session-id", "--resume"):
        if flag in sys.argv:
            sid = sys.argv[sys.argv.index(flag) + 1]
    if scen.get("init", True):
        out({"type": "system", "subtype": "init", "session_id": sid, "cwd": os.getcwd()})
    errors = scen.get("control_errors", {})
    answers = scen.get("control_answers", {})
    for raw in sys.stdin:
        raw = raw.rstrip("\n")
        if log:
            with open(log + ".stdin", "a") as f:
                f.write(raw + "\n")
        try:
            msg = json.loads(raw)
        except ValueError:
            continue
        if msg.get("type") == "control_request":
            req = msg.get("request", {})
            sub = req.get("subtype", "")
            rid = msg.get("request_id", "")
            if sub == "pty_input":
                out({"type": "pty_chunk", "data": req.get("data", "")})
            if sub in errors:
                out({"type": "control_response", "response": {"subtype": "error", "request_id": rid,
                                                              "error": errors[sub]}})
            else:
                reply = {"subtype": "success", "request_id": rid}
                if sub in answers:
                    reply["response"] = answers[sub]
                out({"type": "control_response", "response": reply})
            continue
        if msg.get("type") != "user":
            continue
        content = msg.get("message", {}).get("content", "")
        text = content if isinstance(content, str) else ""
        actions = None
        for p in scen.get("prompts", []):
            if p.get("when", "") in text:
                actions = p.get("actions", [])
                break
        if actions is None:
            actions = scen.get("default", [{"text": "echo: $TEXT"}, {"result": {}}])
        run(actions, text, msg)


if __name__ == "__main__":
    main()
