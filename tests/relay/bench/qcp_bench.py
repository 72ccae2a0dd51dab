#!/usr/bin/python3
"""Speed of qcp between two real daemons on this machine (run by hand, not a
test): a 256 MiB file pushed to beta and pulled back, plain and sealed (each
daemon given a key pair and the other's public key), MB/s of file bytes; the
bare host-link rate of the same run (build/bin/rtc_bench, relay-shaped
messages under the relay's window) for comparison; a folder of 10,000 files
of 1 KiB pushed (files/s); and the growth of each daemon's and qcp's
resident memory during a push and a pull of a big folder (QCP_BENCH_DIR_MB,
1024 by default: 64 files of 16 MiB of random bytes; 0 leaves the folders
out). The bare link is measured before and after the file copies, and each
copy is given as a share of the mean of the two, since on a busy machine the
link's rate moves from minute to minute.

    tests/relay/bench/qcp_bench.py [build folder]
    QCP_BENCH_MB=128 QCP_BENCH_DIR_MB=0 tests/relay/bench/qcp_bench.py
"""
import base64, os, shutil, signal, subprocess, sys, tempfile, time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

RAW = serialization.Encoding.Raw

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bench_wait import wait_for  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
host = os.path.join(build, "bin", "quorvane-host")
SIZE = int(os.environ.get("QCP_BENCH_MB", "256")) << 20
DIR_MB = int(os.environ.get("QCP_BENCH_DIR_MB", "1024"))


