// The UI's action messages (one per text frame of /ws/input) and how they are
// read from JSON; AppState::handle_action applies them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "state/settings_record.hpp"
#include "state/state.hpp"

namespace velantrine::server::state {

struct UserAction {
    struct Navigate {
        std::string view;
    };
    struct UpdateSettings {
        std::unique_ptr<Settings> settings;
    };
    struct FundAgent {
        std::string agent_wallet_id;
        std::string token;
        std::string amount;
    };
    struct Withdraw {
        std::string token;
        std::string amount;
    };
    struct PurchaseCredits {
        std::string token;
        std::string amount;
    };
    struct SubscribeNews {};
    struct UnsubscribeNews {};
    struct Unlock {
        SecretText passphrase;
    };
    struct Lock {};
    struct SetMetricsWindow {
        std::string window;
    };
    struct SetMetricsChartPreset {
        std::string preset;
    };

    std::variant<Navigate, UpdateSettings, FundAgent, Withdraw, PurchaseCredits, SubscribeNews, UnsubscribeNews,
                 Unlock, Lock, SetMetricsWindow, SetMetricsChartPreset>
        value;

    // The variant's tag ("Navigate", ...).
    std::string_view tag() const;
};

// An object tagged by its member "type" with the fields beside it, or an array
// [tag, fields...]. Errors name the member and position and never quote a
// field's value (an Unlock carries a passphrase).
fennimar_utils::Result<UserAction> read_user_action(const fennimar_utils::json::Value& v);
fennimar_utils::Result<UserAction> parse_user_action(std::string_view text);

}  // namespace velantrine::server::state
