#!/usr/bin/env python3
"""Makes sigv4_vectors.json: requests signed by botocore at a fixed time with fixed keys.

Run from this folder with a Python that has botocore (the one moto brings will do):
    python3 sigv4_vectors.py > sigv4_vectors.json
"""
import datetime
import json
from unittest import mock
from urllib.parse import quote

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

ACCESS_KEY = "AKIDEXAMPLE"
SECRET_KEY = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
SESSION_TOKEN = "IQoJb3JpZ2luX2VjEXAMPLE//token+with/odd=chars"
TIME = datetime.datetime(2026, 3, 14, 15, 9, 26)

CASES = [
    {
        "name": "query POST",
        "service": "sts", "region": "us-east-1",
        "method": "POST", "url": "https://sts.us-east-1.amazonaws.com/",
        "headers": [["Content-Type", "application/x-www-form-urlencoded; charset=utf-8"]],
        "body": "Action=GetCallerIdentity&Version=2011-06-15",
    },
    {
        "name": "REST-JSON path escaped twice",
        "service": "ses", "region": "eu-west-1",
        "method": "GET",
        "url": "https://email.eu-west-1.amazonaws.com/v2/email/identities/user%40mail.example.com",
        "headers": [],
        "body": "",
    },
    {
        "name": "JSON 1.0 target",
        "service": "sqs", "region": "eu-central-1",
        "method": "POST", "url": "https://sqs.eu-central-1.amazonaws.com/",
        "headers": [["Content-Type", "application/x-amz-json-1.0"],
                    ["X-Amz-Target", "AmazonSQS.CreateQueue"]],
        "body": '{"QueueName":"zarnu-ses-mail-example-com-failed"}',
    },
    {
        "name": "S3 key with blank and plus",
        "service": "s3", "region": "us-east-1",
        "method": "PUT", "url": "http://127.0.0.1:9000/drive/exports/my%20file%2Bv1.tar",
        "headers": [["Content-Type", "application/x-tar"],
                    ["Content-MD5", "XUFAKrxLKna5cZ2REBfFkg=="],
                    ["X-Amz-Meta-Sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"]],
        "body": "hello",
    },
    {
        "name": "query to sort and escape",
        "service": "s3", "region": "eu-west-2",
        "method": "GET", "url": "https://drive.s3.eu-west-2.amazonaws.com/",
        "params": [["prefix", "a+b/c="], ["list-type", "2"], ["delimiter", "/"],
                   ["continuation-token", "x y~z"]],
        "headers": [],
        "body": "",
    },
    {
        "name": "empty body",
        "service": "s3", "region": "us-east-1",
        "method": "PUT", "url": "http://127.0.0.1:9000/drive",
        "headers": [],
        "body": "",
    },
    {
        "name": "session token",
        "service": "sts", "region": "eu-west-1", "token": SESSION_TOKEN,
        "method": "POST", "url": "https://sts.eu-west-1.amazonaws.com/",
        "headers": [["Content-Type", "application/x-www-form-urlencoded; charset=utf-8"]],
        "body": "Action=GetCallerIdentity&Version=2011-06-15",
    },
    {
        "name": "non-default port and folded header",
        "service": "ses", "region": "us-east-1",
        "method": "POST", "url": "https://localhost:8443/v2/email/identities",
        "headers": [["Content-Type", "application/json"],
                    ["X-Amz-Meta-Note", "  two   blanks  "]],
        "body": '{"EmailIdentity":"mail.example.com"}',
    },
    {
        "name": "S3 with session token",
        "service": "s3", "region": "us-east-1", "token": SESSION_TOKEN,
        "method": "HEAD", "url": "http://127.0.0.1:9000/drive/a.tar",
        "headers": [],
        "body": "",
    },
]


def sign(case):
    creds = Credentials(ACCESS_KEY, SECRET_KEY, case.get("token"))
    cls = botocore.auth.S3SigV4Auth if case["service"] == "s3" else botocore.auth.SigV4Auth
    signer = cls(creds, case["service"], case["region"])
    req = AWSRequest(method=case["method"], url=case["url"], data=case["body"].encode(),
                     params=[tuple(p) for p in case.get("params", [])])
    for name, value in case["headers"]:
        req.headers[name] = value
    with mock.patch.object(botocore.auth, "get_current_datetime", return_value=TIME):
        signer.add_auth(req)
    out = {k: v for k, v in case.items() if k not in ("params", "token")}
    if case.get("params"):
        # The query as AWS encodes it, in the order given; the signer sorts it.
        out["url"] += "?" + "&".join(quote(k, safe="-_.~") + "=" + quote(v, safe="-_.~")
                                     for k, v in case["params"])
    out["session_token"] = bool(case.get("token"))
    out["signed"] = {name.lower(): value for name, value in req.headers.items()
                     if name.lower() in ("authorization", "x-amz-date",
                                         "x-amz-content-sha256", "x-amz-security-token")}
    return out


print(json.dumps({
    "access_key": ACCESS_KEY,
    "secret_key": SECRET_KEY,
    "session_token": SESSION_TOKEN,
    "time": TIME.strftime("%Y-%m-%dT%H:%M:%SZ"),
    "cases": [sign(c) for c in CASES],
}, indent=2))
