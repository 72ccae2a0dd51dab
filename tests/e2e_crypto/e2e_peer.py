#!/usr/bin/python3
"""A client-side peer for the host's end-to-end sealing, written only against
the wire format (X25519, HKDF-SHA256, AES-256-GCM, URL-safe base64 without
padding). Run with Debian's /usr/bin/python3 (python3-cryptography).

  keygen                                   -> {"private": ..., "public": ...}
  seal-offer --host-key K --sdp S [--client-key C] [--bare] --state FILE
                                           -> offer payload JSON on stdout;
                                              FILE keeps the key for the answer
  open-answer --state FILE < answer.json   -> the answer's description
  seal-registration --host-key K --client-key C
                                           -> registration JSON on stdout
  relay-seal --key K --sid N --counter C [--side 0|1] --data TEXT
                                           -> {"nonce": ..., "ct": ...}
  relay-open --key K --nonce N --ct C      -> the plaintext
"""
import argparse
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

INFO = b"quorvane-e2e-key-v1"
assert len(INFO) == 19


def b64u(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64u(text: str) -> bytes:
    if "=" in text or "+" in text or "/" in text:
        raise ValueError("not URL-safe base64 without padding")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def raw_pub(key) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def derive(secret: bytes, salt: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=INFO).derive(secret)


def agree(host_key_text: str):
    host_pub = unb64u(host_key_text)
    eph = X25519PrivateKey.generate()
    secret = eph.exchange(X25519PublicKey.from_public_bytes(host_pub))
    eph_pub = raw_pub(eph)
    return eph_pub, derive(secret, eph_pub + host_pub)


def cmd_keygen(a):
    k = X25519PrivateKey.generate()
    priv = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                           serialization.NoEncryption())
    print(json.dumps({"private": b64u(priv), "public": b64u(raw_pub(k))}))


def cmd_seal_offer(a):
    eph_pub, key = agree(a.host_key)
    if a.bare:
        plaintext = a.sdp.encode()
    else:
        plaintext = json.dumps({"sdp": a.sdp, "clientKey": a.client_key or ""}).encode()
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, plaintext, None)
    with open(a.state, "w") as f:
        json.dump({"key": b64u(key)}, f)
    print(json.dumps({"type": "offer", "encryptedSdp": b64u(sealed), "nonce": b64u(nonce),
                      "ephemeralPubKey": b64u(eph_pub), "e2e": True}))


def cmd_open_answer(a):
    with open(a.state) as f:
        key = unb64u(json.load(f)["key"])
    raw = sys.stdin.read()
    ans = json.loads(raw)
    if list(ans.keys()) != ["type", "encryptedSdp", "nonce", "e2e"]:
        sys.exit("answer keys are %r" % list(ans.keys()))
    if ans["e2e"] is not True:
        sys.exit("answer is not marked e2e")
    nonce = unb64u(ans["nonce"])
    if len(nonce) != 12:
        sys.exit("answer nonce is %d bytes" % len(nonce))
    plain = AESGCM(key).decrypt(nonce, unb64u(ans["encryptedSdp"]), None)
    sys.stdout.write(plain.decode())


def cmd_seal_registration(a):
    eph_pub, key = agree(a.host_key)
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, a.client_key.encode(), None)
    print(json.dumps({"encryptedKey": b64u(sealed), "nonce": b64u(nonce), "ephemeralPubKey": b64u(eph_pub)}))


def cmd_relay_seal(a):
    nonce = a.sid.to_bytes(2, "big") + a.counter.to_bytes(8, "big") + bytes([a.side, 0])
    ct = AESGCM(unb64u(a.key)).encrypt(nonce, a.data.encode(), None)
    print(json.dumps({"nonce": b64u(nonce), "ct": b64u(ct)}))


def cmd_relay_open(a):
    sys.stdout.write(AESGCM(unb64u(a.key)).decrypt(unb64u(a.nonce), unb64u(a.ct), None).decode())


VALUE_OPTIONS = {"--host-key", "--sdp", "--client-key", "--state", "--key", "--sid", "--counter", "--side",
                 "--data", "--nonce", "--ct"}


def glue_values(argv):
    """URL-safe base64 may begin with "-", which argparse would take for an
    option: glue every option's value to it ("--key=-abc")."""
    out, i = [], 0
    while i < len(argv):
        if argv[i] in VALUE_OPTIONS and i + 1 < len(argv):
            out.append(argv[i] + "=" + argv[i + 1])
            i += 2
        else:
            out.append(argv[i])
            i += 1
    return out


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("keygen").set_defaults(fn=cmd_keygen)
    s = sub.add_parser("seal-offer")
    s.add_argument("--host-key", required=True)
    s.add_argument("--sdp", required=True)
    s.add_argument("--client-key", default="")
    s.add_argument("--bare", action="store_true")
    s.add_argument("--state", required=True)
    s.set_defaults(fn=cmd_seal_offer)
    s = sub.add_parser("open-answer")
    s.add_argument("--state", required=True)
    s.set_defaults(fn=cmd_open_answer)
    s = sub.add_parser("seal-registration")
    s.add_argument("--host-key", required=True)
    s.add_argument("--client-key", required=True)
    s.set_defaults(fn=cmd_seal_registration)
    s = sub.add_parser("relay-seal")
    s.add_argument("--key", required=True)
    s.add_argument("--sid", type=int, required=True)
    s.add_argument("--counter", type=int, required=True)
    s.add_argument("--side", type=int, default=0)
    s.add_argument("--data", required=True)
    s.set_defaults(fn=cmd_relay_seal)
    s = sub.add_parser("relay-open")
    s.add_argument("--key", required=True)
    s.add_argument("--nonce", required=True)
    s.add_argument("--ct", required=True)
    s.set_defaults(fn=cmd_relay_open)
    a = p.parse_args(glue_values(sys.argv[1:]))
    a.fn(a)


if __name__ == "__main__":
    main()
