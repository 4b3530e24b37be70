// The watch API's request records: JSON bodies (read strictly: duplicates,
// null for a required or defaulted member, wrong types and trailing text are
// refused) and form-encoded queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/json.hpp"
#include "watch/state.hpp"

namespace velantrine::server::watch {

namespace json = fennimar_utils::json;

struct PairRequest {
    std::string code;
    std::string name;
    std::string watch_id;
};
struct ActiveBody {
    std::string persona_id;
};
struct ChatCreateBody {
    std::string name;
};
struct DeletePersonaBody {
    std::string persona_id;
};
struct SkillAction {
    std::string persona_id, skill, action;
};
struct ModelBody {
    std::string persona_id, model;
};
struct ChatRequest {
    std::string persona_id;
    std::string message;
    std::optional<std::string> session_id;
};
struct ApproveBody {
    std::string persona_id;
    std::string decision;
    std::optional<std::string> session_id;
};
struct DetailsBody {
    std::string persona_id;
    std::optional<std::string> session_id;
    std::vector<std::string> ids;
    std::optional<bool> visible;
};
struct MessageDetailsBody {
    std::string persona_id;
    std::optional<std::string> session_id;
    std::vector<std::string> ids;
};

fennimar_utils::Status read_json(const json::Value& v, WatchStats& out);
fennimar_utils::Status read_json(const json::Value& v, PairRequest& out);
fennimar_utils::Status read_json(const json::Value& v, ActiveBody& out);
fennimar_utils::Status read_json(const json::Value& v, ChatCreateBody& out);
fennimar_utils::Status read_json(const json::Value& v, DeletePersonaBody& out);
fennimar_utils::Status read_json(const json::Value& v, SkillAction& out);
fennimar_utils::Status read_json(const json::Value& v, ModelBody& out);
fennimar_utils::Status read_json(const json::Value& v, ChatRequest& out);
fennimar_utils::Status read_json(const json::Value& v, ApproveBody& out);
fennimar_utils::Status read_json(const json::Value& v, DetailsBody& out);
fennimar_utils::Status read_json(const json::Value& v, MessageDetailsBody& out);

// Reads a query string as an HTML form into declared keys: a declared key
// given twice, a missing required key, a bad percent escape or a bad integer
// fails. Integers are decimal digits with one optional leading "+" (after
// decoding, so a plain "+" has become a blank by then).
class QueryReader {
public:
    explicit QueryReader(std::string_view query);
    QueryReader& required(std::string_view key, std::string& out);
    QueryReader& optional(std::string_view key, std::optional<std::string>& out);
    QueryReader& defaulted(std::string_view key, std::string& out);
    QueryReader& optional(std::string_view key, std::optional<std::uint64_t>& out);
    QueryReader& defaulted(std::string_view key, std::uint64_t& out);
    fennimar_utils::Status finish() const;

private:
    std::optional<std::string> take(std::string_view key, bool required);
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::optional<std::string> error_;
};

struct RelayQuery {
    std::string persona_id;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> limit;
};
struct PersonaQuery {
    std::string persona_id;
};
struct EventsQuery {
    std::string persona_id;
    std::optional<std::string> session_id;
    std::uint64_t cursor = 0;
};
struct AudioQuery {
    std::string artifact_id, path, persona_id;
};
struct DesktopActiveQuery {
    std::string persona_id;
};

fennimar_utils::Result<RelayQuery> read_relay_query(std::string_view query);
fennimar_utils::Result<PersonaQuery> read_persona_query(std::string_view query);
fennimar_utils::Result<EventsQuery> read_events_query(std::string_view query);
fennimar_utils::Result<AudioQuery> read_audio_query(std::string_view query);
fennimar_utils::Result<DesktopActiveQuery> read_desktop_active_query(std::string_view query);

// The framework's 400 for a query that cannot be read.
net::Response bad_query(const fennimar_utils::NetError& e);

}  // namespace velantrine::server::watch
