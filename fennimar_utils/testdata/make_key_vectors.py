#!/usr/bin/python3
"""Golden vectors for the key, codec and hash tests, made with independent
implementations from Debian packages:
    apt-get install python3-mnemonic python3-ecdsa python3-pycryptodome \
        python3-nacl python3-base58 python3-argon2
Run from anywhere; writes the *.json files next to this script. Every input
is fixed, so a second run gives the same files.
"""
import base64
import hashlib
import hmac
import json
import pathlib
import struct

import argon2.low_level
import base58
import ecdsa
import nacl.signing
from Cryptodome.Cipher import AES
from Cryptodome.Hash import keccak
from ecdsa.util import sigdecode_string, sigencode_strings_canonize
from mnemonic import Mnemonic

OUT = pathlib.Path(__file__).resolve().parent
M = Mnemonic("english")
CURVE = ecdsa.SECP256k1
N = CURVE.order
HARD = 0x80000000


def fixed_bytes(label, n):
    """Deterministic test bytes."""
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(f"{label}/{i}".encode()).digest()
        i += 1
    return out[:n]


def keccak256(data):
    return keccak.new(digest_bits=256, data=data).digest()


def write(name, obj):
    (OUT / name).write_text(json.dumps(obj, indent=2, ensure_ascii=False) + "\n")


# ---- codecs and hashes ----
keccak_inputs = [b"", b"abc", b"The quick brown fox jumps over the lazy dog"]
keccak_inputs += [fixed_bytes("keccak", n) for n in (135, 136, 137, 272, 1000)]
base58_inputs = [b"", b"\x00", b"\x00\x00", b"\x00\x00\x01", b"\x00\xff", b"\x01", b"\x39", b"\x3a",
                 b"hello world", b"\xff" * 32, b"\x00" * 32, fixed_bytes("b58", 64)]
write("codec_vectors.json", {
    "keccak256": [{"input": d.hex(), "digest": keccak256(d).hex()} for d in keccak_inputs],
    "sha256": [{"input": d.hex(), "digest": hashlib.sha256(d).hexdigest()} for d in keccak_inputs[:4]],
    "base58": [{"bytes": d.hex(), "text": base58.b58encode(d).decode()} for d in base58_inputs],
})

