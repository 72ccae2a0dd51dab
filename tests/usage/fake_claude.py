#!/usr/bin/python3
"""A scripted `claude` for the usage screen tests (run under ptyhelper).

Its folder is $FAKE_CLAUDE_DIR. At start it appends one JSON line to
starts.log: its pid, arguments, environment, working folder and its
parent's (ptyhelper's) working folder. It reads its terminal raw and appends
every byte it gets to input.log. At each "/usage" + carriage return it:
  - exits at once when the file "exit-now" exists;
  - otherwise writes the bytes of the file "screen" (nothing when missing),
    then exits when the file "exit-after" exists.
"""
import json
import os
import sys
import tty

d = os.environ["FAKE_CLAUDE_DIR"]


def path(name):
    return os.path.join(d, name)


with open(path("starts.log"), "a") as f:
    f.write(json.dumps({
        "pid": os.getpid(),
        "argv": sys.argv[1:],
        "env": [k + "=" + v for k, v in os.environ.items()],
        "cwd": os.getcwd(),
        "helper_cwd": os.readlink("/proc/%d/cwd" % os.getppid()),
    }) + "\n")

tty.setraw(0)
os.write(1, b"fake claude ready\r\n")
pending = b""
while True:
    data = os.read(0, 4096)
    if not data:
        break
    with open(path("input.log"), "ab") as f:
        f.write(data)
    pending += data
    while b"/usage\r" in pending:
        pending = pending.split(b"/usage\r", 1)[1]
        if os.path.exists(path("exit-now")):
            sys.exit(0)
        try:
            with open(path("screen"), "rb") as f:
                screen = f.read()
        except FileNotFoundError:
            screen = b""
        view = memoryview(screen)
        while view:
            n = os.write(1, view)
            view = view[n:]
        if os.path.exists(path("exit-after")):
            sys.exit(0)
