#!/usr/bin/python3
"""Checks the lines a host wrote to `codex app-server` against the protocol
schema the installed program prints (`codex app-server generate-json-schema
--out DIR`), with Debian's python3-jsonschema (draft-07).

  codex_schema_check.py SCHEMA_DIR LINES_FILE

Requests must match ClientRequest.json, error replies JSONRPCError.json and
other replies one of the *Response.json schemas of the server's requests.
Prints one line per line that fails and exits 1 when any did.
"""

import glob
import json
import os
import sys

import jsonschema


def load(path):
    with open(path) as f:
        return json.load(f)


def main():
    schema_dir, lines_file = sys.argv[1], sys.argv[2]
    request = load(os.path.join(schema_dir, "ClientRequest.json"))
    error = load(os.path.join(schema_dir, "JSONRPCError.json"))
    replies = [load(p) for p in sorted(glob.glob(os.path.join(schema_dir, "*Response.json")))]
    bad = 0
    count = 0
    with open(lines_file) as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            count += 1
            try:
                msg = json.loads(line)
            except ValueError as e:
                print("line %d: not JSON: %s" % (n, e))
                bad += 1
                continue
            if not isinstance(msg, dict) or msg.get("jsonrpc") != "2.0":
                print("line %d: not a JSON-RPC 2.0 message: %s" % (n, line[:200]))
                bad += 1
                continue
            try:
                if "method" in msg:
                    jsonschema.validate(msg, request)
                elif "error" in msg:
                    jsonschema.validate(msg, error)
                else:
                    if not any(jsonschema.Draft7Validator(s).is_valid(msg.get("result")) for s in replies):
                        raise jsonschema.ValidationError("result matches no reply schema")
            except jsonschema.ValidationError as e:
                print("line %d: %s: %s" % (n, e.message[:300], line[:300]))
                bad += 1
    print("checked %d lines, %d bad" % (count, bad))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
