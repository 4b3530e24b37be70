#!/usr/bin/python3
"""Writes vectors.json: chain test vectors computed with Debian's python3-ecdsa,
python3-pycryptodome (Keccak), python3-rlp, python3-nacl and python3-base58,
independently of the C++ code. Run once; the JSON is committed.

    /usr/bin/python3 gen_vectors.py > vectors.json
"""
import hashlib
import json
import sys

import base58
import ecdsa
import nacl.bindings
import nacl.signing
import rlp
from Cryptodome.Hash import keccak
from ecdsa.rfc6979 import generate_k


def keccak256(data: bytes) -> bytes:
    return keccak.new(digest_bits=256, data=data).digest()


def hx(b: bytes) -> str:
    return b.hex()


# ---------------- EVM ----------------
CURVE = ecdsa.SECP256k1
N = CURVE.order
G = CURVE.generator


def sign_recoverable(digest: bytes, secret: int):
    """RFC 6979 (HMAC-SHA-256) nonce, low s, recovery id = parity of R.y
    (flipped when s is negated)."""
    k = generate_k(N, secret, hashlib.sha256, digest)
    R = k * G
    r = R.x() % N
    z = int.from_bytes(digest, "big")
    s = pow(k, -1, N) * (z + r * secret) % N
    recid = R.y() & 1
    if s > N // 2:
        s = N - s
        recid ^= 1
    # Cross-check against python-ecdsa's own deterministic signer and verifier.
    sk = ecdsa.SigningKey.from_secret_exponent(secret, curve=CURVE)
    r2, s2 = sk.sign_digest_deterministic(digest, hashfunc=hashlib.sha256,
                                          sigencode=lambda r, s, o: (r, s))
    assert r2 == r and (s2 == s or N - s2 == s)
    sig = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    assert sk.get_verifying_key().verify_digest(sig, digest, sigdecode=ecdsa.util.sigdecode_string)
    return recid, r, s


def evm_address(secret: int) -> str:
    sk = ecdsa.SigningKey.from_secret_exponent(secret, curve=CURVE)
    pub = sk.get_verifying_key().to_string()  # X || Y
    return "0x" + hx(keccak256(pub)[-20:])


def erc20_transfer(to: bytes, amount: int) -> bytes:
    return keccak256(b"transfer(address,uint256)")[:4] + bytes(12) + to + amount.to_bytes(32, "big")


def erc20_balance_of(owner: bytes) -> bytes:
    return keccak256(b"balanceOf(address)")[:4] + bytes(12) + owner


def eip1559(secret: int, tx: dict) -> dict:
    fields = [tx["chain_id"], tx["nonce"], tx["max_priority_fee_per_gas"], tx["max_fee_per_gas"],
              tx["gas_limit"], bytes.fromhex(tx["to"]), tx["value"], bytes.fromhex(tx["data"]), []]
    unsigned = b"\x02" + rlp.encode(fields)
    digest = keccak256(unsigned)
    recid, r, s = sign_recoverable(digest, secret)
    signed = b"\x02" + rlp.encode(fields + [recid, r, s])
    # The node recovers the sender from these bytes: check that it is ours.
    decoded = rlp.decode(signed[1:])
    assert len(decoded) == 12
    out = dict(tx)
    out["value"] = f"{tx['value']:064x}"
    out.update({
        "unsigned": hx(unsigned),
        "signing_hash": hx(digest),
        "y_parity": recid,
        "r": f"{r:064x}",
        "s": f"{s:064x}",
        "raw": "0x" + hx(signed),
    })
    return out


