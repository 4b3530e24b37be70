/*
 * Builds, signs and sends Solana transfers, and converts the amounts and addresses they need. A
 * transfer builder fills in instructions, compile_message turns them into the message bytes, and
 * sign_message puts the signature in front, which gives the wire bytes a client sends. Reads go
 * through rpc::read_call, while sends go through send_once, which posts a single time; both draw
 * their ids from the client's next_id_. Replies are unpacked by helpers that treat a missing
 * member as a normal case.
 */
#include "fennimar_utils/solana.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/derive.hpp"
#include "fennimar_utils/evm.hpp"
#include "fennimar_utils/utf8.hpp"

namespace fennimar_utils::solana {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kSystemTransfer = 2;
constexpr std::uint8_t kTokenTransferChecked = 12;
constexpr std::uint8_t kAtaCreateIdempotent = 1;
constexpr std::string_view kPdaMarker = "ProgramDerivedAddress";

// The fixed program ids always decode.
Pubkey program_id(std::string_view base58) {
    auto key = pubkey_from_base58(base58);
    return key ? *key : Pubkey{};
}

// Decoded on first use and then shared. The returned reference stays valid for the rest of the
// program, as it does for the two functions below.
const Pubkey& system_program() {
    static const Pubkey key = program_id(kSystemProgramId);
    return key;
}
const Pubkey& token_program() {
    static const Pubkey key = program_id(kTokenProgramId);
    return key;
}
const Pubkey& ata_program() {
    static const Pubkey key = program_id(kAssociatedTokenProgramId);
    return key;
}

// Lowest byte first, always eight bytes: 258 becomes 02 01 followed by six zeros.
void push_u64_le(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) out.push_back(static_cast<std::uint8_t>(v));
}

// Unsigned decimal text to u64 with the integer reader's error texts.
Result<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return fail(NetError::from_text("cannot parse integer from empty string"));
    // One leading plus is allowed, but only with something after it. A lone "+" stays in place and
    // fails below as an invalid digit.
    if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    for (char c : text) {
        if (c < '0' || c > '9') return fail(NetError::from_text("invalid digit found in string"));
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
        // 1844674407370955161 the digit 5 still passes and gives the largest u64, while 6 lowers
        // the limit to 1844674407370955160 and fails.
        if (value > (kMax - d) / 10) return fail(NetError::from_text("number too large to fit in target type"));
        value = value * 10 + d;
    }
    return value;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// The returned pointer owns its number and frees it, so the curve code below needs no cleanup of
// its own.
BnPtr bn() { return BnPtr(BN_new(), &BN_free); }

// Does `bytes` decode as the Y coordinate of an ed25519 point? The plain curve
// equation only: top bit cleared, y reduced mod p (non-canonical y accepted),
// and x^2 = (y^2 - 1) / (d y^2 + 1) must have a root. Small-order points and
// points outside the prime-order subgroup count as on the curve.
bool is_on_curve(const crypto::Hash32& bytes) {
    // Curve constants, built once: p = 2^255 - 19, d = -121665/121666, (p-1)/2.
    struct Field {
        BnPtr p = bn(), d = bn(), half = bn();
        Field() {
            BnCtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
            BnPtr t = bn();
            // A new BIGNUM is zero, so setting bit 255 gives 2^255, and taking off 19 leaves p.
            BN_set_bit(p.get(), 255);
            BN_sub_word(p.get(), 19);
            BN_set_word(t.get(), 121666);
            // Division mod p is multiplication by the inverse: d first becomes 121665/121666, and
            // subtracting it from p below supplies the minus sign.
            BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
            BN_set_word(t.get(), 121665);
            BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
            BN_sub(d.get(), p.get(), d.get());
            BN_sub(half.get(), p.get(), BN_value_one());
            // This is the exponent of Euler's criterion, used at the end of the check.
            BN_rshift1(half.get(), half.get());
        }
    };
    static const Field f;

    crypto::Hash32 le = bytes;
    // In the ed25519 encoding the top bit of the last byte is the sign of x and not part of y.
    le[31] &= 0x7f;
    BnCtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
    BnPtr y = bn(), y2 = bn(), u = bn(), v = bn(), w = bn();
    BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get());
    BN_mod_sqr(y2.get(), y.get(), f.p.get(), ctx.get());
    // Here u = y^2 - 1 and v = d y^2 + 1, the two halves of the fraction for x^2. Working with
    // their product avoids a costly inversion.
    BN_mod_sub(u.get(), y2.get(), BN_value_one(), f.p.get(), ctx.get());
    BN_mod_mul(v.get(), f.d.get(), y2.get(), f.p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), BN_value_one(), f.p.get(), ctx.get());
    // u/v is a square exactly when u*v is (v is never 0: -1/d is no square).
    BN_mod_mul(w.get(), u.get(), v.get(), f.p.get(), ctx.get());
    // Zero means y is 1 or -1 and x is 0, which is a valid point. It needs its own exit because
    // the power below would give 0, not 1, and the point would be reported as off the curve.
    if (BN_is_zero(w.get())) return true;
    // By Euler's criterion the power is 1 for a non-zero square and p - 1 for a non-square.
    BN_mod_exp(w.get(), w.get(), f.half.get(), f.p.get(), ctx.get());
    return BN_is_one(w.get());
}

