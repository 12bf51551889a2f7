#!/usr/bin/env python3
"""Reads an export archive with the independent implementation in export_format.py, for the
interoperability test: prints a JSON object of the archive's tar headers, its header, and the
SHA-256 and size of every decrypted file.

    read_archive.py ARCHIVE (--key FILE.key | --passphrase TEXT)
"""

import argparse
import hashlib
import json
import sys

from cryptography.hazmat.primitives import serialization

import export_format


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("archive")
    ap.add_argument("--key")
    ap.add_argument("--passphrase")
    args = ap.parse_args()
    key = None
    if args.key:
        with open(args.key, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), None)
    passphrase = args.passphrase.encode() if args.passphrase is not None else None
    files = export_format.read_archive(args.archive, key, passphrase)
    json.dump({"tar": export_format.tar_headers(args.archive),
               "files": {n: {"sha256": hashlib.sha256(d).hexdigest(), "size": len(d)}
                         for n, d in files.items()}}, sys.stdout, indent=2)


if __name__ == "__main__":
    main()
