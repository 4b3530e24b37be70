/*
 * Turns JSON into a typed user action and applies it to the server state. Reading first settles
 * the tag, then collects that variant's fields from either an object or an array, and any mismatch
 * ends in an error tied to the offending value. Applying visits the variant: settings changes are
 * saved at once, and unlocking or locking replaces or clears the wallet keys held in memory. The
 * tag table links both halves, since its order has to match the variant's alternatives.
 */
#include "state/actions.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <functional>
#include <vector>

#include "wallet/session.hpp"

namespace velantrine::server::state {

// The UI's Unlock opens the wallet files with the loader of the REST unlock:
// seed.json alone would let any passphrase "unlock" a wallet kept in key.json.
// Tests may install a stand-in over it.
[[maybe_unused]] static const bool kWalletUnlockInstalled = (set_seed_unlocker(wallet::unlock_wallet), true);

namespace json = fennimar_utils::json;
using fennimar_utils::Result;
using fennimar_utils::Status;

namespace {

// tag() indexes this table with the variant's index, so the order here must equal the order of
// alternatives in UserAction::value. It is also the list of tags that read_tag accepts and names
// in its error.
constexpr std::array<std::string_view, 11> kTags{
    "Navigate", "UpdateSettings", "FundAgent",     "Withdraw", "PurchaseCredits",      "SubscribeNews",
    "UnsubscribeNews", "Unlock",  "Lock",          "SetMetricsWindow", "SetMetricsChartPreset"};

// The kind of a value without its content.
std::string_view kind_name(const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::Null: return "null";
        case json::Value::Kind::Bool: return "boolean";
        case json::Value::Kind::Integer:
        case json::Value::Kind::Unsigned: return "integer";
        case json::Value::Kind::Float: return "floating point";
        case json::Value::Kind::String: return "string";
        case json::Value::Kind::Array: return "sequence";
        case json::Value::Kind::Object: return "map";
    }
    return "value";
}

// "member `x`: invalid type: integer, expected a string at line 1 column 9"
Status read_text(const json::Value& v, std::string_view name, std::string& out) {
    if (!v.is_string())
        return fennimar_utils::fail(json::error_at(
            v, "member `" + std::string(name) + "`: invalid type: " + std::string(kind_name(v)) + ", expected a string"));
    out = v.as_string();
    return {};
}

// Pairs a field's name with the function that stores it. Object input looks fields up by name;
// array input goes by position, so the order of a variant's specs is part of its format.
struct FieldSpec {
    std::string_view name;
    std::function<Status(const json::Value&)> read;
};

FieldSpec text(std::string_view name, std::string& out) {
    // The closure keeps a reference to out, so the target must live until read_fields returns.
    // Callers pass members of a local that is still in scope.
    return {name, [name, &out](const json::Value& v) { return read_text(v, name, out); }};
}

// Reads the variant's fields from the object beside "type", or from the array after the tag.
Status read_fields(const json::Value& v, std::string_view tag, const std::vector<FieldSpec>& fields) {
    if (v.is_array()) {
        // The tag takes the first place: ["Withdraw","A","5"] has three items and gives 2 fields,
        // read from indexes 1 and 2. read_tag has already refused an empty array, so the
        // subtraction cannot wrap.
        const std::size_t given = v.items().size() - 1;
        if (given != fields.size())
            return fennimar_utils::fail(json::error_at(
                v, "invalid length " + std::to_string(given) + ", expected " + std::to_string(fields.size()) +
                       " field(s) of variant `" + std::string(tag) + "`"));
        for (std::size_t i = 0; i < fields.size(); ++i) FU_CHECK(fields[i].read(v.items()[i + 1]));
        return {};
    }
    json::RecordReader r(v, "struct variant UserAction");
    for (const auto& f : fields) r.custom(f.name, json::Presence::Required, f.read);
    return r.finish();
}

Result<std::string_view> read_tag(const json::Value& v) {
    const json::Value* tag = nullptr;
    if (v.is_object()) {
        // The loop goes on after the first "type" so that a second one is reported instead of
        // being silently ignored.
        for (const auto& m : v.members()) {
            if (m.key != "type") continue;
            if (tag) return fennimar_utils::fail(json::error_at(m.value, "duplicate field `type`"));
            tag = &m.value;
        }
        if (!tag) return fennimar_utils::fail(json::error_at(v, "missing field `type`"));
    } else if (v.is_array()) {
        if (v.items().empty())
            return fennimar_utils::fail(json::error_at(v, "invalid length 0, expected a tag and its fields"));
        tag = &v.items()[0];
    } else {
        return fennimar_utils::fail(json::error_at(
            v, "invalid type: " + std::string(kind_name(v)) + ", expected internally tagged enum UserAction"));
    }
    if (!tag->is_string())
        return fennimar_utils::fail(
            json::error_at(*tag, "invalid type: " + std::string(kind_name(*tag)) + ", expected variant identifier"));
    // Returns the table's own entry and not the text in v, so the result stays valid after the
    // parsed document is gone.
    for (auto t : kTags)
        if (t == tag->as_string()) return t;
    return fennimar_utils::fail(json::error_at(
        *tag, "unknown variant `" + tag->as_string() + "`, expected " + json::one_of(kTags)));
}

}  // namespace

