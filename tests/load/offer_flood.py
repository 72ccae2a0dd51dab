#!/usr/bin/python3
"""Load run by hand (not part of `make test`): an offer flood against a real daemon.

Starts the stand-in portal and a daemon in a fresh HOME, then sends N valid
offers from N distinct client ids through the portal while one legitimate
aiortc client (one that was connected before) connects again, opens a shell
and sees its frames. Prints the
daemon's descriptors, threads and RSS before, during (peak) and after the
flood, the time the legitimate client needed, and what `status` said.

    /usr/bin/python3 tests/load/offer_flood.py [--bin build/bin] [--offers 2000]
                                               [--drain 40] [--idle-conns 0]

With --idle-conns K it also holds K idle status-socket connections and K
half-open debug-page connections during the flood and reports whether a
status request and a page load still work, and the daemon's CPU while held.
Run with Debian's interpreter; all traffic stays on 127.0.0.1.

Memory after a flood: the figure before it is that of a daemon that has served
a client (its first connection starts the WebRTC engine's threads and tables
once for good), so the flood alone runs after a warm-up client:

    tests/load/offer_flood.py --no-legit --warm --settle 10 --smaps --rounds 2 --drain 120

The daemon's second trim comes 73 s after the last pending offer ended, so a
drain shorter than ~110 s measures before it. --malloc-info and --probe-at
print the allocator's own figures (through gdb); --wrap 'heaptrack -o FILE'
with --kill-at S profiles what is live S seconds after the flood began.
"""

import argparse
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import aiohttp
import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

HOST = "loadhost"