def rss_kib(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def watched(args, env, pids):
    """Runs qcp while sampling the resident memory of the daemons and of qcp;
    returns (seconds, {name: growth in MiB})."""
    start = {n: rss_kib(p) for n, p in pids.items()}
    peak = dict(start)
    t0 = time.time()
    q = subprocess.Popen(args, env=env, stderr=subprocess.DEVNULL)
    peak["qcp"] = start["qcp"] = 0
    while q.poll() is None:
        for n, p in list(pids.items()) + [("qcp", q.pid)]:
            peak[n] = max(peak[n], rss_kib(p))
            if n == "qcp" and start["qcp"] == 0:
                start["qcp"] = peak["qcp"]
        time.sleep(0.05)
    dt = time.time() - t0
    if q.returncode != 0:
        sys.exit("bench: qcp failed")
    return dt, {n: (peak[n] - start[n]) / 1024.0 for n in peak}




def run(sealed, folders=False):
    root = tempfile.mkdtemp(prefix="qvc", dir="/tmp")
    procs = []
    try:
        portal_out = os.path.join(root, "portal.out")
        procs.append(subprocess.Popen([os.path.join(build, "bin", "quorvane-devportal"), "-listen", "127.0.0.1:0"],
                                      stdout=open(portal_out, "w"), stderr=subprocess.STDOUT,
                                      start_new_session=True))
        wait_for(portal_out, "ready")
        url = [l.split()[1] for l in open(portal_out) if l.startswith("listening ")][0]
        homes, keys = {}, {}
        for name in ("alpha", "beta"):
            homes[name] = os.path.join(root, name[0])
            os.makedirs(os.path.join(homes[name], ".quorvane"))
            keys[name] = X25519PrivateKey.generate()
        if sealed:
            for name, other in (("alpha", "beta"), ("beta", "alpha")):
                q = os.path.join(homes[name], ".quorvane")
                with open(os.path.join(q, "e2e_key"), "wb") as f:
                    f.write(keys[name].private_bytes(RAW, serialization.PrivateFormat.Raw, serialization.NoEncryption()))
                os.chmod(os.path.join(q, "e2e_key"), 0o600)
                pub = base64.urlsafe_b64encode(keys[other].public_key().public_bytes(RAW, serialization.PublicFormat.Raw)).rstrip(b"=").decode()
                with open(os.path.join(q, "relay_peer_keys"), "w") as f:
                    f.write("%s %s\n" % (other, pub))
        for name in ("alpha", "beta"):
            env = {"HOME": homes[name], "PATH": "/usr/bin:/bin", "QUORVANE_PORTAL": url + "/ws/host",
                   "SHELL": "/bin/sh"}
            procs.append(subprocess.Popen([host, "run", "-token", "t", "-name", name], env=env,
                                          stdout=open(os.path.join(root, name + ".log"), "w"),
                                          stderr=subprocess.STDOUT, start_new_session=True))
            pids = getattr(run, "pids", {})
            pids[name] = procs[-1].pid
            run.pids = pids
        if not wait_for(os.path.join(root, "alpha.log"), "p2p: data channel open to beta"):
            sys.exit("bench: the daemons did not link")
        time.sleep(1)
        env = {"HOME": homes["alpha"], "PATH": "/usr/bin:/bin"}
        if folders:
            return run_folders(root, env, dict(run.pids))
        src = os.path.join(root, "big")
        with open(src, "wb") as f:
            for _ in range(SIZE >> 20):
                f.write(os.urandom(1 << 20))
        mode = "sealed" if sealed else "plain"
        t0 = time.time()
        subprocess.run([host, "qcp", src, "beta:big"], env=env, check=True, stderr=subprocess.DEVNULL)
        dt = time.time() - t0
        print("%s push %d MiB: %.2f s = %.1f MB/s" % (mode, SIZE >> 20, dt, SIZE / dt / 1e6))
        rates.append(("%s push" % mode, SIZE / dt / 1e6))
        back = os.path.join(root, "back")
        t0 = time.time()
        subprocess.run([host, "qcp", "beta:big", back], env=env, check=True, stderr=subprocess.DEVNULL)
        dt = time.time() - t0
        same = subprocess.run(["cmp", src, back]).returncode == 0
        print("%s pull %d MiB: %.2f s = %.1f MB/s (%s)" % (mode, SIZE >> 20, dt, SIZE / dt / 1e6,
                                                           "same" if same else "DIFFERENT"))
        rates.append(("%s pull" % mode, SIZE / dt / 1e6))
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(10)
            except Exception:
                pass
        shutil.rmtree(root, ignore_errors=True)


def run_folders(root, env, pids):
    small = os.path.join(root, "small")
    os.makedirs(small)
    for i in range(10000):
        with open(os.path.join(small, "f%05d" % i), "wb") as f:
            f.write(os.urandom(1024))
    t0 = time.time()
    subprocess.run([host, "qcp", small, "beta:small"], env=env, check=True, stderr=subprocess.DEVNULL)
    dt = time.time() - t0
    print("folder of 10,000 files of 1 KiB pushed: %.2f s = %.0f files/s" % (dt, 10000 / dt))
    big = os.path.join(root, "bigdir")
    os.makedirs(big)
    for i in range(DIR_MB // 16):
        with open(os.path.join(big, "f%03d" % i), "wb") as f:
            for _ in range(16):
                f.write(os.urandom(1 << 20))
    dt, growth = watched([host, "qcp", big, "beta:bigdir"], env, pids)
    print("folder of %d MiB pushed: %.1f MB/s; memory growth: %s" % (
        DIR_MB, DIR_MB * 1048576 / dt / 1e6, ", ".join("%s %.1f MiB" % kv for kv in sorted(growth.items()))))
    back = os.path.join(root, "bigback")
    dt, growth = watched([host, "qcp", "beta:bigdir", back], env, pids)
    print("folder of %d MiB pulled: %.1f MB/s; memory growth: %s" % (
        DIR_MB, DIR_MB * 1048576 / dt / 1e6, ", ".join("%s %.1f MiB" % kv for kv in sorted(growth.items()))))
    if subprocess.run(["diff", "-rq", big, back]).returncode != 0:
        print("folder pulled back DIFFERS")


def bare_link():
    """The relay-shaped rate of the bare host link in MB/s."""
    out = subprocess.run([os.path.join(build, "bin", "rtc_bench"), str(SIZE >> 20)], capture_output=True, text=True)
    line = "".join(l for l in out.stdout.splitlines(True) if l.startswith("relay-shaped")).strip()
    print("bare link: " + line)
    return float(line.split(":")[-1].split()[0])


rates = []
print("load: %s" % open("/proc/loadavg").read().split()[:3])
before = bare_link()
run(False)
run(True)
after = bare_link()
mean = (before + after) / 2
print("load: %s" % open("/proc/loadavg").read().split()[:3])
print("of the bare link (mean %.1f MB/s): %s" % (mean, ", ".join("%s %.0f %%" % (n, 100 * r / mean) for n, r in rates)))
if DIR_MB > 0:
    run(False, folders=True)
    print("load: %s" % open("/proc/loadavg").read().split()[:3])