std::string_view UserAction::tag() const { return kTags[value.index()]; }

Result<UserAction> read_user_action(const json::Value& v) {
    FU_TRY(const std::string_view tag, read_tag(v));
    using A = UserAction;
    if (tag == "Navigate") {
        A::Navigate a;
        FU_CHECK(read_fields(v, tag, {text("view", a.view)}));
        return A{std::move(a)};
    }
    if (tag == "UpdateSettings") {
        auto settings = std::make_unique<Settings>();
        // Settings has its own reader, so this field is built by hand instead of through text().
        FU_CHECK(read_fields(v, tag, {{"settings", [&](const json::Value& x) { return json::read_value(x, *settings); }}}));
        return A{A::UpdateSettings{std::move(settings)}};
    }
    if (tag == "FundAgent") {
        A::FundAgent a;
        FU_CHECK(read_fields(v, tag, {text("agent_wallet_id", a.agent_wallet_id), text("token", a.token),
                                      text("amount", a.amount)}));
        return A{std::move(a)};
    }
    if (tag == "Withdraw") {
        A::Withdraw a;
        FU_CHECK(read_fields(v, tag, {text("token", a.token), text("amount", a.amount)}));
        return A{std::move(a)};
    }
    if (tag == "PurchaseCredits") {
        A::PurchaseCredits a;
        FU_CHECK(read_fields(v, tag, {text("token", a.token), text("amount", a.amount)}));
        return A{std::move(a)};
    }
    if (tag == "Unlock") {
        std::string passphrase;
        // The status is kept and checked only after the passphrase has moved into SecretText and
        // the local string has been wiped. Checking it at once would return early on an error and
        // skip the wipe; a moved-from string may still hold characters.
        auto st = read_fields(v, tag, {text("passphrase", passphrase)});
        A::Unlock a{SecretText(std::move(passphrase))};
        fennimar_utils::crypto::secure_wipe(passphrase);
        FU_CHECK(st);
        return A{std::move(a)};
    }
    if (tag == "SetMetricsWindow") {
        A::SetMetricsWindow a;
        FU_CHECK(read_fields(v, tag, {text("window", a.window)}));
        return A{std::move(a)};
    }
    if (tag == "SetMetricsChartPreset") {
        A::SetMetricsChartPreset a;
        FU_CHECK(read_fields(v, tag, {text("preset", a.preset)}));
        return A{std::move(a)};
    }
    // The tags that reach this point carry no fields, so the array form must be just ["Lock"]. The
    // last return stands for Lock without a test: a new entry in kTags needs its own branch above,
    // or it would be read as Lock.
    FU_CHECK(read_fields(v, tag, {}));
    if (tag == "SubscribeNews") return A{A::SubscribeNews{}};
    if (tag == "UnsubscribeNews") return A{A::UnsubscribeNews{}};
    return A{A::Lock{}};
}

