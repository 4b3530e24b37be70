#include "watch/records.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>

namespace velantrine::server::watch {

namespace fu = fennimar_utils;
using fu::Status;

Status read_json(const json::Value& v, WatchStats& s) {
    json::RecordReader r(v, "struct WatchStats");
    r.required("battery_pct", s.battery_pct).required("ping_ms", s.ping_ms).required("steps", s.steps);
    r.required("heart_rate", s.heart_rate).required("ts", s.ts);
    return r.finish();
}
Status read_json(const json::Value& v, PairRequest& p) {
    json::RecordReader r(v, "struct PairRequest");
    r.required("code", p.code).defaulted("name", p.name).defaulted("watch_id", p.watch_id);
    return r.finish();
}
Status read_json(const json::Value& v, ActiveBody& b) {
    json::RecordReader r(v, "struct ActiveBody");
    r.required("persona_id", b.persona_id);
    return r.finish();
}
Status read_json(const json::Value& v, ChatCreateBody& b) {
    json::RecordReader r(v, "struct ChatCreateBody");
    r.defaulted("name", b.name);
    return r.finish();
}
Status read_json(const json::Value& v, DeletePersonaBody& b) {
    json::RecordReader r(v, "struct DeletePersonaBody");
    r.required("persona_id", b.persona_id);
    return r.finish();
}
Status read_json(const json::Value& v, SkillAction& b) {
    json::RecordReader r(v, "struct SkillAction");
    r.required("persona_id", b.persona_id).required("skill", b.skill).required("action", b.action);
    return r.finish();
}
Status read_json(const json::Value& v, ModelBody& b) {
    json::RecordReader r(v, "struct ModelBody");
    r.required("persona_id", b.persona_id).required("model", b.model);
    return r.finish();
}
Status read_json(const json::Value& v, ChatRequest& b) {
    json::RecordReader r(v, "struct ChatRequest");
    r.required("persona_id", b.persona_id).required("message", b.message).optional("session_id", b.session_id);
    return r.finish();
}
Status read_json(const json::Value& v, ApproveBody& b) {
    json::RecordReader r(v, "struct ApproveBody");
    r.required("persona_id", b.persona_id).required("decision", b.decision).optional("session_id", b.session_id);
    return r.finish();
}
Status read_json(const json::Value& v, DetailsBody& b) {
    json::RecordReader r(v, "struct DetailsBody");
    r.required("persona_id", b.persona_id).optional("session_id", b.session_id).defaulted("ids", b.ids);
    r.optional("visible", b.visible);
    return r.finish();
}
Status read_json(const json::Value& v, MessageDetailsBody& b) {
    json::RecordReader r(v, "struct MessageDetailsBody");
    r.required("persona_id", b.persona_id).optional("session_id", b.session_id).defaulted("ids", b.ids);
    return r.finish();
}

namespace {

// Form decoding: "+" is a blank, then percent escapes.
std::optional<std::string> form_decode(std::string_view raw) {
    std::string spaced(raw);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    auto pct = boost::urls::make_pct_string_view(spaced);
    if (!pct) return std::nullopt;
    std::string out;
    for (char c : pct->decode()) out.push_back(c);
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

QueryReader::QueryReader(std::string_view query) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        const auto eq = part.find('=');
        auto key = form_decode(part.substr(0, eq));
        auto value = form_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        if (!key || !value) {
            error_ = "invalid percent-encoding in query";
            return;
        }
        pairs_.emplace_back(std::move(*key), std::move(*value));
    }
}

std::optional<std::string> QueryReader::take(std::string_view key, bool required) {
    std::optional<std::string> found;
    for (const auto& [k, v] : pairs_) {
        if (k != key) continue;
        if (found) {
            if (!error_) error_ = "duplicate field `" + std::string(key) + "`";
            return std::nullopt;
        }
        found = v;
    }
    if (!found && required && !error_) error_ = "missing field `" + std::string(key) + "`";
    return found;
}

QueryReader& QueryReader::required(std::string_view key, std::string& out) {
    if (auto v = take(key, true)) out = std::move(*v);
    return *this;
}
QueryReader& QueryReader::optional(std::string_view key, std::optional<std::string>& out) {
    out = take(key, false);
    return *this;
}
QueryReader& QueryReader::defaulted(std::string_view key, std::string& out) {
    if (auto v = take(key, false)) out = std::move(*v);
    return *this;
}
QueryReader& QueryReader::optional(std::string_view key, std::optional<std::uint64_t>& out) {
    if (auto v = take(key, false)) {
        out = parse_u64(*v);
        if (!out && !error_) error_ = "invalid digit found in string for `" + std::string(key) + "`";
    }
    return *this;
}
QueryReader& QueryReader::defaulted(std::string_view key, std::uint64_t& out) {
    std::optional<std::uint64_t> v;
    optional(key, v);
    if (v) out = *v;
    return *this;
}
Status QueryReader::finish() const {
    if (error_) return fu::fail(fu::NetError::from_text(*error_));
    return {};
}

fu::Result<RelayQuery> read_relay_query(std::string_view query) {
    RelayQuery q;
    QueryReader r(query);
    r.required("persona_id", q.persona_id).optional("session_id", q.session_id).optional("limit", q.limit);
    FU_CHECK(r.finish());
    return q;
}
fu::Result<PersonaQuery> read_persona_query(std::string_view query) {
    PersonaQuery q;
    QueryReader r(query);
    r.required("persona_id", q.persona_id);
    FU_CHECK(r.finish());
    return q;
}
fu::Result<EventsQuery> read_events_query(std::string_view query) {
    EventsQuery q;
    QueryReader r(query);
    r.required("persona_id", q.persona_id).optional("session_id", q.session_id).defaulted("cursor", q.cursor);
    FU_CHECK(r.finish());
    return q;
}
fu::Result<AudioQuery> read_audio_query(std::string_view query) {
    AudioQuery q;
    QueryReader r(query);
    r.defaulted("artifact_id", q.artifact_id).defaulted("path", q.path).defaulted("persona_id", q.persona_id);
    FU_CHECK(r.finish());
    return q;
}
fu::Result<DesktopActiveQuery> read_desktop_active_query(std::string_view query) {
    DesktopActiveQuery q;
    QueryReader r(query);
    r.defaulted("persona_id", q.persona_id);
    FU_CHECK(r.finish());
    return q;
}

net::Response bad_query(const fu::NetError& e) {
    return net::Response::error(400, "Query deserialize error: " + e.message.value_or(""));
}

}  // namespace velantrine::server::watch
