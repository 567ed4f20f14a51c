#!/usr/bin/env python3
"""Golden vectors for the asset OpenAPI request signature, computed from the scheme's written steps
with nothing but the standard library, independently of the C++ signer. ark_signing_test.cpp holds the
printed values; run this again and compare when the vectors change.

Usage: python3 ark_signature_vectors.py
"""
import datetime
import hashlib
import hmac
import urllib.parse

VERSION = "2024-01-01"
REGION = "cn-beijing"
SERVICE = "ark"


def encode(text):
    # Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, upper-case hex.
    return urllib.parse.quote(text, safe="-._~")


def sign(access_key_id, secret, host, action, body, when):
    x_date = when.strftime("%Y%m%dT%H%M%SZ")
    date = when.strftime("%Y%m%d")
    body_hash = hashlib.sha256(body.encode("utf-8")).hexdigest()
    query = "Action=" + encode(action) + "&Version=" + encode(VERSION)
    headers = ("content-type:application/json\n" + "host:" + host + "\n" + "x-content-sha256:" + body_hash +
               "\n" + "x-date:" + x_date + "\n")
    signed_headers = "content-type;host;x-content-sha256;x-date"
    canonical = "POST\n/\n" + query + "\n" + headers + "\n" + signed_headers + "\n" + body_hash
    scope = date + "/" + REGION + "/" + SERVICE + "/request"
    to_sign = "HMAC-SHA256\n" + x_date + "\n" + scope + "\n" + hashlib.sha256(canonical.encode("utf-8")).hexdigest()

    def mac(key, message):
        return hmac.new(key, message.encode("utf-8"), hashlib.sha256).digest()

    k_date = mac(secret.encode("utf-8"), date)
    k_region = mac(k_date, REGION)
    k_service = mac(k_region, SERVICE)
    k_signing = mac(k_service, "request")
    signature = hmac.new(k_signing, to_sign.encode("utf-8"), hashlib.sha256).hexdigest()
    authorization = ("HMAC-SHA256 Credential=" + access_key_id + "/" + scope + ", SignedHeaders=" + signed_headers +
                     ", Signature=" + signature)
    return x_date, body_hash, authorization


def utc(*parts):
    return datetime.datetime(*parts, tzinfo=datetime.timezone.utc)


BODY = ('{"Filter":{"GroupType":"AIGC"},"PageNumber":1,"PageSize":100,"ProjectName":"default",'
        '"SortBy":"CreateTime","SortOrder":"Desc"}')

VECTORS = [
    ("list groups", "AKLTexample", "c2VjcmV0LWtleQ==", "open.yundanceapi.com", "ListAssetGroups", BODY,
     utc(2024, 5, 1, 8, 30, 0)),
    ("empty body", "AKLTexample", "c2VjcmV0LWtleQ==", "open.yundanceapi.com", "ListAssets", "",
     utc(2024, 5, 1, 8, 30, 0)),
    ("encoded action", "AK/with space", "secret", "127.0.0.1:8443", "List Assets/v2", "{}",
     utc(2025, 2, 28, 12, 0, 1)),
    ("last second of a year", "AKLTexample", "c2VjcmV0LWtleQ==", "open.yundanceapi.com", "ListAssets", BODY,
     utc(2024, 12, 31, 23, 59, 59)),
    ("first second of the next", "AKLTexample", "c2VjcmV0LWtleQ==", "open.yundanceapi.com", "ListAssets", BODY,
     utc(2025, 1, 1, 0, 0, 0)),
    ("long secret, non-ASCII project", "AKLT长", "k" * 100, "open.yundanceapi.com", "ListAssets",
     '{"ProjectName":"项目"}', utc(2024, 2, 29, 23, 0, 0)),
]

if __name__ == "__main__":
    for name, ak, sk, host, action, body, when in VECTORS:
        x_date, body_hash, authorization = sign(ak, sk, host, action, body, when)
        print(name)
        print("  x-date:           " + x_date)
        print("  x-content-sha256: " + body_hash)
        print("  authorization:    " + authorization)
