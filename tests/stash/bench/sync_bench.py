#!/usr/bin/python3
"""Speed figures of the stash synchronisation between two real daemons (run
by hand, not a test):

  1. a 64 MiB blob stored on alpha replicating to beta: MB/s from the end of
     `stash put` to beta's "received blob" line, beta's memory growth while it
     arrives (VmRSS sampled every 10 ms), and whether any send was refused;
  2. 1,000 entries stored on alpha while beta is stopped: the time from
     beta's start, and from its link's channel opening, until beta holds all
     1,000 live entries with their blobs.

    tests/stash/bench/sync_bench.py [build folder]

It starts one stand-in portal and two daemons (alpha, beta) with their own
HOMEs under a temporary folder and stops them at the end."""
import hashlib, json, os, shutil, signal, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bench_wait import wait_for  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
host = os.path.join(build, "bin", "quorvane-host")
root = tempfile.mkdtemp(prefix="qvs", dir="/tmp")
procs = {}
url = None
homes = {}




def start_daemon(name):
    home = homes[name]
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "QUORVANE_PORTAL": url + "/ws/host", "SHELL": "/bin/sh"}
    log = os.path.join(root, name + ".log")
    procs[name] = subprocess.Popen([host, "run", "-token", "t", "-name", name], env=env, stdout=open(log, "w"),
                                   stderr=subprocess.STDOUT, start_new_session=True)
    return log


def stop(name):
    p = procs.pop(name)
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()


def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def stash(name, *args):
    env = {"HOME": homes[name], "PATH": "/usr/bin:/bin"}
    return subprocess.run([host, "stash"] + list(args), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=True, cwd=root).stdout.decode()


def live_with_blobs(name):
    d = os.path.join(homes[name], ".quorvane", "stash")
    try:
        entries = json.load(open(os.path.join(d, "manifest.json")))["entries"]
    except (FileNotFoundError, ValueError, KeyError):
        return 0
    return sum(1 for h, m in entries.items()
               if not m.get("deleted") and os.path.exists(os.path.join(d, "blobs", h)))


try:
    portal_out = os.path.join(root, "portal.out")
    procs["portal"] = subprocess.Popen([os.path.join(build, "bin", "quorvane-devportal"), "-listen", "127.0.0.1:0"],
                                       stdout=open(portal_out, "w"), stderr=subprocess.STDOUT,
                                       start_new_session=True)
    wait_for(portal_out, "ready")
    url = [l.split()[1] for l in open(portal_out) if l.startswith("listening ")][0]
    for name in ("alpha", "beta"):
        homes[name] = os.path.join(root, name[0])
        os.makedirs(os.path.join(homes[name], ".quorvane"))
    alpha_log = start_daemon("alpha")
    beta_log = start_daemon("beta")
    if not wait_for(beta_log, "p2p: data channel open to alpha"):
        sys.exit("bench: the daemons did not link")
    time.sleep(1)

    # 1. One 64 MiB blob.
    big = os.path.join(root, "big")
    with open(big, "wb") as f:
        f.write(os.urandom(64 << 20))
    digest = hashlib.sha256(open(big, "rb").read()).hexdigest()
    pid = procs["beta"].pid
    base = rss_kib(pid)
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            time.sleep(0.01)

    t = threading.Thread(target=sample)
    t.start()
    stash("alpha", "put", big)
    t0 = time.time()
    ok = wait_for(beta_log, "stash: received blob " + digest[:12], 300)
    dt = time.time() - t0
    done.set()
    t.join()
    got = os.path.join(homes["beta"], ".quorvane", "stash", "blobs", digest)
    intact = ok and hashlib.sha256(open(got, "rb").read()).hexdigest() == digest
    refused = sum(1 for l in open(alpha_log, errors="replace") if "stash: send blob" in l)
    print("64 MiB blob: %s in %.2f s = %.1f MB/s; beta RSS %d KiB -> peak %d KiB (growth %.1f MiB); "
          "refused sends %d" % ("intact" if intact else "NOT RECEIVED", dt, (64 << 20) / dt / 1e6, base, peak[0],
                                (peak[0] - base) / 1024.0, refused))

    # 2. 1,000 entries while beta is away.
    stop("beta")
    files = os.path.join(root, "many")
    os.makedirs(files)
    for i in range(1000):
        p = os.path.join(files, "f%04d" % i)
        open(p, "w").write("entry %d\n" % i)
        stash("alpha", "put", p)
    os.remove(beta_log)
    t0 = time.time()
    beta_log = start_daemon("beta")
    wait_for(beta_log, "p2p: data channel open to alpha", 60)
    t_open = time.time()
    end = time.time() + 120
    while live_with_blobs("beta") < 1001 and time.time() < end:
        time.sleep(0.05)
    t1 = time.time()
    print("1,000 entries after beta came back: %d live on beta; %.2f s from start, %.2f s from the link's channel "
          "opening" % (live_with_blobs("beta") - 1, t1 - t0, t1 - t_open))
finally:
    for name in list(procs):
        try:
            os.killpg(procs[name].pid, signal.SIGKILL)
            procs[name].wait()
        except ProcessLookupError:
            pass
    shutil.rmtree(root, ignore_errors=True)