# ---- BIP-39 ----
phrases = ["abandon " * 11 + "about"]
phrases[0] = phrases[0].strip()
for bits in (128, 160, 192, 224, 256):
    phrases.append(M.to_mnemonic(fixed_bytes(f"entropy{bits}", bits // 8)))
write("bip39_vectors.json", {
    "valid": [{"phrase": p, "words": len(p.split()), "seed": Mnemonic.to_seed(p, "").hex()} for p in phrases],
})


# ---- BIP-32 / BIP-44 on secp256k1 ----
def ser_point_compressed(point):
    return bytes([2 + (point.y() & 1)]) + point.x().to_bytes(32, "big")


def bip32(seed, path):
    node = hmac.new(b"Bitcoin seed", seed, hashlib.sha512).digest()
    k, c = int.from_bytes(node[:32], "big"), node[32:]
    for i in path:
        if i & HARD:
            data = b"\x00" + k.to_bytes(32, "big") + struct.pack(">I", i)
        else:
            data = ser_point_compressed(CURVE.generator * k) + struct.pack(">I", i)
        node = hmac.new(c, data, hashlib.sha512).digest()
        k, c = (int.from_bytes(node[:32], "big") + k) % N, node[32:]
    return k.to_bytes(32, "big")


def evm_address(secret):
    point = ecdsa.SigningKey.from_string(secret, curve=CURVE).get_verifying_key().pubkey.point
    pub = point.x().to_bytes(32, "big") + point.y().to_bytes(32, "big")
    return "0x" + keccak256(pub)[-20:].hex()


# ---- SLIP-0010 on ed25519 ----
def slip10(seed, path):
    node = hmac.new(b"ed25519 seed", seed, hashlib.sha512).digest()
    k, c = node[:32], node[32:]
    for i in path:
        node = hmac.new(c, b"\x00" + k + struct.pack(">I", i | HARD), hashlib.sha512).digest()
        k, c = node[:32], node[32:]
    return k


def solana_address(secret):
    return base58.b58encode(bytes(nacl.signing.SigningKey(secret).verify_key)).decode()


evm, sol = [], []
for p in phrases[:2]:
    seed = Mnemonic.to_seed(p, "")
    for index in (0, 1, 7, 0x7fffffff, HARD + 3):
        key = bip32(seed, [44 + HARD, 60 + HARD, HARD, 0, index])
        evm.append({"phrase": p, "index": index, "key": key.hex(), "address": evm_address(key)})
    for index in (0, 1, 5):
        key = slip10(seed, [44, 501, index, 0])
        sol.append({"phrase": p, "index": index, "key": key.hex(), "address": solana_address(key)})


# ---- signatures ----
def secp_sign(secret, digest):
    sk = ecdsa.SigningKey.from_string(secret, curve=CURVE)
    sig = sk.sign_digest_deterministic(digest, hashfunc=hashlib.sha256, sigencode=sigencode_strings_canonize)
    r, s = sig
    vk = sk.get_verifying_key()
    candidates = ecdsa.VerifyingKey.from_public_key_recovery_with_digest(
        r + s, digest, CURVE, hashfunc=hashlib.sha256, sigdecode=sigdecode_string)
    # The first candidate is the nonce point with even y (recovery id 0).
    recid = [c.to_string() for c in candidates].index(vk.to_string())
    return {"key": secret.hex(), "digest": digest.hex(), "r": r.hex(), "s": s.hex(), "recovery_id": recid}


secp = [secp_sign(fixed_bytes(f"secp{i}", 32), keccak256(f"message {i}".encode())) for i in range(6)]
secp.append(secp_sign(bytes(31) + b"\x01", bytes(32)))

ed = []
for i, msg in enumerate([b"", b"hello", "velantrine-solana-link:0xabcdef".encode(), fixed_bytes("edmsg", 300)]):
    secret = fixed_bytes(f"ed{i}", 32)
    signer = nacl.signing.SigningKey(secret)
    ed.append({"key": secret.hex(), "public_key": bytes(signer.verify_key).hex(), "message": msg.hex(),
               "signature": signer.sign(msg).signature.hex()})

write("derive_vectors.json", {"evm": evm, "solana": sol, "secp256k1_sign": secp, "ed25519_sign": ed})


# ---- key files: Argon2id + AES-256-GCM ----
def argon2id(passphrase, salt_text):
    return argon2.low_level.hash_secret_raw(passphrase.encode(), salt_text.encode(), time_cost=2, memory_cost=19456,
                                            parallelism=1, hash_len=32, type=argon2.low_level.Type.ID, version=19)


def seal(plaintext, passphrase, label, salt_text=None):
    if salt_text is None:
        salt_text = base64.b64encode(fixed_bytes(label + "salt", 16)).decode().rstrip("=")
    nonce = fixed_bytes(label + "nonce", 12)
    ct, tag = AES.new(argon2id(passphrase, salt_text), AES.MODE_GCM, nonce=nonce).encrypt_and_digest(plaintext)
    return {"salt": salt_text, "nonce": list(nonce), "ciphertext": list(ct + tag)}


evm_key = fixed_bytes("keystore-evm", 32)
sol_key = fixed_bytes("keystore-sol", 32)
write("keystore_vectors.json", {
    "derive_key": [
        {"passphrase": pw, "salt": salt, "key": argon2id(pw, salt).hex()}
        for pw, salt in [("correct horse", "AAAAAAAAAAAAAAAAAAAAAA"), ("", "saltsalt"), (" pässwörd ", "x" * 40)]
    ],
    "seed_file": {"passphrase": "seed pass", "phrase": phrases[0],
                  "record": seal(phrases[0].encode(), "seed pass", "seed")},
    # Any salt text of 8 bytes or more is a valid salt.
    "odd_salt_seed_file": {"passphrase": "seed pass", "phrase": phrases[1],
                           "record": seal(phrases[1].encode(), "seed pass", "odd", salt_text="any text, é")},
    "evm_key_file": {"passphrase": "key pass", "key": evm_key.hex(),
                     "record": {"chain": "Polygon", "address": evm_address(evm_key),
                                **seal(evm_key, "key pass", "evm")}},
    "solana_key_file": {"passphrase": "", "key": sol_key.hex(),
                        "key_base58_64": base58.b58encode(sol_key + bytes(nacl.signing.SigningKey(sol_key).verify_key)).decode(),
                        "record": {"chain": "Solana", "address": solana_address(sol_key),
                                   **seal(sol_key, "", "sol")}},
})
print("wrote", ", ".join(sorted(p.name for p in OUT.glob("*.json"))))