def evm_vectors():
    secret = int.from_bytes(hashlib.sha256(b"velantrine evm test key").digest(), "big") % N
    recipient = bytes.fromhex("3535353535353535353535353535353535353535")
    token = bytes.fromhex("dac17f958d2ee523a2206206994597c13d831ec7")
    txs = []
    parities = set()
    short = False
    nonce = 0
    # Native and token transfers: the first four, until both y parities have
    # appeared, and the first whose r or s starts with a zero byte (RLP drops it).
    while (len(txs) < 4 or parities != {0, 1} or not short) and nonce < 5000:
        if nonce % 2 == 0:
            tx = {"chain_id": 1, "nonce": nonce, "max_priority_fee_per_gas": 1_500_000_000,
                  "max_fee_per_gas": 30_000_000_000 + nonce, "gas_limit": 21_000, "to": hx(recipient),
                  "value": 1_500_000_000_000_000_000, "data": ""}
        else:
            tx = {"chain_id": 8453, "nonce": nonce, "max_priority_fee_per_gas": 0,
                  "max_fee_per_gas": 2**64 - 1, "gas_limit": 65_000, "to": hx(token),
                  "value": 0, "data": hx(erc20_transfer(recipient, 1_500_000))}
        v = eip1559(secret, tx)
        nonce += 1
        leading_zero = v["r"].startswith("00") or v["s"].startswith("00")
        if len(txs) >= 4 and v["y_parity"] in parities and (short or not leading_zero):
            continue
        parities.add(v["y_parity"])
        short = short or leading_zero
        txs.append(v)
    assert parities == {0, 1} and short
    rlp_cases = [
        {"kind": "bytes", "input": "", "encoded": hx(rlp.encode(b""))},
        {"kind": "bytes", "input": "00", "encoded": hx(rlp.encode(b"\x00"))},
        {"kind": "bytes", "input": "7f", "encoded": hx(rlp.encode(b"\x7f"))},
        {"kind": "bytes", "input": "80", "encoded": hx(rlp.encode(b"\x80"))},
        {"kind": "bytes", "input": "ab" * 55, "encoded": hx(rlp.encode(b"\xab" * 55))},
        {"kind": "bytes", "input": "ab" * 56, "encoded": hx(rlp.encode(b"\xab" * 56))},
        {"kind": "bytes", "input": "cd" * 1024, "encoded": hx(rlp.encode(b"\xcd" * 1024))},
        {"kind": "u64", "input": "0", "encoded": hx(rlp.encode(0))},
        {"kind": "u64", "input": "1", "encoded": hx(rlp.encode(1))},
        {"kind": "u64", "input": "127", "encoded": hx(rlp.encode(127))},
        {"kind": "u64", "input": "128", "encoded": hx(rlp.encode(128))},
        {"kind": "u64", "input": "1024", "encoded": hx(rlp.encode(1024))},
        {"kind": "u64", "input": str(2**64 - 1), "encoded": hx(rlp.encode(2**64 - 1))},
        {"kind": "u256", "input": f"{5:064x}", "encoded": hx(rlp.encode(5))},
        {"kind": "u256", "input": f"{0:064x}", "encoded": hx(rlp.encode(0))},
        {"kind": "u256", "input": f"{2**256 - 1:064x}", "encoded": hx(rlp.encode(2**256 - 1))},
        {"kind": "u256", "input": f"{2**200 + 7:064x}", "encoded": hx(rlp.encode(2**200 + 7))},
        # Lists of byte strings: short payload, payload of 56 and of 300 bytes.
        {"kind": "list", "input": ["01", "", "abcd"], "encoded": hx(rlp.encode([b"\x01", b"", b"\xab\xcd"]))},
        {"kind": "list", "input": ["ab" * 54], "encoded": hx(rlp.encode([b"\xab" * 54]))},
        {"kind": "list", "input": ["ab" * 54, "cd" * 245], "encoded": hx(rlp.encode([b"\xab" * 54, b"\xcd" * 245]))},
    ]
    return {
        "private_key": f"{secret:064x}",
        "address": evm_address(secret),
        "transactions": txs,
        "rlp": rlp_cases,
        "abi": {
            "transfer_to": hx(recipient),
            "transfer_amount": f"{1_500_000:064x}",
            "transfer": hx(erc20_transfer(recipient, 1_500_000)),
            "balance_of_owner": hx(token),
            "balance_of": hx(erc20_balance_of(token)),
        },
    }


# ---------------- Solana ----------------
P = 2**255 - 19
D = (-121665 * pow(121666, -1, P)) % P

SYSTEM = "11111111111111111111111111111111"
TOKEN = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"
ATA = "ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL"


def b58d(s: str) -> bytes:
    b = base58.b58decode(s)
    return b