std::string base64(ByteView bytes) {
    // Every started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
    // terminating NUL, hence the extra one. For 65 bytes that is 4 * 22 + 1 = 89, and the resize
    // below cuts it to 88.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The member `key` of an object, or nullptr.
const nlohmann::json* member(const nlohmann::json* j, const char* key) {
    // Accepting null lets lookups be nested without a check at each level. The pointer returned
    // points into the document passed in, so that document must outlive it.
    if (!j || !j->is_object()) return nullptr;
    auto it = j->find(key);
    return it == j->end() ? nullptr : &*it;
}

}  // namespace

// ---- Transactions ----

void push_short_vec_length(Bytes& out, std::size_t length) {
    auto rest = static_cast<std::uint16_t>(length);
    for (;;) {
        const auto low = static_cast<std::uint8_t>(rest & 0x7f);
        rest = static_cast<std::uint16_t>(rest >> 7);
        if (rest == 0) {
            out.push_back(low);
            return;
        }
        out.push_back(low | 0x80);
    }
}

// Collects every key the instructions mention once, sorts the keys by privilege, and writes the
// message in which instructions refer to keys by position. The key list is returned beside the
// bytes.
CompiledMessage compile_message(const std::vector<Instruction>& instructions, const Pubkey& fee_payer,
                                const Pubkey& recent_blockhash) {
    std::vector<AccountMeta> keys;
    auto add = [&keys](const Pubkey& key, bool signer, bool writable) {
        auto it = std::find_if(keys.begin(), keys.end(), [&](const AccountMeta& m) { return m.pubkey == key; });
        if (it == keys.end()) {
            keys.push_back(AccountMeta{signer, writable, key});
        } else {
            // A key used several times keeps the strongest rights any use asked for. In a token
            // transfer the owner is a read-only signer of the transfer but also the fee payer, so
            // it stays writable.
            it->is_signer = it->is_signer || signer;
            it->is_writable = it->is_writable || writable;
        }
    };
    // The fee payer must be the first key. It is added first with both rights, so it has the
    // lowest rank, and the stable sort keeps it ahead of other writable signers.
    add(fee_payer, true, true);
    for (const auto& ins : instructions) {
        for (const auto& a : ins.accounts) add(a.pubkey, a.is_signer, a.is_writable);
        // Programs are listed as keys too, without signing or write rights.
        add(ins.program_id, false, false);
    }

    // Writable signers, read-only signers, writable others, read-only others.
    auto rank = [](const AccountMeta& m) { return (m.is_signer ? 0 : 2) + (m.is_writable ? 0 : 1); };
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const AccountMeta& a, const AccountMeta& b) { return rank(a) < rank(b); });

    CompiledMessage out;
    std::uint8_t signers = 0, readonly_signers = 0, readonly_others = 0;
    for (const auto& m : keys) {
        if (m.is_signer) ++signers;
        if (m.is_signer && !m.is_writable) ++readonly_signers;
        if (!m.is_signer && !m.is_writable) ++readonly_others;
        out.account_keys.push_back(m.pubkey);
    }
    // Every key looked up here was added above, so the search finds it. Positions are those after
    // sorting, which is why indexes are not taken earlier.
    auto index_of = [&out](const Pubkey& key) {
        const auto it = std::find(out.account_keys.begin(), out.account_keys.end(), key);
        return static_cast<std::uint8_t>(it - out.account_keys.begin());
    };

    Bytes& msg = out.message;
    // For a native transfer between two different accounts the keys are sender, recipient and
    // system program, so the header is 1, 0, 1.
    msg = {signers, readonly_signers, readonly_others};
    push_short_vec_length(msg, out.account_keys.size());
    for (const auto& key : out.account_keys) msg.insert(msg.end(), key.begin(), key.end());
    // The blockhash has a fixed size and therefore no length prefix.
    msg.insert(msg.end(), recent_blockhash.begin(), recent_blockhash.end());
    push_short_vec_length(msg, instructions.size());
    // Instructions keep the order given, because they run in that order, and their accounts do
    // too, because programs identify accounts by position. Only the shared key list is sorted.
    for (const auto& ins : instructions) {
        msg.push_back(index_of(ins.program_id));
        push_short_vec_length(msg, ins.accounts.size());
        for (const auto& a : ins.accounts) msg.push_back(index_of(a.pubkey));
        push_short_vec_length(msg, ins.data.size());
        msg.insert(msg.end(), ins.data.begin(), ins.data.end());
    }
    return out;
}

