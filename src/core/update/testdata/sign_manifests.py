#!/usr/bin/python3
"""Signed update manifests made apart from the client (python3-nacl), for the
manifest check table.

    sign_manifests.py LABEL OUT_FILE

Writes one JSON object: "cases", each {"name", "keys" (hex public keys, in
the order they are trusted), "envelope" (hex bytes), "want"} where want is
"ok X.Y.Z" or the refusal's text; and "rfc8032", the test vectors of
RFC 8032 section 7.1 (TEST 1 to 3), each {"key", "message", "signature"}
in hex, checked here against PyNaCl before they are written.
"""
import hashlib
import json
import sys

import nacl.bindings as b
import nacl.signing

LABEL = sys.argv[1].encode()
OUT = sys.argv[2]
L = 2**252 + 27742317777372353535851937790883648493

RFC8032 = [  # secret key, public key, message, signature (RFC 8032, 7.1)
    ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"),
    ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"),
    ("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"),
]
rfc = []
for sk, pk, msg, sig in RFC8032:
    key = nacl.signing.SigningKey(bytes.fromhex(sk))
    assert key.verify_key.encode().hex() == pk, "RFC 8032 public key"
    assert key.sign(bytes.fromhex(msg)).signature.hex() == sig, "RFC 8032 signature"
    rfc.append({"key": pk, "message": msg, "signature": sig})

signer = nacl.signing.SigningKey(hashlib.sha256(b"update test signer").digest())
other = nacl.signing.SigningKey(hashlib.sha256(b"another signer").digest())
PK = signer.verify_key.encode().hex()
OTHER = other.verify_key.encode().hex()
IDENTITY = bytes([1] + [0] * 31)


def b64url(raw):
    import base64
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def manifest(**over):
    m = {"schema": 1, "product": "brindle-linux-x64", "version": "1.2.3", "file": "Brindle-1.2.3-linux-x64.zip",
         "size": 1000, "sha256": "ab" * 32, "notes": {"fr": "Corrections.", "en": "Fixes."},
         "published_at": "2026-01-01T00:00:00Z"}
    m.update(over)
    if m.get("file") == "auto":
        m["file"] = f"Brindle-{m['version']}-linux-x64.zip"
    return json.dumps(m, separators=(",", ":"), ensure_ascii=False)


def sign(text, key=signer, label=True):
    msg = (LABEL + b"\n" if label else b"") + text.encode()
    return key.sign(msg).signature


def envelope(text, sig, fmt=1, pad=0, sig_text=None, ascii=True):
    env = json.dumps({"format": fmt, "manifest": text, "signature": sig_text if sig_text is not None else b64url(sig)},
                     ensure_ascii=ascii)
    return env.encode() + b" " * pad


cases = []


def case(name, env, want, keys=(PK,)):
    cases.append({"name": name, "keys": list(keys), "envelope": env.hex(), "want": want})


def signed(name, text, want, ascii=True, **kw):
    case(name, envelope(text, sign(text), ascii=ascii), want, **kw)


