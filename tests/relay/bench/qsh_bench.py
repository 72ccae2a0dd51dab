#!/usr/bin/python3
"""Speed figures of qsh between two real daemons on this machine (run by
hand, not a test): keystroke-to-echo time through an interactive qsh (p50,
p99) and the rate of `qsh beta head -c 256M /dev/zero | wc -c`.

    tests/relay/bench/qsh_bench.py [build folder]

It starts one stand-in portal and two daemons (alpha, beta) with their own
HOMEs under a temporary folder, waits for their link, measures, and stops
them."""
import os, pty, select, shutil, signal, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bench_wait import wait_for  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
host = os.path.join(build, "bin", "quorvane-host")
root = tempfile.mkdtemp(prefix="qvb", dir="/tmp")
procs = []


def start(argv, env, out):
    p = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    procs.append(p)
    return p




try:
    portal_out = os.path.join(root, "portal.out")
    start([os.path.join(build, "bin", "quorvane-devportal"), "-listen", "127.0.0.1:0"], dict(os.environ),
          open(portal_out, "w"))
    wait_for(portal_out, "ready")
    url = [l.split()[1] for l in open(portal_out) if l.startswith("listening ")][0]
    homes = {}
    for name in ("alpha", "beta"):
        home = os.path.join(root, name[0])
        os.makedirs(os.path.join(home, ".quorvane"))
        homes[name] = home
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "QUORVANE_PORTAL": url + "/ws/host", "SHELL": "/bin/sh"}
        start([host, "run", "-token", "t", "-name", name], env, open(os.path.join(root, name + ".log"), "w"))
    if not wait_for(os.path.join(root, "alpha.log"), "p2p: data channel open to beta"):
        sys.exit("bench: the daemons did not link")
    env = {"HOME": homes["alpha"], "PATH": "/usr/bin:/bin"}

    # Throughput.
    t0 = time.time()
    out = subprocess.run([host, "qsh", "beta", "head", "-c", "268435456", "/dev/zero"], env=env,
                         stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
    dt = time.time() - t0
    print("qsh beta head -c 256M /dev/zero | wc -c: %d bytes in %.2f s = %.1f MB/s" % (len(out), dt,
                                                                                      len(out) / dt / 1e6))

    # Keystroke to echo through an interactive qsh (the remote shell's
    # terminal echoes every key).
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(host, [host, "qsh", "beta"], dict(env, PS1="$ "))
    buf = b""
    end = time.time() + 20
    while b"$ " not in buf and time.time() < end:
        if select.select([fd], [], [], 0.5)[0]:
            buf += os.read(fd, 4096)
    samples = []
    for i in range(300):
        ch = b"abcdefghij"[i % 10:i % 10 + 1]
        t0 = time.perf_counter()
        os.write(fd, ch)
        got = b""
        while ch not in got:
            if not select.select([fd], [], [], 5)[0]:
                break
            got += os.read(fd, 4096)
        samples.append((time.perf_counter() - t0) * 1000)
        if i % 40 == 39:
            os.write(fd, b"\x15")  # clear the line now and then
            time.sleep(0.05)
            select.select([fd], [], [], 0.1) and os.read(fd, 4096)
    samples.sort()
    print("keystroke to echo over %d keys: p50 %.2f ms, p99 %.2f ms" % (len(samples), samples[len(samples) // 2],
                                                                       samples[int(len(samples) * 0.99) - 1]))
    os.write(fd, b"\x15exit\r")
    os.waitpid(pid, 0)
finally:
    for p in procs:
        try:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(10)
        except Exception:
            pass
    shutil.rmtree(root, ignore_errors=True)
