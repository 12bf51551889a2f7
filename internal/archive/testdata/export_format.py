"""An independent implementation of the export archive format, for known-answer values and for
reading and writing archives in tests. It shares no code with the C++ package: Python's json,
hashlib, zlib and tarfile, and the `cryptography` package (P-256, HKDF, AES-GCM); Argon2id comes
from `cryptography` (version 44 or later) or from Debian's `argon2` command.
"""

import base64
import datetime
import hashlib
import io
import json
import os
import subprocess
import tarfile
import zlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

FORMAT = "zarnu-export/v1"
CHUNK = 65536
ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


# --- canonical header hash ---------------------------------------------------------------

class Number(str):
    """A JSON number kept as its literal text."""


def parse_literal(text):
    return json.loads(text, parse_int=Number, parse_float=Number,
                      object_pairs_hook=dict)


def canonical_string(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\b":
            out.append("\\b")
        elif ch == "\f":
            out.append("\\f")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif o < 0x20:
            out.append("\\u00%02x" % o)
        elif o in (0x2028, 0x2029):
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canonical(value, drop=None):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, Number):
        return str(value)
    if isinstance(value, str):
        return canonical_string(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    if isinstance(value, dict):
        names = sorted((k for k in value if k != drop), key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(canonical_string(k) + ":" + canonical(value[k]) for k in names) + "}"
    raise TypeError(type(value))


def header_hashes(raw):
    """(H_full, H_norcpt) of a header's JSON text."""
    value = parse_literal(raw)
    full = hashlib.sha256(canonical(value).encode("utf-8")).digest()
    norcpt = hashlib.sha256(canonical(value, "recipients").encode("utf-8")).digest()
    return full, norcpt


# --- keys ----------------------------------------------------------------------------------

def point(public_key):
    return public_key.public_bytes(serialization.Encoding.X962,
                                   serialization.PublicFormat.UncompressedPoint)


def fingerprint(public_key):
    return hashlib.sha256(point(public_key)).hexdigest()[:32]


def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt or None, info=info).derive(ikm)


def argon2id(password, salt, t, m, p):
    try:
        from cryptography.hazmat.primitives.kdf.argon2 import Argon2id
        return Argon2id(salt=salt, length=32, iterations=t, lanes=p,
                        memory_cost=m).derive(password)
    except ImportError:
        pass
    if b"\0" in salt:
        raise RuntimeError("the argon2 command cannot take a salt with a NUL byte")
    out = subprocess.run(["argon2", salt, "-id", "-v", "13", "-t", str(t), "-k", str(m),
                          "-p", str(p), "-l", "32", "-r"],
                         input=password, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def derive(passphrase, kdf):
    seed = argon2id(passphrase, base64.b64decode(kdf["salt"]), kdf["t"], kdf["m"], kdf["p"])
    for i in range(64):
        d = int.from_bytes(hkdf(seed, b"", b"zarnu-export/v1/p256/%d" % i), "big")
        if 0 < d < ORDER:
            return ec.derive_private_key(d, ec.SECP256R1())
    raise ValueError("no valid key came from this passphrase")


def read_pub(pem):
    """(public key, kdf dict or None) of a .pub file."""
    text = pem.decode()
    headers = {}
    body = []
    inside = False
    for line in text.splitlines():
        if line == "-----BEGIN PUBLIC KEY-----":
            inside = True
        elif line == "-----END PUBLIC KEY-----":
            break
        elif inside and ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip()] = v.strip()
        elif inside and line.strip():
            body.append(line.strip())
    key = serialization.load_der_public_key(base64.b64decode("".join(body)))
    kdf = None
    if "Zarnu-KDF" in headers:
        params = dict(part.strip().split("=", 1)
                      for part in headers["Zarnu-KDF-Params"].split(","))
        kdf = {"name": headers["Zarnu-KDF"], "t": int(params["t"]), "m": int(params["m"]),
               "p": int(params["p"]), "salt": headers["Zarnu-KDF-Salt"]}
    return key, kdf


# --- chunks ----------------------------------------------------------------------------------

def nonce(index, last):
    return b"\0\0\0" + index.to_bytes(8, "big") + (b"\1" if last else b"\0")


def seal_entry(data_key, name, plain, h_full):
    compressor = zlib.compressobj(6, zlib.DEFLATED, 31)
    stream = compressor.compress(plain) + compressor.flush()
    aead = AESGCM(hkdf(data_key, b"", b"zarnu-export/v1/file/" + name.encode()))
    chunks = [stream[i:i + CHUNK] for i in range(0, len(stream), CHUNK)] or [b""]
    out = b""
    for i, chunk in enumerate(chunks):
        out += aead.encrypt(nonce(i, i == len(chunks) - 1), chunk, h_full)
    return out


def open_entry(data_key, name, stored, h_full):
    aead = AESGCM(hkdf(data_key, b"", b"zarnu-export/v1/file/" + name.encode()))
    step = CHUNK + 16
    chunks = [stored[i:i + step] for i in range(0, len(stored), step)]
    stream = b""
    for i, chunk in enumerate(chunks):
        stream += aead.decrypt(nonce(i, i == len(chunks) - 1), chunk, h_full)
    plain = b""
    while stream:
        d = zlib.decompressobj(31)
        plain += d.decompress(stream) + d.flush()
        if not d.eof:
            raise ValueError(name + ": the gzip stream is cut short")
        stream = d.unused_data
    return plain


# --- archives --------------------------------------------------------------------------------

def write_archive(path, created_at, app_version, migration, source, maintenance_since,
                  recipients, sources, data_key=None, ephemerals=None):
    """Writes an archive. recipients: [(public key, kdf dict or None)]; sources: [(name,
    bytes)]; data_key and ephemerals (private keys, one per recipient) make it reproducible."""
    data_key = data_key or os.urandom(32)
    header = {"createdAt": created_at, "appVersion": app_version, "migration": migration,
              "source": source, "maintenanceSince": maintenance_since,
              "files": [name for name, _ in sources], "recipients": []}
    _, h_norcpt = header_hashes(json.dumps(header))
    for i, (key, kdf) in enumerate(recipients):
        e = ephemerals[i] if ephemerals else ec.generate_private_key(ec.SECP256R1())
        shared = e.exchange(ec.ECDH(), key)
        kek = hkdf(shared, point(e.public_key()) + point(key), b"zarnu-export/v1/wrap")
        wrapped = AESGCM(kek).encrypt(b"\0" * 12, data_key, h_norcpt)
        header["recipients"].append({
            "fingerprint": fingerprint(key),
            "ephemeral": base64.b64encode(point(e.public_key())).decode(),
            "wrappedKey": base64.b64encode(wrapped).decode(),
            "kdf": kdf,
        })
    raw = json.dumps(header, indent=2, ensure_ascii=False)
    h_full, _ = header_hashes(raw)
    entries = [(name, seal_entry(data_key, name, plain, h_full)) for name, plain in sources]
    metadata = {"format": FORMAT, "header": header,
                "files": [{"name": n, "size": len(s), "sha256": hashlib.sha256(s).hexdigest()}
                          for n, s in entries]}
    mtime = int(datetime.datetime.strptime(created_at, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc).timestamp())
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in [("metadata.json", json.dumps(metadata, indent=2).encode())] + entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o600
            info.mtime = mtime
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            tar.addfile(info, io.BytesIO(data))


def read_archive(path, private_key=None, passphrase=None):
    """{entry name: plain bytes} of every file of the header."""
    with tarfile.open(path, "r:") as tar:
        members = tar.getmembers()
        if not members or members[0].name != "metadata.json":
            raise ValueError("not an export")
        raw_metadata = tar.extractfile(members[0]).read().decode()
        # The header's bytes as they stand: the hashes are over them, not a re-encoding.
        metadata = json.loads(raw_metadata)
        if metadata["format"] != FORMAT:
            raise ValueError("format " + metadata["format"])
        decoder = json.JSONDecoder()
        start = raw_metadata.index('"header"')
        start = raw_metadata.index("{", start)
        _, end = decoder.raw_decode(raw_metadata, start)
        raw_header = raw_metadata[start:end]
        header = json.loads(raw_header)
        h_full, h_norcpt = header_hashes(raw_header)

        data_key = None
        for rec in header["recipients"]:
            if private_key is not None:
                if rec["fingerprint"] != fingerprint(private_key.public_key()):
                    continue
                key = private_key
            else:
                if rec["kdf"] is None:
                    continue
                key = derive(passphrase, rec["kdf"])
                if fingerprint(key.public_key()) != rec["fingerprint"]:
                    continue
            eph = base64.b64decode(rec["ephemeral"])
            peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), eph)
            shared = key.exchange(ec.ECDH(), peer)
            kek = hkdf(shared, eph + point(key.public_key()), b"zarnu-export/v1/wrap")
            data_key = AESGCM(kek).decrypt(b"\0" * 12, base64.b64decode(rec["wrappedKey"]),
                                           h_norcpt)
            break
        if data_key is None:
            raise ValueError("no recipient matches")

        listed = {f["name"]: f for f in metadata["files"]}
        out = {}
        for m in members[1:]:
            stored = tar.extractfile(m).read()
            f = listed[m.name]
            if len(stored) != f["size"] or hashlib.sha256(stored).hexdigest() != f["sha256"]:
                raise ValueError(m.name + " does not match metadata.json")
            out[m.name] = open_entry(data_key, m.name, stored, h_full)
        missing = [n for n in header["files"] if n not in out]
        if missing:
            raise ValueError("missing " + ", ".join(missing))
        return out


def tar_headers(path):
    """The format facts of each tar header: name, mode, uid, gid, names, mtime, magic."""
    out = []
    with open(path, "rb") as f:
        data = f.read()
    with tarfile.open(path, "r:") as tar:
        for m in tar.getmembers():
            block = data[m.offset:m.offset + 512]
            out.append({"name": m.name, "mode": m.mode, "uid": m.uid, "gid": m.gid,
                        "uname": m.uname, "gname": m.gname, "mtime": m.mtime,
                        "type": m.type.decode(), "magic": block[257:265].hex(),
                        "pax": bool(m.pax_headers)})
    return out
