#!/usr/bin/python3
"""Speed of qcp between two real daemons on this machine (run by hand, not a
test): a 256 MiB file pushed to beta and pulled back, plain and sealed (each
daemon given a key pair and the other's public key), MB/s of file bytes.
For the bare host-link rate of the same machine run build/bin/rtc_bench.

    tests/relay/bench/qcp_bench.py [build folder]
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




def run(sealed):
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
        if not wait_for(os.path.join(root, "alpha.log"), "p2p: data channel open to beta"):
            sys.exit("bench: the daemons did not link")
        time.sleep(1)
        src = os.path.join(root, "big")
        with open(src, "wb") as f:
            for _ in range(SIZE >> 20):
                f.write(os.urandom(1 << 20))
        env = {"HOME": homes["alpha"], "PATH": "/usr/bin:/bin"}
        mode = "sealed" if sealed else "plain"
        t0 = time.time()
        subprocess.run([host, "qcp", src, "beta:big"], env=env, check=True, stderr=subprocess.DEVNULL)
        dt = time.time() - t0
        print("%s push 256 MiB: %.2f s = %.1f MB/s" % (mode, dt, SIZE / dt / 1e6))
        back = os.path.join(root, "back")
        t0 = time.time()
        subprocess.run([host, "qcp", "beta:big", back], env=env, check=True, stderr=subprocess.DEVNULL)
        dt = time.time() - t0
        same = subprocess.run(["cmp", src, back]).returncode == 0
        print("%s pull 256 MiB: %.2f s = %.1f MB/s (%s)" % (mode, dt, SIZE / dt / 1e6, "same" if same else "DIFFERENT"))
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(10)
            except Exception:
                pass
        shutil.rmtree(root, ignore_errors=True)


run(False)
run(True)