// Puts a signature count and one 64-byte signature before the message, so the message starts at
// offset 65. The signature covers the message bytes exactly as sent; changing them afterwards
// invalidates it.
Result<Bytes> sign_message(ByteView message, ByteView secret_key) {
    FU_TRY(crypto::Ed25519Signature sig, crypto::sign_solana(message, secret_key));
    Bytes wire;
    wire.reserve(1 + sig.size() + message.size());
    // The count must equal the number of signers in the message header. Both builders below name a
    // single signer, the account that pays the fee.
    wire.push_back(1);
    wire.insert(wire.end(), sig.begin(), sig.end());
    wire.insert(wire.end(), message.begin(), message.end());
    return wire;
}

// The sender pays the fee and is the only signer, so secret_key must be the key of `from`.
Result<Bytes> build_native_transfer_wire(const Pubkey& from, const Pubkey& to, std::uint64_t lamports,
                                         const Pubkey& recent_blockhash, ByteView secret_key) {
    // The system program reads its instruction number as four little-endian bytes, hence the three
    // zeros. With the amount the data is 12 bytes long.
    Instruction transfer{.program_id = system_program(),
                         .accounts = {{true, true, from}, {false, true, to}},
                         .data = {kSystemTransfer, 0, 0, 0}};
    push_u64_le(transfer.data, lamports);
    const CompiledMessage compiled = compile_message({transfer}, from, recent_blockhash);
    return sign_message(compiled.message, secret_key);
}

// `owner` signs, pays the fee and holds `source`. `destination` is a token account and `recipient`
// the wallet it belongs to; the wallet is used only when the account is to be created.
Result<Bytes> build_spl_transfer_wire(const Pubkey& owner, const Pubkey& source, const Pubkey& destination,
                                      const Pubkey& recipient, const Pubkey& mint, std::uint64_t amount,
                                      std::uint8_t decimals, const Pubkey& recent_blockhash,
                                      ByteView secret_key, bool create) {
    std::vector<Instruction> instructions;
    // Creation goes first because the transfer after it needs the account to exist. Being
    // idempotent, it succeeds when the account is already there, so a caller need not be certain
    // that it is missing.
    if (create) {
        instructions.push_back(Instruction{.program_id = ata_program(),
                                           .accounts = {{true, true, owner},
                                                        {false, true, destination},
                                                        {false, false, recipient},
                                                        {false, false, mint},
                                                        {false, false, system_program()},
                                                        {false, false, token_program()}},
                                           .data = {kAtaCreateIdempotent}});
    }
    // The token program expects source, mint, destination and owner in exactly this order.
    Instruction transfer{.program_id = token_program(),
                         .accounts = {{false, true, source},
                                      {false, false, mint},
                                      {false, true, destination},
                                      {true, false, owner}},
                         .data = {kTokenTransferChecked}};
    push_u64_le(transfer.data, amount);
    // The program compares the decimals with the mint's and rejects the transfer if they differ,
    // so an amount scaled wrongly does not go through. The data is 1 + 8 + 1 = 10 bytes.
    transfer.data.push_back(decimals);
    instructions.push_back(std::move(transfer));
    const CompiledMessage compiled = compile_message(instructions, owner, recent_blockhash);
    return sign_message(compiled.message, secret_key);
}

