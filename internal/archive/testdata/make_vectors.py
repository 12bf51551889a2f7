#!/usr/bin/env python3
"""Makes the known-answer values that archive_test.cpp and json_test.cpp check, with the
independent implementation in export_format.py:

- header_vectors.json: header texts with their canonical forms and the two header hashes;
- python_export.tar: an archive written here for two recipients (the key pair in
  recipient.key.pem and the passphrase "python passphrase"), with python_export.json holding
  the size and SHA-256 of each file it must decrypt to.

Everything is reproducible: fixed keys, data key and contents. Run from anywhere:
    python3 internal/archive/testdata/make_vectors.py
"""

import base64
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402

import export_format as fmt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def fixed_key(label):
    d = int.from_bytes(hashlib.sha256(label.encode()).digest(), "big") % (fmt.ORDER - 1) + 1
    return ec.derive_private_key(d, ec.SECP256R1())


def stream(label, n):
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(b"%s %d" % (label.encode(), i)).digest()
        i += 1
    return out[:n]


HEADERS = [
    # A header as the writer makes it.
    ("typical",
     '{"createdAt":"2026-03-15T14:25:01Z","appVersion":"1.4.2","migration":"0042_mail",'
     '"source":"sqld","maintenanceSince":null,"files":["app.sqlite.gz.enc","boot.env.gz.enc"],'
     '"recipients":[{"fingerprint":"00112233445566778899aabbccddeeff","ephemeral":"BA==",'
     '"wrappedKey":"AA==","kdf":null},{"fingerprint":"ffeeddccbbaa99887766554433221100",'
     '"ephemeral":"BA==","wrappedKey":"AQ==","kdf":{"name":"argon2id","t":3,"m":65536,"p":4,'
     '"salt":"c2FsdHNhbHRzYWx0c2FsdA=="}}]}'),
    # The same values laid out differently: indented, members reordered, "<" escaped.
    ("relaid",
     '{\n  "recipients": [\n    {"kdf": null, "wrappedKey": "AA==", "ephemeral": "BA==",\n'
     '     "fingerprint": "00112233445566778899aabbccddeeff"},\n'
     '    {"fingerprint": "ffeeddccbbaa99887766554433221100", "ephemeral": "BA==",\n'
     '     "wrappedKey": "AQ==", "kdf": {"salt": "c2FsdHNhbHRzYWx0c2FsdA==", "p": 4,\n'
     '     "m": 65536, "t": 3, "name": "argon2id"}}\n  ],\n'
     '  "files": ["app.sqlite.gz.enc", "boot.env.gz.enc"],\n  "maintenanceSince": null,\n'
     '  "source": "sqld", "migration": "0042_mail", "appVersion": "1.4.2",\n'
     '  "createdAt": "2026-03-15T14:25:01Z"\n}\n'),
    # 3 written as 3.0 is another value.
    ("three point oh",
     '{"createdAt":"2026-03-15T14:25:01Z","appVersion":"1.4.2","migration":"0042_mail",'
     '"source":"sqld","maintenanceSince":null,"files":["app.sqlite.gz.enc","boot.env.gz.enc"],'
     '"recipients":[{"fingerprint":"00112233445566778899aabbccddeeff","ephemeral":"BA==",'
     '"wrappedKey":"AA==","kdf":null},{"fingerprint":"ffeeddccbbaa99887766554433221100",'
     '"ephemeral":"BA==","wrappedKey":"AQ==","kdf":{"name":"argon2id","t":3.0,"m":65536,"p":4,'
     '"salt":"c2FsdHNhbHRzYWx0c2FsdA=="}}]}'),
    # Strings and numbers the canonical form writes in one way only.
    ("escapes",
     '{"s":"quote \\" backslash \\\\ slash \\/ \\b\\f\\n\\r\\t \\u0001\\u001f \\u007f '
     '<>& \\u003c \\u2028\\u2029 \\u00e9 \\ud83d\\ude00 \u00e9","n":[-0,1E+2,1.50,0.5e-3,'
     '12345678901234567890123],"t":true,"f":false,"z":null,"e":{},"a":[]}'),
    # Byte order of names, duplicates (the last wins), and "recipients" dropped at the top only.
    ("order",
     '{"b":1,"B":2,"a":{"recipients":[1],"\u00e9":1,"z":2,"\U0001F600":3,"Z":4},'
     '"dup":1,"dup":2,"recipients":[{"x":1}],"\u2028":5}'),
]


def main():
    vectors = []
    for name, raw in HEADERS:
        value = fmt.parse_literal(raw)
        full, norcpt = fmt.header_hashes(raw)
        vectors.append({"name": name, "raw": raw, "canonical": fmt.canonical(value),
                        "canonical_norcpt": fmt.canonical(value, "recipients"),
                        "full": full.hex(), "norcpt": norcpt.hex()})
    assert vectors[0]["full"] == vectors[1]["full"]
    assert vectors[0]["full"] != vectors[2]["full"]
    with open(os.path.join(HERE, "header_vectors.json"), "w") as f:
        json.dump(vectors, f, indent=2, ensure_ascii=False)
        f.write("\n")

    recipient = fixed_key("zarnu test recipient")
    with open(os.path.join(HERE, "recipient.key.pem"), "wb") as f:
        f.write(recipient.private_bytes(serialization.Encoding.PEM,
                                        serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))
    kdf = {"name": "argon2id", "t": 1, "m": 64, "p": 1,
           "salt": base64.b64encode(b"python-salt-0001").decode()}
    passphrase_key = fmt.derive(b"python passphrase", kdf)
    sources = [("app.sqlite.gz.enc", stream("app", 100000)),
               ("boot.env.gz.enc", b"BETTER_AUTH_SECRET=s3cret\nZARNU_DOMAIN=mail.example.org\n")]
    path = os.path.join(HERE, "python_export.tar")
    if os.path.exists(path):
        os.remove(path)
    fmt.write_archive(path, "2026-03-15T14:25:01Z", "1.4.2", "0042_mail", "turso",
                      "2026-03-15T14:20:00Z",
                      [(recipient.public_key(), None), (passphrase_key.public_key(), kdf)],
                      sources, data_key=hashlib.sha256(b"data key").digest(),
                      ephemerals=[fixed_key("ephemeral 0"), fixed_key("ephemeral 1")])
    back = fmt.read_archive(path, recipient)
    assert back == dict(sources)
    with open(os.path.join(HERE, "python_export.json"), "w") as f:
        json.dump({"fingerprints": [fmt.fingerprint(recipient.public_key()),
                                    fmt.fingerprint(passphrase_key.public_key())],
                   "files": {n: {"sha256": hashlib.sha256(d).hexdigest(), "size": len(d)}
                             for n, d in sources}}, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
