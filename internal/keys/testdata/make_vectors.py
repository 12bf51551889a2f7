#!/usr/bin/env python3
"""Makes the known-answer values and key files that keys_test.cpp checks, with tools that share
no code with the package: Python's `cryptography` (HKDF, P-256, key formats), Argon2id from
`cryptography` (version 44 or later) or Debian's `argon2` command, and the `openssl` command for
keys of other kinds and curves.

Run from anywhere; it rewrites vectors.json and the *.pem files beside it:
    python3 internal/keys/testdata/make_vectors.py
"""

import base64
import hashlib
import json
import os
import subprocess
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = os.path.dirname(os.path.abspath(__file__))
ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def argon2id_cryptography(password, salt, t, m, p):
    try:
        from cryptography.hazmat.primitives.kdf.argon2 import Argon2id
    except ImportError:
        return None
    return Argon2id(salt=salt, length=32, iterations=t, lanes=p, memory_cost=m).derive(password)


def argon2id_command(password, salt, t, m, p):
    # The command takes the salt as an argument, so only salts without NUL bytes fit.
    if b"\0" in salt:
        return None
    try:
        out = subprocess.run(
            ["argon2", salt, "-id", "-v", "13", "-t", str(t), "-k", str(m), "-p", str(p),
             "-l", "32", "-r"],
            input=password, capture_output=True, check=True)
    except FileNotFoundError:
        return None
    return bytes.fromhex(out.stdout.decode().strip())


def argon2id(password, salt, t, m, p):
    a = argon2id_cryptography(password, salt, t, m, p)
    b = argon2id_command(password, salt, t, m, p)
    if a is None and b is None:
        sys.exit("need Argon2id: cryptography >= 44 or Debian's argon2 command")
    if a is not None and b is not None and a != b:
        sys.exit("the two Argon2id implementations disagree")
    return a if a is not None else b


def point(public_key):
    return public_key.public_bytes(serialization.Encoding.X962,
                                   serialization.PublicFormat.UncompressedPoint)


def fingerprint(point_bytes):
    return hashlib.sha256(point_bytes).hexdigest()[:32]


def derive(passphrase, salt, t, m, p):
    seed = argon2id(passphrase, salt, t, m, p)
    for i in range(64):
        candidate = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                         info=b"zarnu-export/v1/p256/%d" % i).derive(seed)
        d = int.from_bytes(candidate, "big")
        if 0 < d < ORDER:
            return seed, i, ec.derive_private_key(d, ec.SECP256R1())
    sys.exit("no candidate")


def pub_pem(key, kdf=None):
    der = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    b64 = base64.b64encode(der).decode()
    lines = ["-----BEGIN PUBLIC KEY-----"]
    if kdf:
        lines += ["Zarnu-KDF: argon2id",
                  "Zarnu-KDF-Params: t=%d,m=%d,p=%d" % (kdf["t"], kdf["m"], kdf["p"]),
                  "Zarnu-KDF-Salt: " + kdf["salt"], ""]
    lines += [b64[i:i + 64] for i in range(0, len(b64), 64)]
    lines += ["-----END PUBLIC KEY-----", ""]
    return "\n".join(lines)


def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True, check=True).stdout


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def main():
    cases = []
    for passphrase, salt, t, m, p in [
        (b"correct horse battery staple", b"zarnu-test-salt1", 3, 65536, 4),
        # Bytes exactly as typed: no trimming, no normalisation.
        ("p\u00e4ssw\u00f6rd \u2713 ".encode(), b"saltsalt", 1, 64, 1),
        (b"", b"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", 2, 1024, 2),
    ]:
        seed, index, key = derive(passphrase, salt, t, m, p)
        pt = point(key.public_key())
        kdf = {"t": t, "m": m, "p": p, "salt": base64.b64encode(salt).decode()}
        cases.append({
            "passphrase_hex": passphrase.hex(),
            "kdf": kdf,
            "seed_hex": seed.hex(),
            "candidate": index,
            "scalar_hex": key.private_numbers().private_value.to_bytes(32, "big").hex(),
            "point_hex": pt.hex(),
            "fingerprint": fingerprint(pt),
        })
    # A passphrase key's .pub written here, for ParsePublic.
    _, _, first = derive(b"correct horse battery staple", b"zarnu-test-salt1", 3, 65536, 4)
    write("passphrase.pub.pem", pub_pem(first, cases[0]["kdf"]))

    # Keys of the openssl command: a P-256 pair in both private formats, and foreign keys.
    write("p256_sec1.key.pem", openssl("ecparam", "-name", "prime256v1", "-genkey"))
    write("p256_pkcs8.key.pem", openssl("pkcs8", "-topk8", "-nocrypt", "-in",
                                        os.path.join(HERE, "p256_sec1.key.pem")))
    write("p256.pub.pem", openssl("pkey", "-pubout", "-in",
                                  os.path.join(HERE, "p256_sec1.key.pem")))
    for name, args in [("p384", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"]),
                       ("x25519", ["-algorithm", "X25519"]),
                       ("ed25519", ["-algorithm", "ED25519"]),
                       ("rsa", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"])]:
        write(name + ".key.pem", openssl("genpkey", *args))
        write(name + ".pub.pem", openssl("pkey", "-pubout", "-in",
                                         os.path.join(HERE, name + ".key.pem")))
    write("p384_sec1.key.pem", openssl("ec", "-in", os.path.join(HERE, "p384.key.pem")))

    with open(os.path.join(HERE, "p256.pub.pem"), "rb") as f:
        p256 = serialization.load_pem_public_key(f.read())
    with open(os.path.join(HERE, "p256_sec1.key.pem"), "rb") as f:
        sec1 = serialization.load_pem_private_key(f.read(), None)
    vectors = {
        "derive": cases,
        "openssl_p256": {
            "fingerprint": fingerprint(point(p256)),
            "scalar_hex": sec1.private_numbers().private_value.to_bytes(32, "big").hex(),
        },
    }
    write("vectors.json", json.dumps(vectors, indent=2) + "\n")


if __name__ == "__main__":
    main()