good = manifest()
sig = sign(good)
case("a signed manifest", envelope(good, sig), "ok 1.2.3")
base_len = len(envelope(good, sig))
case("32,768 bytes, padded with blanks, is parsed", envelope(good, sig, pad=32768 - base_len), "ok 1.2.3")
case("32,769 bytes is not parsed", envelope(good, sig, pad=32769 - base_len), "not a signed manifest envelope")
case("format 2", envelope(good, sig, fmt=2), "not a signed manifest envelope")
case("not JSON", b"{\"format\":1,", "not a signed manifest envelope")
case("signature with = padding", envelope(good, sig, sig_text=b64url(sig) + "=="), "the signature does not verify")
case("signature of 63 bytes", envelope(good, sig, sig_text=b64url(sig[:63])), "the signature does not verify")
case("signature of 65 bytes", envelope(good, sig, sig_text=b64url(sig + b"\0")), "the signature does not verify")
last = b64url(sig)
case("non-zero unused bits in the last character",
     envelope(good, sig, sig_text=last[:-1] + "BCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_A"[
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_".index(last[-1])]),
     "the signature does not verify")
case("one byte of the manifest changed", envelope(good.replace("Fixes.", "Fixes!"), sig), "the signature does not verify")
case("the manifest written again with other spacing",
     envelope(json.dumps(json.loads(good), ensure_ascii=False), sig), "the signature does not verify")
case("signed without the label", envelope(good, sign(good, label=False)), "the signature does not verify")
case("signed by another key", envelope(good, sign(good, key=other)), "the signature does not verify")
case("two keys, the second verifies", envelope(good, sig), "ok 1.2.3", keys=(OTHER, PK))
case("no trusted key", envelope(good, sig), "the signature does not verify", keys=())

# S + L: the same scalar, not in its canonical form.
s_int = int.from_bytes(sig[32:], "little") + L
case("non-canonical S", envelope(good, sig[:32] + s_int.to_bytes(32, "little")), "the signature does not verify")

# R of small order: [S]B - [k]A is the identity when S = k a.
msg = LABEL + b"\n" + good.encode()
h = hashlib.sha512(signer.encode()).digest()
a = bytearray(h[:32])
a[0] &= 248
a[31] &= 127
a[31] |= 64
a_red = b.crypto_core_ed25519_scalar_reduce(bytes(a) + bytes(32))
k = b.crypto_core_ed25519_scalar_reduce(hashlib.sha512(IDENTITY + bytes.fromhex(PK) + msg).digest())
case("R of small order", envelope(good, IDENTITY + b.crypto_core_ed25519_scalar_mul(k, a_red)),
     "the signature does not verify")

# A of small order: R = [s]B, S = s verifies under the identity for any message.
s = b.crypto_core_ed25519_scalar_reduce(hashlib.sha512(b"small order A").digest())
case("A of small order", envelope(good, b.crypto_scalarmult_ed25519_base_noclamp(s) + s),
     "the signature does not verify", keys=(IDENTITY.hex(),))

signed("signed text that is not a manifest", '{"hello":"world"}', "the signed text is not a manifest")
signed("schema 2", manifest(schema=2), "manifest rule: unsupported manifest schema")
signed("product with a capital B", manifest(product="Brindle-linux-x64"), "manifest rule: not the Linux client product")
signed("product and version both wrong", manifest(product="brindle-win-x64", version="1.2"),
       "manifest rule: not the Linux client product")
for v in ["1.2", "1.2.3.4", "01.2.3", "1.2.3-beta", "+1.2.3", "1234567.0.0", "1.2 .3", " 1.2.3"]:
    signed(f"version {v!r}", manifest(version=v, file="Brindle-1.2.3-linux-x64.zip"), "manifest rule: bad version")
for v in ["0.0.0", "999999.999999.999999"]:
    signed(f"version {v}", manifest(version=v, file="auto"), f"ok {v}")
for f in ["Brindle-1.2.4-linux-x64.zip", "brindle-1.2.3-linux-x64.zip", "Brindle-1.2.3-linux-x64.ZIP",
          "Brindle-../1.2.3-linux-x64.zip", "Brindle-1.2.3-win-x64.zip", "Brindle-1.2.3/linux-x64.zip"]:
    signed(f"file {f}", manifest(file=f), "manifest rule: bad zip file name")
for n, want in [(0, "manifest rule: size out of range"), (268435457, "manifest rule: size out of range"),
                (1, "ok 1.2.3"), (268435456, "ok 1.2.3")]:
    signed(f"size {n}", manifest(size=n), want)
signed("sha256 with an upper-case letter", manifest(sha256="A" + "b" * 63), "manifest rule: bad sha256")
signed("sha256 of 63 characters", manifest(sha256="b" * 63), "manifest rule: bad sha256")
signed("notes with CR LF", manifest(notes={"fr": "a\r\nb", "en": "a"}), "manifest rule: bad release notes")
signed("notes with a tab", manifest(notes={"fr": "a", "en": "a\tb"}), "manifest rule: bad release notes")
signed("notes with C1 control", manifest(notes={"fr": "a\u0085", "en": "a"}), "manifest rule: bad release notes")
# Written as UTF-8, not escaped: escaped, these notes would pass the envelope's limit.
signed("notes of 4000 characters of several bytes", manifest(notes={"fr": "é" * 3999 + "\n", "en": "€" * 4000}),
       "ok 1.2.3", ascii=False)
signed("notes of 4001 characters", manifest(notes={"fr": "a", "en": "é" * 4001}), "manifest rule: bad release notes",
       ascii=False)
signed("published_at left out", json.dumps({k: v for k, v in json.loads(good).items() if k != "published_at"}),
       "ok 1.2.3")
signed("notes outside the BMP, escaped as a surrogate pair", manifest(notes={"fr": "\U0001F600", "en": "ok"}), "ok 1.2.3")

with open(OUT, "w") as f:
    json.dump({"cases": cases, "rfc8032": rfc}, f)
