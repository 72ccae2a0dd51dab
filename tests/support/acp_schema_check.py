#!/usr/bin/python3
"""Checks the lines a client wrote to an ACP agent against the protocol's JSON
schema (the SDK's schema/v1/schema.json, draft 2020-12, with Debian's
python3-jsonschema):

  acp_schema_check.py SCHEMA LINES_FILE

Each line is a request, notification or reply of the client; requests and
notifications are checked against the definition of their method's params,
replies against the permission reply or the error object. session/set_model
is not in the schema: it is checked as a plain request (numeric id, string
modelId and sessionId). Prints one line per failure; exit code 1 when any.
"""

import json
import sys

import jsonschema

PARAMS = {
    "initialize": "InitializeRequest",
    "session/new": "NewSessionRequest",
    "session/load": "LoadSessionRequest",
    "session/prompt": "PromptRequest",
    "session/set_mode": "SetSessionModeRequest",
    "session/cancel": "CancelNotification",
}


def main():
    schema = json.load(open(sys.argv[1]))
    defs = schema["$defs"]

    def check(value, name):
        v = jsonschema.Draft202012Validator({"$ref": "#/$defs/" + name, "$defs": defs})
        return [e.message for e in v.iter_errors(value)]

    failures = 0
    count = 0
    for n, line in enumerate(open(sys.argv[2]), 1):
        line = line.rstrip("\n")
        if not line:
            continue
        count += 1
        errs = []
        try:
            msg = json.loads(line)
        except ValueError as e:
            errs = ["not JSON: %s" % e]
            msg = None
        if isinstance(msg, dict):
            if msg.get("jsonrpc") != "2.0":
                errs.append("jsonrpc is not 2.0")
            method = msg.get("method")
            if method is not None:
                if method == "session/set_model":
                    p = msg.get("params", {})
                    if not isinstance(msg.get("id"), int) or not isinstance(p.get("modelId"), str) \
                            or not isinstance(p.get("sessionId"), str):
                        errs.append("bad session/set_model request")
                elif method in PARAMS:
                    errs += check(msg.get("params"), PARAMS[method])
                    if method != "session/cancel" and not isinstance(msg.get("id"), int):
                        errs.append("request without numeric id")
                else:
                    errs.append("unknown method %s" % method)
            elif "error" in msg:
                errs += check(msg["error"], "Error")
                errs += check(msg.get("id"), "RequestId")
            elif "result" in msg:
                errs += check(msg["result"], "RequestPermissionResponse")
                errs += check(msg.get("id"), "RequestId")
            else:
                errs.append("neither request nor reply")
        elif msg is not None:
            errs.append("not an object")
        for e in errs:
            failures += 1
            print("line %d: %s: %s" % (n, e, line[:200]))
    print("%d lines checked, %d failures" % (count, failures))
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
