#!/usr/bin/python3
"""A scripted imitation of `codex app-server` (JSON-RPC over standard input
and output), for what the real program cannot be made to do on purpose:
error replies to the handshake, replies without a thread, error replies to
"turn/start", malformed lines, huge lines and crashes.

Installed by tests as "codex" (a link to this file).
  QV_IMITATION_SCENARIO  the scenario file (JSON, below); optional
  QV_IMITATION_LOG       a file prefix: "<prefix>.argv" gets one JSON array of
                         the arguments per start, "<prefix>.stdin" every line
                         read from standard input

Scenario:
  {"on_start": [actions],
   "initialize": reply,          the answer to "initialize"
   "thread": reply,              the answer to "thread/start" and "thread/resume"
   "turns": [{"when": "text", "reply": reply, "actions": [...]}],
   "default": [actions]}         for other prompts (default: an echo turn)
A reply is {"result": {...}}, {"error": {...}} or {"none": true}; the defaults
answer {"result": {}} and {"result": {"thread": {"id": "thr-1"}}}.
Actions: {"line": obj-or-raw-string}, {"text": "..."} (one agent message
delta), {"complete": {}} (turn/completed), {"stderr": "..."}, {"exit": n},
{"sleep_ms": n}, {"big_line": bytes}.
"$TEXT" inside strings is the prompt's text, "$THREAD" the thread id and
"$TURN" the current turn id.
"""

import json
import os
import sys
import time

state = {"thread": "", "turn": "", "turns": 0}


def out(obj):
    line = obj if isinstance(obj, str) else json.dumps(obj, separators=(",", ":"))
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def subst(v, text):
    if isinstance(v, str):
        return v.replace("$TEXT", text).replace("$THREAD", state["thread"]).replace("$TURN", state["turn"])
    if isinstance(v, list):
        return [subst(x, text) for x in v]
    if isinstance(v, dict):
        return {k: subst(x, text) for k, x in v.items()}
    return v


def answer(req_id, reply):
    if reply.get("none"):
        return
    msg = {"id": req_id, "jsonrpc": "2.0"}
    if "error" in reply:
        msg["error"] = reply["error"]
    else:
        msg["result"] = reply.get("result", {})
    out(msg)


def run(actions, text):
    for a in actions:
        a = subst(a, text)
        if "line" in a:
            out(a["line"])
        elif "text" in a:
            out({"jsonrpc": "2.0", "method": "item/agentMessage/delta",
                 "params": {"delta": a["text"], "itemId": "msg-1", "threadId": state["thread"], "turnId": state["turn"]}})
        elif "complete" in a:
            out({"jsonrpc": "2.0", "method": "turn/completed",
                 "params": {"threadId": state["thread"], "turn": dict({"id": state["turn"], "status": "completed"},
                                                                     **a["complete"])}})
        elif "stderr" in a:
            sys.stderr.write(a["stderr"] + "\n")
            sys.stderr.flush()
        elif "exit" in a:
            sys.stdout.flush()
            os._exit(a["exit"])
        elif "sleep_ms" in a:
            time.sleep(a["sleep_ms"] / 1000.0)
        elif "big_line" in a:
            out('{"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"delta":"' + "x" * a["big_line"] + '"}}')


def main():
    scenario = {}
    path = os.environ.get("QV_IMITATION_SCENARIO")
    if path:
        with open(path) as f:
            scenario = json.load(f)
    log = os.environ.get("QV_IMITATION_LOG")
    if log:
        with open(log + ".argv", "a") as f:
            f.write(json.dumps(sys.argv[1:]) + "\n")
    run(scenario.get("on_start", []), "")
    for line in sys.stdin:
        line = line.rstrip("\n")
        if log:
            with open(log + ".stdin", "a") as f:
                f.write(line + "\n")
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        method = msg.get("method", "")
        req_id = msg.get("id")
        params = msg.get("params") or {}
        if method == "initialize":
            answer(req_id, scenario.get("initialize", {"result": {}}))
        elif method in ("thread/start", "thread/resume"):
            reply = scenario.get("thread", {"result": {"thread": {"id": "thr-1"}}})
            if method == "thread/resume" and "resume" in scenario:
                reply = scenario["resume"]
            t = ((reply.get("result") or {}).get("thread") or {}).get("id")
            if isinstance(t, str):
                state["thread"] = t
            answer(req_id, reply)
        elif method == "turn/start":
            text = "".join(p.get("text", "") for p in params.get("input", []) if isinstance(p, dict))
            rule = None
            for t in scenario.get("turns", []):
                if t.get("when", "") in text:
                    rule = t
                    break
            state["turns"] += 1
            state["turn"] = "turn-%d" % state["turns"]
            reply = (rule or {}).get("reply", {"result": {"turn": {"id": state["turn"]}}})
            answer(req_id, reply)
            if "error" in reply:
                continue
            out({"jsonrpc": "2.0", "method": "turn/started",
                 "params": {"threadId": state["thread"], "turn": {"id": state["turn"]}}})
            actions = rule["actions"] if rule else scenario.get("default", [{"text": "echo: $TEXT"}, {"complete": {}}])
            run(actions, text)
        elif method == "turn/interrupt":
            answer(req_id, {"result": {}})
            run([{"complete": {"status": "interrupted"}}], "")
        elif req_id is not None and method:
            answer(req_id, {"result": {}})


if __name__ == "__main__":
    main()