// Hashes owner, token program, mint, a bump byte, the associated token program and a marker, and
// returns the first hash that is no curve point. Such an address can have no private key, so only
// the program can act for it.
Pubkey derive_associated_token_address(const Pubkey& owner, const Pubkey& mint) {
    Bytes seed;
    seed.reserve(32 * 4 + 1 + kPdaMarker.size());
    seed.insert(seed.end(), owner.begin(), owner.end());
    seed.insert(seed.end(), token_program().begin(), token_program().end());
    seed.insert(seed.end(), mint.begin(), mint.end());
    // Remembers where the bump byte sits, offset 96 after three 32-byte keys, so that each round
    // rewrites one byte instead of building the seed again.
    const std::size_t bump_at = seed.size();
    seed.push_back(0);
    seed.insert(seed.end(), ata_program().begin(), ata_program().end());
    seed.insert(seed.end(), kPdaMarker.begin(), kPdaMarker.end());
    // The search must go down from 255: the network uses the highest bump that works, and another
    // order could give a different address.
    for (int bump = 255; bump >= 0; --bump) {
        seed[bump_at] = static_cast<std::uint8_t>(bump);
        const crypto::Hash32 hash = crypto::sha256(seed);
        if (!is_on_curve(hash)) return hash;
    }
    return Pubkey{};
}

// Turns decimal text into the token's smallest units using integers only, so nothing is rounded.
// "1.5" with 6 decimals has whole part 1 and fraction "5", padded to "500000"; the scale is
// 1,000,000, and the result is 1,500,000.
Result<std::uint64_t> amount_to_raw(std::string_view amount, std::uint8_t decimals) {
    const std::string_view text = utf8::trim_white_space(amount);
    if (text.empty()) return err("empty amount");
    const auto dot = text.find('.');
    // Without a dot substr takes the whole text. A dot may also come first or last: ".5" and "5."
    // are both read.
    const std::string_view whole_text = text.substr(0, dot);
    std::string fraction(dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1));
    if (fraction.find('.') != std::string::npos) return err(fmt::format("invalid amount: {}", text));
    // Digits beyond `decimals` are dropped unread.
    fraction.resize(decimals, '0');

    // Quotes the trimmed amount along with the digit reader's reason, so the whole and the
    // fraction parts report errors in the same form.
    auto invalid = [text](const NetError& e) {
        return fail(NetError::from_text(fmt::format("invalid amount '{}': {}", text, e.message.value_or(""))));
    };
    std::uint64_t whole = 0;
    if (!whole_text.empty()) {
        auto parsed = parse_u64(whole_text);
        if (!parsed) return invalid(parsed.error());
        whole = *parsed;
    }
    std::uint64_t frac = 0;
    // The fraction is empty only when the token has no decimals, as the resize pads it in all
    // other cases.
    if (!fraction.empty()) {
        auto parsed = parse_u64(fraction);
        if (!parsed) return invalid(parsed.error());
        frac = *parsed;
    }
    // The scale is ten to the power of `decimals`. 10^19 still fits in 64 bits and 10^20 does not,
    // so 20 or more decimals end here with an error.
    std::uint64_t scale = 1;
    for (unsigned i = 0; i < decimals; ++i)
        if (__builtin_mul_overflow(scale, 10u, &scale)) return err("amount too large");
    std::uint64_t raw = 0;
    if (__builtin_mul_overflow(whole, scale, &raw) || __builtin_add_overflow(raw, frac, &raw))
        return err("amount too large");
    return raw;
}