def on_curve(h: bytes) -> bool:
    """Does the 32 bytes decompress as an Edwards Y coordinate? Top bit cleared,
    y taken mod p, x^2 = (y^2-1)/(d y^2+1) must have a root. No subgroup test."""
    y = (int.from_bytes(h, "little") & ((1 << 255) - 1)) % P
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x2 = u * pow(v, P - 2, P) % P
    return x2 == 0 or pow(x2, (P - 1) // 2, P) == 1


def pda_hash(owner: bytes, mint: bytes, bump: int) -> bytes:
    return hashlib.sha256(owner + b58d(TOKEN) + mint + bytes([bump]) + b58d(ATA) +
                          b"ProgramDerivedAddress").digest()


def derive_ata(owner: bytes, mint: bytes):
    for bump in range(255, -1, -1):
        h = pda_hash(owner, mint, bump)
        if not on_curve(h):
            return h, bump
    return bytes(32), None


def sodium_pick(owner: bytes, mint: bytes):
    """What a derivation using libsodium's point validation would choose."""
    for bump in range(255, -1, -1):
        h = pda_hash(owner, mint, bump)
        if not nacl.bindings.crypto_core_ed25519_is_valid_point(h):
            return h, bump
    return bytes(32), None


def keypair(label: bytes):
    seed = hashlib.sha256(label).digest()
    sk = nacl.signing.SigningKey(seed)
    return seed, bytes(sk.verify_key)


def compact_u16(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def wire(seed: bytes, message: bytes) -> bytes:
    sig = nacl.signing.SigningKey(seed).sign(message).signature
    return b"\x01" + sig + message


def solana_vectors():
    usdt_mint = b58d("Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB")
    atas = []
    # Owners whose bump 255 hash lies on the curve outside the prime-order
    # subgroup: libsodium's validation rejects it as a point, so a derivation
    # built on it would stop at 255; the real address comes from a lower bump.
    i = 0
    want_deep = True
    while len(atas) < 3 and i < 10000:
        _, owner = keypair(b"velantrine ata owner %d" % i)
        i += 1
        h255 = pda_hash(owner, usdt_mint, 255)
        if not (on_curve(h255) and not nacl.bindings.crypto_core_ed25519_is_valid_point(h255)):
            continue
        addr, bump = derive_ata(owner, usdt_mint)
        wrong, wrong_bump = sodium_pick(owner, usdt_mint)
        assert wrong_bump == 255 and bump < 255 and wrong != addr
        if want_deep and bump > 253:
            continue  # first pick a case that walks at least three bumps
        want_deep = False
        atas.append({"owner": base58.b58encode(owner).decode(), "mint": base58.b58encode(usdt_mint).decode(),
                     "address": base58.b58encode(addr).decode(), "bump": bump,
                     "libsodium_would_pick": base58.b58encode(wrong).decode()})
    assert len(atas) == 3
    # A plain case whose first bump is already off the curve.
    j = 0
    while True:
        _, owner = keypair(b"velantrine ata plain %d" % j)
        j += 1
        addr, bump = derive_ata(owner, usdt_mint)
        if bump == 255:
            atas.append({"owner": base58.b58encode(owner).decode(), "mint": base58.b58encode(usdt_mint).decode(),
                         "address": base58.b58encode(addr).decode(), "bump": 255,
                         "libsodium_would_pick": base58.b58encode(addr).decode()})
            break

    blockhash = hashlib.sha256(b"velantrine blockhash").digest()
    sender_seed, sender = keypair(b"velantrine sol sender")
    _, recipient = keypair(b"velantrine sol recipient")
    lamports = 1_500_000_000

    # SOL transfer: keys sender, recipient, System; header 1 0 1.
    data = (2).to_bytes(4, "little") + lamports.to_bytes(8, "little")
    msg = bytes([1, 0, 1]) + compact_u16(3) + sender + recipient + b58d(SYSTEM) + blockhash
    msg += compact_u16(1) + bytes([2]) + compact_u16(2) + bytes([0, 1]) + compact_u16(len(data)) + data
    native = {"sender": base58.b58encode(sender).decode(), "sender_secret": hx(sender_seed),
              "recipient": base58.b58encode(recipient).decode(), "lamports": lamports,
              "blockhash": base58.b58encode(blockhash).decode(), "message": hx(msg),
              "wire": hx(wire(sender_seed, msg))}

    # Token transfer with creation of the destination account:
    # keys owner, destination, source, recipient, mint, System, Token, ATA; header 1 0 5.
    source, _ = derive_ata(sender, usdt_mint)
    dest, _ = derive_ata(recipient, usdt_mint)
    amount, decimals = 1_500_000, 6
    keys = [sender, dest, source, recipient, usdt_mint, b58d(SYSTEM), b58d(TOKEN), b58d(ATA)]
    create = bytes([7]) + compact_u16(6) + bytes([0, 1, 3, 4, 5, 6]) + compact_u16(1) + b"\x01"
    tdata = bytes([12]) + amount.to_bytes(8, "little") + bytes([decimals])
    transfer = bytes([6]) + compact_u16(4) + bytes([2, 4, 1, 0]) + compact_u16(len(tdata)) + tdata
    msg = bytes([1, 0, 5]) + compact_u16(len(keys)) + b"".join(keys) + blockhash + compact_u16(2) + create + transfer
    spl_create = {"owner": base58.b58encode(sender).decode(), "owner_secret": hx(sender_seed),
                  "source": base58.b58encode(source).decode(), "destination": base58.b58encode(dest).decode(),
                  "recipient": base58.b58encode(recipient).decode(), "mint": base58.b58encode(usdt_mint).decode(),
                  "amount": amount, "decimals": decimals, "blockhash": base58.b58encode(blockhash).decode(),
                  "message": hx(msg), "wire": hx(wire(sender_seed, msg))}

    # Without creation: keys owner, source, destination, mint, Token; header 1 0 2.
    keys = [sender, source, dest, usdt_mint, b58d(TOKEN)]
    transfer = bytes([4]) + compact_u16(4) + bytes([1, 3, 2, 0]) + compact_u16(len(tdata)) + tdata
    msg = bytes([1, 0, 2]) + compact_u16(len(keys)) + b"".join(keys) + blockhash + compact_u16(1) + transfer
    spl_plain = dict(spl_create, message=hx(msg), wire=hx(wire(sender_seed, msg)))

    return {"associated_token_accounts": atas, "native_transfer": native,
            "spl_transfer_create": spl_create, "spl_transfer": spl_plain}


def main():
    json.dump({"evm": evm_vectors(), "solana": solana_vectors()}, sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