Result<UserAction> parse_user_action(std::string_view text) {
    FU_TRY(auto v, json::parse(text));
    return read_user_action(v);
}

namespace {
// Exact and case-sensitive: "24h" does not match "24H".
bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
    for (auto a : accepted)
        if (a == value) return true;
    return false;
}
}  // namespace

// Takes the action by value so that the visitor can move strings and settings out of it. Each
// return inside the visitor leaves only the lambda, which here also ends the handling.
void AppState::handle_action(UserAction action) {
    using A = UserAction;
    // A failed save is logged and goes no further: the new settings stay in effect in memory, and
    // the caller is not told.
    const auto save_settings = [this] {
        if (auto st = save(); !st) spdlog::error("Failed to save settings: {}", st.error().to_string());
    };
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, A::Navigate>) {
                spdlog::info("TUI navigated to: {}", a.view);
                // Recomputed on each navigation, so going to a view of another name clears the
                // flag.
                metrics_view_open = a.view == "Metrics";
            } else if constexpr (std::is_same_v<T, A::UpdateSettings>) {
                // Replaces the settings as a whole; nothing is merged with the old values.
                data.settings = std::move(*a.settings);
                save_settings();
            } else if constexpr (std::is_same_v<T, A::FundAgent>) {
                spdlog::info("Fund agent {} with {} {}", a.agent_wallet_id, a.amount, a.token);
            } else if constexpr (std::is_same_v<T, A::Withdraw>) {
                spdlog::info("Withdraw {} {} to cold wallet", a.amount, a.token);
            } else if constexpr (std::is_same_v<T, A::PurchaseCredits>) {
                spdlog::info("Purchase ${} credits with {}", a.amount, a.token);
            } else if constexpr (std::is_same_v<T, A::SubscribeNews>) {
                spdlog::info("Subscribe to news feed");
            } else if constexpr (std::is_same_v<T, A::UnsubscribeNews>) {
                spdlog::info("Unsubscribe from news feed");
            } else if constexpr (std::is_same_v<T, A::Unlock>) {
                spdlog::info("Unlock wallet session requested");
                auto session = unlock_seed(a.passphrase.value());
                if (session) {
                    // The keys go in before the session is marked active, and the count logged
                    // below is taken from the installed set.
                    install_wallet_keys(std::move(*session));
                    session_active = true;
                    spdlog::info("Wallet session unlocked ({} wallets)", evm_keys.size());
                } else {
                    // A wrong passphrase also ends a session that was open.
                    spdlog::error("Unlock failed: {}", session.error().to_string());
                    clear_wallet_keys();
                    session_active = false;
                }
            } else if constexpr (std::is_same_v<T, A::Lock>) {
                spdlog::info("Locking wallet session");
                // Goes further than a failed unlock: the passphrase, master key and external
                // address are dropped too, and emptying admin_tokens removes the local API's
                // bearer keys.
                clear_wallet_keys();
                session_passphrase.reset();
                master_key.reset();
                external_address.reset();
                session_active = false;
                admin_tokens.clear();
            } else if constexpr (std::is_same_v<T, A::SetMetricsWindow>) {
                // An unknown window is dropped without a log line, a change or a save. The value
                // is logged before the move below, which leaves a.window unspecified.
                if (!one_of(a.window, {"1H", "24H", "7D", "30D"})) return;
                spdlog::info("Metrics window set to {}", a.window);
                data.settings.metrics_window = std::move(a.window);
                save_settings();
            } else if constexpr (std::is_same_v<T, A::SetMetricsChartPreset>) {
                if (!one_of(a.preset, {"usage", "cost", "all"})) return;
                spdlog::info("Metrics chart preset set to {}", a.preset);
                data.settings.metrics_chart_preset = std::move(a.preset);
                save_settings();
            }
        },
        action.value);
}

}  // namespace velantrine::server::state