def proc_figures(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, threads, rss


def daemon_pid(group):
    """The daemon's own process in the wrapper's process group."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[2]) == group and os.readlink(f"/proc/{name}/exe").endswith("/quorvane-host"):
                return int(name)
        except OSError:
            continue
    return group


def malloc_report(pid, log_path, trim=True):
    """Trims by hand through gdb, then prints the allocator's own figures per
    arena (what it holds from the system, and how much of that is free)."""
    start = os.path.getsize(log_path)
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx"] +
                   (["-ex", "call (int)malloc_trim(0)"] if trim else []) +
                   ["-ex", "call (int)malloc_info(0, (void*)stderr)",
                    "-ex", "call (int)fflush((void*)stderr)"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    with open(log_path) as f:
        f.seek(start)
        text = f.read()
    used_total = held_total = 0
    for nr, body in re.findall(r'<heap nr="(\d+)">(.*?)</heap>', text, re.S):
        held = int(re.search(r'<system type="current" size="(\d+)"', body).group(1))
        free = sum(int(x) for x in re.findall(r'<total type="(?:fast|rest)" count="\d+" size="(\d+)"', body))
        used_total += held - free
        held_total += held
        if held - free > 256 << 10:
            print(f"    arena {nr}: held {held >> 10} KiB, in use {(held - free) >> 10} KiB")
    print(f"  allocator: held {held_total >> 10} KiB, in use {used_total >> 10} KiB; "
          f"rss {'after a trim by hand ' if trim else ''}{proc_figures(pid)[2]} KiB")


def rss_by_kind(pid):
    """Resident KiB by kind of mapping: the main heap, malloc arenas (64 MiB
    reservations), thread stacks (8 MiB), other anonymous memory, files."""
    kinds = {"heap": 0, "arenas": 0, "stacks": 0, "anon": 0, "files": 0}
    kind = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                lo, hi = (int(x, 16) for x in parts[0].split("-"))
                size = (hi - lo) // 1024
                name = parts[5] if len(parts) > 5 else ""
                if name == "[heap]":
                    kind = "heap"
                elif name.startswith("/") or name.startswith("[v"):
                    kind = "files"
                elif name == "[stack]" or size in (8192, 8188):
                    kind = "stacks"
                elif size <= 65536 and (lo % (64 << 20)) == 0:
                    kind = "arenas"
                else:
                    kind = "anon"
            elif parts and parts[0] == "Rss:" and kind:
                kinds[kind] += int(parts[1])
    return kinds


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return int(parts[11]) + int(parts[12])


def status_request(home, timeout=5.0):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(os.path.join(home, ".quorvane", "status.sock"))
        s.sendall(b'{"cmd":"status"}\n')
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return json.loads(data) if data else None
    except OSError:
        return None
    finally:
        s.close()


def post(base, path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")


async def make_offer_sdp():
    pc = RTCPeerConnection()
    pc.createDataChannel("control")
    await pc.setLocalDescription(await pc.createOffer())
    sdp = pc.localDescription.sdp
    await pc.close()
    return sdp


def frame(kind, sid, payload=b""):
    return bytes([kind, sid >> 8, sid & 0xFF, 0]) + payload


async def legit_client(ws_base, result):
    """Connects, creates a shell, types into it and waits for its frames."""
    t0 = time.monotonic()
    pc = RTCPeerConnection()
    control = pc.createDataChannel("control")
    terminal = pc.createDataChannel("terminal")
    opened = asyncio.Event()
    created = asyncio.get_running_loop().create_future()
    frames = asyncio.Event()
    sid_box = {}

    @control.on("open")
    def _open():
        opened.set()

    @control.on("message")
    def _control(msg):
        if isinstance(msg, bytes) and len(msg) >= 4 and msg[0] == 0x12 and not created.done():
            created.set_result((msg[1] << 8) | msg[2])

    @terminal.on("message")
    def _terminal(msg):
        if isinstance(msg, bytes) and len(msg) >= 4 and msg[0] == 0x05:
            if ((msg[1] << 8) | msg[2]) == sid_box.get("sid"):
                frames.set()

    async def pinger():
        while True:
            await asyncio.sleep(1)
            if control.readyState == "open":
                control.send(b"\xfe")

    await pc.setLocalDescription(await pc.createOffer())
    async with aiohttp.ClientSession() as http:
        async with http.ws_connect(ws_base + "/ws/client?id=legit") as ws:
            await ws.send_str(json.dumps({"type": "offer", "to": "host:" + HOST,
                                          "payload": {"sdp": pc.localDescription.sdp, "type": "offer"}}))

            async def reader():
                async for m in ws:
                    env = json.loads(m.data)
                    if env.get("type") == "answer":
                        p = env["payload"]
                        await pc.setRemoteDescription(RTCSessionDescription(sdp=p["sdp"], type="answer"))
                    elif env.get("type") == "ice-candidate":
                        p = env["payload"]
                        text = p["candidate"]
                        if text.startswith("candidate:"):
                            text = text[len("candidate:"):]
                        c = candidate_from_sdp(text)
                        c.sdpMid = p.get("sdpMid")
                        c.sdpMLineIndex = 0
                        await pc.addIceCandidate(c)
                    elif env.get("type") == "error":
                        result["refused"] = env.get("payload")

            rtask = asyncio.create_task(reader())
            ptask = asyncio.create_task(pinger())
            try:
                await asyncio.wait_for(opened.wait(), 60)
                result["connect_s"] = time.monotonic() - t0
                control.send(frame(0x11, 0, b'{"type":"shell","name":"load"}'))
                sid = await asyncio.wait_for(created, 30)
                sid_box["sid"] = sid
                control.send(frame(0x15, sid))
                terminal.send(frame(0x02, sid, b"echo load-ok\r"))
                await asyncio.wait_for(frames.wait(), 30)
                result["shell_s"] = time.monotonic() - t0
            except asyncio.TimeoutError:
                result["timeout"] = True
            finally:
                ptask.cancel()
                rtask.cancel()
                await pc.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin")
    ap.add_argument("--offers", type=int, default=2000)
    ap.add_argument("--drain", type=int, default=40, help="seconds to wait after the flood")
    ap.add_argument("--idle-conns", type=int, default=0)
    ap.add_argument("--rounds", type=int, default=1, help="floods one after another")
    ap.add_argument("--no-legit", action="store_true", help="the flood alone (for the figures after it drains)")
    ap.add_argument("--warm", action="store_true",
                    help="with --no-legit: one real client still connects and opens a shell before the flood, "
                         "so the figures before the flood are those of a daemon that has served a client")
    ap.add_argument("--malloc-info", action="store_true",
                    help="after each round: trim by hand through gdb and print the allocator's figures")
    ap.add_argument("--probe-at", default="",
                    help="seconds after the flood began (e.g. 25,55) to print the allocator's figures, untrimmed")
    ap.add_argument("--kill-at", type=float, default=0,
                    help="kill -9 the daemon this many seconds after the first flood began (a profile of what is live); below 0: before it")
    ap.add_argument("--settle", type=float, default=1, help="seconds between the warm-up client and the flood")
    ap.add_argument("--wrap", default="", help="runs the daemon under this command (e.g. 'heaptrack -o /tmp/qv')")
    ap.add_argument("--smaps", action="store_true", help="resident memory by kind of mapping before and after")
    args = ap.parse_args()
    bindir = os.path.abspath(args.bin)

    root = tempfile.mkdtemp(prefix="qv-load-")
    home = os.path.join(root, "home")
    os.makedirs(home)
    procs = []
    try:
        portal = subprocess.Popen([bindir + "/quorvane-devportal", "-listen", "127.0.0.1:0", "-token", "tok"],
                                  stdout=subprocess.PIPE, text=True, start_new_session=True)
        procs.append(portal)
        ws_base = None
        for line in portal.stdout:
            m = re.match(r"listening (ws://127\.0\.0\.1:\d+)", line)
            if m:
                ws_base = m.group(1)
            if line.strip() == "ready":
                break
        http_base = "http" + ws_base[2:]
        threading.Thread(target=lambda: [None for _ in portal.stdout], daemon=True).start()

        log_path = os.path.join(root, "daemon.log")
        env = dict(os.environ, HOME=home, QUORVANE_PORTAL=ws_base + "/ws/host", QUORVANE_DEBUG="1")
        daemon = subprocess.Popen(args.wrap.split() + [bindir + "/quorvane-host", "run", "-token", "tok", "-name", HOST],
                                  env=env, stderr=open(log_path, "w"), start_new_session=True)
        procs.append(daemon)
        deadline = time.time() + 60
        debug_port = None
        while time.time() < deadline:
            text = open(log_path).read()
            m = re.search(r"debug: test page at http://127\.0\.0\.1:(\d+)", text)
            if m:
                debug_port = int(m.group(1))
            if "connected to portal" in text and debug_port:
                break
            time.sleep(0.1)
        time.sleep(1)
        pid = daemon.pid if not args.wrap else daemon_pid(daemon.pid)
        idle = proc_figures(pid)
        log_before = os.path.getsize(log_path)
        print(f"idle: fds={idle[0]} threads={idle[1]} rss={idle[2]} KiB")

        held = []
        if args.idle_conns:
            for _ in range(args.idle_conns):
                try:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(os.path.join(home, ".quorvane", "status.sock"))
                    held.append(s)
                    d = socket.create_connection(("127.0.0.1", debug_port))
                    d.sendall(b"GET / HTTP/1.1\r\n")
                    held.append(d)
                except OSError as e:
                    print("holding connections:", e)
                    break
            time.sleep(5)  # let the daemon take what is queued in its listen backlogs
            t0, c0 = time.monotonic(), cpu_ticks(pid)
            time.sleep(5)
            cpu = (cpu_ticks(pid) - c0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0) * 100
            st = status_request(home)
            try:
                page = urllib.request.urlopen(f"http://127.0.0.1:{debug_port}/", timeout=10).status
            except OSError as e:
                page = str(e)
            print(f"held {len(held)} idle connections: cpu={cpu:.1f}% status_ok={bool(st and st.get('ok'))} "
                  f"page={page} fds={proc_figures(pid)[0]} threads={proc_figures(pid)[1]}")

        # The legitimate device connects once before the flood (a device of
        # the user's the host has seen), and again during it.
        if not args.no_legit or args.warm:
            warm = {}
            asyncio.run(legit_client(ws_base, warm))
            print(f"legit client before the flood: {warm}")
            time.sleep(args.settle)

        sdp = asyncio.run(make_offer_sdp())
        for rnd in range(args.rounds):
            before = proc_figures(pid)
            print(f"round {rnd + 1}: before the flood fds={before[0]} threads={before[1]} rss={before[2]} KiB")
            if args.smaps:
                print(f"  by kind before: {rss_by_kind(pid)}")
            if args.malloc_info:
                malloc_report(pid, log_path)
            peak = {"fds": 0, "threads": 0, "rss": 0, "clients_max": 0, "status_fail": 0, "status_n": 0}
            timeline = []  # (seconds since the flood began, threads, rss) every 5 s
            stop = threading.Event()

            def sampler():
                while not stop.is_set():
                    f, t, r = proc_figures(pid)
                    peak["fds"] = max(peak["fds"], f)
                    peak["threads"] = max(peak["threads"], t)
                    peak["rss"] = max(peak["rss"], r)
                    since = time.monotonic() - t_flood
                    if not timeline or since - timeline[-1][0] >= 5:
                        timeline.append((since, t, r))
                    st = status_request(home, timeout=3)
                    peak["status_n"] += 1
                    if not st or not st.get("ok"):
                        peak["status_fail"] += 1
                    else:
                        peak["clients_max"] = max(peak["clients_max"], st["status"].get("clients", 0))
                    time.sleep(0.1)

            t_flood = time.monotonic()
            sam = threading.Thread(target=sampler)
            sam.start()

            def send_offer(i):
                try:
                    post(http_base, "/test/send", {"from": f"client:flood-{rnd}-{i}", "envelope": {
                        "type": "offer", "to": "host:" + HOST, "payload": {"sdp": sdp, "type": "offer"}}})
                except Exception as e:  # noqa: BLE001 - a refused post is part of the figures
                    return str(e)
                return None

            if args.kill_at < 0:
                os.kill(pid, signal.SIGKILL)
                print("daemon killed before the flood")
                stop.set()
                sam.join()
                return
            log_before = os.path.getsize(log_path)
            legit = {}
            lt = threading.Thread(target=lambda: asyncio.run(legit_client(ws_base, legit)))
            t_flood = time.monotonic()
            with ThreadPoolExecutor(16) as pool:
                futures = [pool.submit(send_offer, i) for i in range(args.offers)]
                time.sleep(0.2)
                if not args.no_legit and rnd == 0:
                    lt.start()
                errors = [f.result() for f in futures]
            flood_s = time.monotonic() - t_flood
            if not args.no_legit and rnd == 0:
                lt.join()
            print(f"flood: {args.offers} offers in {flood_s:.1f} s, post errors={sum(1 for e in errors if e)}")
            print(f"legit client: {legit}")

            # Session creation by another path while pending offers may still be held.
            made = None
            if debug_port and not args.no_legit and rnd == 0:
                made = post(f"http://127.0.0.1:{debug_port}", "/api/sessions/create", {})
            print(f"debug create after flood: {made}")
            if args.probe_at:
                for at in sorted(float(x) for x in args.probe_at.split(",")):
                    time.sleep(max(0.0, at - (time.monotonic() - t_flood)))
                    print(f"  {time.monotonic() - t_flood:.0f} s after the flood began:")
                    malloc_report(pid, log_path, trim=False)
            if args.kill_at:
                time.sleep(max(0.0, args.kill_at - (time.monotonic() - t_flood)))
                os.kill(pid, signal.SIGKILL)
                print(f"daemon killed {time.monotonic() - t_flood:.0f} s after the flood began")
                stop.set()
                sam.join()
                return
            time.sleep(max(0.0, args.drain - (time.monotonic() - t_flood - flood_s)))
            stop.set()
            sam.join()
            for s in held:
                s.close()
            held = []
            time.sleep(1)
            after = proc_figures(pid)
            log_grown = os.path.getsize(log_path) - log_before
            print(f"peak: fds={peak['fds']} threads={peak['threads']} rss={peak['rss']} KiB; "
                  f"status max clients={peak['clients_max']} failed status requests={peak['status_fail']}/{peak['status_n']}")
            print(f"after drain: fds={after[0]} threads={after[1]} rss={after[2]} KiB "
                  f"(before fds={before[0]} threads={before[1]} rss={before[2]} KiB; "
                  f"idle at start fds={idle[0]} threads={idle[1]} rss={idle[2]} KiB)")
            if args.smaps:
                print(f"  by kind after: {rss_by_kind(pid)}")
                print("  threads and rss every 5 s: " + " ".join(f"{s:.0f}s:{t}/{r}" for s, t, r in timeline))
            if args.malloc_info:
                malloc_report(pid, log_path)
            print(f"log grew {log_grown} bytes ({log_grown / max(args.offers, 1):.0f} bytes per offer)")
            refused = sum(int(x) for x in re.findall(r"refused (\d+) offers", open(log_path).read()))
            print(f"summarised refusals: {refused}")
    finally:
        for p in reversed(procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(timeout=30)
            except Exception:  # noqa: BLE001
                pass
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