std::string raw_to_amount(std::uint64_t raw, std::uint8_t decimals) {
    // The same text rules as EVM amounts.
    evm::U256 value{};
    // Fills the last eight bytes of a big-endian 256-bit number, lowest byte at index 31. 258 puts
    // 2 at index 31 and 1 at index 30; the leading bytes stay zero.
    for (int i = 31; i >= 24; --i, raw >>= 8) value[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(raw);
    return evm::u256_to_amount(value, decimals);
}

// Any base58 text of exactly 32 bytes is accepted, with white space around it allowed. Whether the
// bytes are a curve point is not asked, as derived token accounts are addresses too.
Result<Pubkey> pubkey_from_base58(std::string_view address) {
    auto bytes = crypto::bs58::decode(utf8::trim_white_space(address)).into_vec();
    if (!bytes) return fail(NetError::from_text(fmt::format("invalid base58 address: {}", bytes.error().to_string())));
    if (bytes->size() != 32)
        return err(fmt::format("invalid Solana address '{}': expected 32 bytes, got {}", address, bytes->size()));
    Pubkey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

bool is_valid_address(std::string_view address) { return pubkey_from_base58(address).has_value(); }

// ---- JSON-RPC client ----

namespace {

// The reply's "result" (null included); any "error" member fails.
Result<nlohmann::json> result_of(std::string_view method, const json::Value& doc) {
    FU_TRY(nlohmann::json reply, json::read_record<nlohmann::json>(doc));
    if (const nlohmann::json* error = member(&reply, "error")) {
        // Stays 0 when the code is absent, is no integer or does not fit. The call fails all the
        // same, with that 0 in the text.
        std::int64_t code = 0;
        if (const nlohmann::json* c = member(error, "code")) {
            // The JSON library stores non-negative integers as unsigned and negative ones, such as
            // -32000, as signed, so both kinds are read.
            if (c->is_number_unsigned()) {
                const auto u = c->get<std::uint64_t>();
                if (u <= static_cast<std::uint64_t>(INT64_MAX)) code = static_cast<std::int64_t>(u);
            } else if (c->is_number_integer()) {
                code = c->get<std::int64_t>();
            }
        }
        const nlohmann::json* message = member(error, "message");
        return err(fmt::format("RPC error in {} ({}): {}", method, code,
                                  message && message->is_string() ? message->get<std::string>() : "unknown"));
    }
    const nlohmann::json* result = member(&reply, "result");
    if (!result) return fail(NetError::from_text(fmt::format("RPC response for {} missing result", method)));
    return *result;
}

// The status of the one signature asked; none while the node has no status.
Result<std::optional<nlohmann::json>> signature_status(const json::Value& reply, std::string_view signature) {
    FU_TRY(nlohmann::json result, result_of("getSignatureStatuses", reply));
    const nlohmann::json* value = member(&result, "value");
    if (!value || !value->is_array()) return std::optional<nlohmann::json>();
    // One status per signature asked, in their order: a list of another
    // length answers another question.
    if (value->size() != 1)
        return fail(NetError::from_text(fmt::format("getSignatureStatuses for {} answered {} statuses, not one",
                                                    signature, value->size())));
    const nlohmann::json& status = value->front();
    // The node puts null in the list for a signature it does not know.
    if (!status.is_object()) return std::optional<nlohmann::json>();
    return std::optional<nlohmann::json>(status);
}

}  // namespace

SolanaRpcClient::SolanaRpcClient(asio::any_io_executor executor, std::string_view url)
    : http_(std::move(executor), url) {}

SolanaRpcClient SolanaRpcClient::with_timeout(asio::any_io_executor executor, std::string_view url,
                                              std::uint64_t timeout_secs) {
    return SolanaRpcClient(http::HttpClient::with_timeout(std::move(executor), url, timeout_secs));
}

// read_call is handed the id counter itself and not one id, so that it can draw a new id for each
// request it sends.
asio::awaitable<Result<nlohmann::json>> SolanaRpcClient::call(std::string method, nlohmann::json params) {
    auto exchanged = co_await rpc::read_call(http_, next_id_, method, std::move(params), {});
    if (!exchanged.reply) co_return fail(std::move(exchanged.reply.error()));
    co_return result_of(method, *exchanged.reply);
}

// Posts the transaction a single time and leaves the sorting of what came back to
// rpc::sort_sent_once. A lost reply does not show whether the node took the transaction, so that
// case has to stay visible to the callers.
asio::awaitable<rpc::SentOnce> SolanaRpcClient::send_once(Bytes wire) {
    const std::string method = "sendTransaction";
    nlohmann::json options = {{"encoding", "base64"}, {"preflightCommitment", "confirmed"}, {"skipPreflight", false}};
    // fetch_add returns the value before the increment, so every request gets an id of its own.
    // The id is kept aside below to match the reply against.
    RpcRequest body{.method = method,
                    .params = nlohmann::json::array({base64(wire), std::move(options)}),
                    .id = next_id_.fetch_add(1)};
    const std::uint64_t id = body.id;
    std::string path;  // the node URL itself
    // ordered_json keeps members in the order they were inserted, where the plain JSON type would
    // sort them by name.
    std::string text = json::to_compact(nlohmann::ordered_json(body));
    auto sent = co_await http_.post_once(std::move(path), std::move(text));
    co_return rpc::sort_sent_once(method, id, std::move(sent));
}

// Returns the signature the node answered with and turns every other outcome into an error. An
// error here does not prove that the transaction stayed out; broadcast_transaction keeps that
// distinction.
asio::awaitable<Result<std::string>> SolanaRpcClient::send_transaction(Bytes wire) {
    auto sent = co_await send_once(std::move(wire));
    if (sent.kind != rpc::SentOnce::Kind::Answered) co_return fail(std::move(sent.error));
    if (!sent.result.is_string()) co_return fail(NetError::from_text("sendTransaction response missing signature"));
    co_return sent.result.get<std::string>();
}

// Tells "the node does not know it" from "the node gave no usable answer", and passes on the HTTP
// status in either case.
asio::awaitable<rpc::Lookup> SolanaRpcClient::lookup_signature(std::string signature) {
    // Without searchTransactionHistory a node looks only in its cache of recent statuses, and an
    // older transaction would seem unknown.
    nlohmann::json params =
        nlohmann::json::array({nlohmann::json::array({signature}), {{"searchTransactionHistory", true}}});
    auto exchanged = co_await rpc::read_call(http_, next_id_, "getSignatureStatuses", std::move(params), {});
    using Kind = rpc::Lookup::Kind;
    if (!exchanged.reply) co_return rpc::Lookup{Kind::NoAnswer, exchanged.status, std::move(exchanged.reply.error())};
    auto status = signature_status(*exchanged.reply, signature);
    // A reply that arrived but makes no sense is NoAnswer, never NotKnown: taking it for "not
    // known" could lead a caller to send again.
    if (!status) co_return rpc::Lookup{Kind::NoAnswer, exchanged.status, std::move(status.error())};
    // Known means only that a status exists. A transaction that ran and failed has one too.
    co_return rpc::Lookup{*status ? Kind::Known : Kind::NotKnown, exchanged.status, {}};
}

// Makes the same request as lookup_signature but returns the status object, for callers that need
// to see how the transaction ended.
asio::awaitable<Result<std::optional<nlohmann::json>>> SolanaRpcClient::get_signature_status(std::string signature) {
    nlohmann::json params =
        nlohmann::json::array({nlohmann::json::array({signature}), {{"searchTransactionHistory", true}}});
    auto exchanged = co_await rpc::read_call(http_, next_id_, "getSignatureStatuses", std::move(params), {});
    if (!exchanged.reply) co_return fail(std::move(exchanged.reply.error()));
    co_return signature_status(*exchanged.reply, signature);
}

// False means the node answered and has no status for the signature. No answer is an error, so the
// two cannot be confused.
asio::awaitable<Result<bool>> SolanaRpcClient::knows_signature(std::string signature) {
    const rpc::Lookup found = co_await lookup_signature(std::move(signature));
    if (found.kind == rpc::Lookup::Kind::NoAnswer) co_return fail(found.error);
    co_return found.kind == rpc::Lookup::Kind::Known;
}

// A transaction's id on Solana is its first signature, so it can be read from the bytes before
// sending. Anything too short to hold the count byte and 64 signature bytes, 65 in all, gives an
// empty string.
std::string first_signature(const Bytes& wire) {
    // The wire starts with the signature count (one byte below 128), then the signatures.
    constexpr std::size_t kSignature = 64;
    return wire.size() > kSignature && wire[0] >= 1 && wire[0] < 128
               ? crypto::base58_encode(ByteView(wire.data() + 1, kSignature))
               : std::string();
}

// Like send_transaction, but reports an outcome together with the transaction's own id, so the
// caller can look it up when the answer was lost.
asio::awaitable<rpc::Broadcast> SolanaRpcClient::broadcast_transaction(Bytes wire) {
    // Must come before the send, which moves the bytes away.
    std::string own = first_signature(wire);
    auto sent = co_await send_once(std::move(wire));
    co_return rpc::settle_broadcast(std::move(sent), std::move(own), "sendTransaction response missing signature");
}

asio::awaitable<Result<std::string>> SolanaRpcClient::get_latest_blockhash() {
    std::string method = "getLatestBlockhash";
    nlohmann::json options = {{"commitment", "confirmed"}};
    nlohmann::json params = nlohmann::json::array({std::move(options)});
    FU_CO_TRY(nlohmann::json result, co_await call(std::move(method), std::move(params)));
    // The nested lookup gives null if either level is missing, so the one check below covers both.
    const nlohmann::json* hash = member(member(&result, "value"), "blockhash");
    if (!hash || !hash->is_string())
        co_return fail(NetError::from_text("getLatestBlockhash response missing blockhash"));
    co_return hash->get<std::string>();
}

// Returns the first account the node lists for this owner and mint. An empty list, or an entry
// without the expected nesting, means no account and not an error; errors come only from the call
// itself.
asio::awaitable<Result<std::optional<TokenAccountBalance>>> SolanaRpcClient::get_token_account(std::string owner,
                                                                                                std::string mint) {
    std::string method = "getTokenAccountsByOwner";
    nlohmann::json filter = {{"mint", std::move(mint)}};
    nlohmann::json options = {{"commitment", "confirmed"}, {"encoding", "jsonParsed"}};
    nlohmann::json params = nlohmann::json::array({std::move(owner), std::move(filter), std::move(options)});
    FU_CO_TRY(nlohmann::json result, co_await call(std::move(method), std::move(params)));

    using None = std::optional<TokenAccountBalance>;
    const nlohmann::json* value = member(&result, "value");
    if (!value || !value->is_array() || value->empty()) co_return None();
    const nlohmann::json& first = value->front();
    const nlohmann::json* token_amount = &first;
    // Walks down one level at a time to the balance, which the jsonParsed encoding nests this
    // deep.
    for (const char* step : {"account", "data", "parsed", "info", "tokenAmount"}) {
        token_amount = member(token_amount, step);
        if (!token_amount) co_return None();
    }

    TokenAccountBalance balance;
    if (const auto* key = member(&first, "pubkey"); key && key->is_string()) balance.pubkey = key->get<std::string>();
    // The amount arrives as decimal text, since a 64-bit value can exceed what many JSON readers
    // hold exactly. Text that does not parse counts as 0.
    if (const auto* amount = member(token_amount, "amount"); amount && amount->is_string())
        balance.amount = parse_u64(amount->get_ref<const std::string&>()).value_or(0);
    if (const auto* decimals = member(token_amount, "decimals")) {
        if (decimals->is_number_unsigned())
            balance.decimals = static_cast<std::uint8_t>(decimals->get<std::uint64_t>());
        else if (decimals->is_number_integer() && decimals->get<std::int64_t>() >= 0)
            balance.decimals = static_cast<std::uint8_t>(decimals->get<std::int64_t>());
    }
    const auto* ui = member(token_amount, "uiAmountString");
    // The node's own display text is passed on as it is, with "0" when it is absent.
    balance.ui_amount_string = ui && ui->is_string() ? ui->get<std::string>() : "0";
    co_return balance;
}

}  // namespace fennimar_utils::solana
