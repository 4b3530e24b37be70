/*
 * Turns a model's weight declarations into a list of downloads. materialize_downloads fetches the
 * model record and hands it to plan_from_record, which parses the declarations, keeps those that
 * fit the quantization and passes each to resolve. resolve builds the addresses and targets, using
 * file_download for declared files, and checks the target names. The artifacts are then split into
 * base and variant, depending on whether an adapter is among them. The first error ends the work,
 * so a caller gets a whole plan or none.
 */
#include "provider/provisioning/declarations.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "fennimar_utils/http.hpp"

namespace velantrine::server::provider::provisioning {

namespace json = fennimar_utils::json;
using fennimar_utils::err;
using fennimar_utils::NetError;
using fennimar_utils::Result;
using fennimar_utils::Status;

namespace {

// The first element of the positional form is required.
Status require_first_element(const json::Value& v, std::string_view record, std::size_t fields) {
    // Only an empty array is refused here; other values go on to the record reader. The field
    // count serves the message alone, as in "invalid length 0, expected struct FileDeclaration
    // with 5 elements".
    if (v.is_array() && v.items().empty())
        return fennimar_utils::fail(
            json::error_at(v, fmt::format("invalid length 0, expected {} with {} elements", record, fields)));
    return {};
}

// Removes every trailing c, not just one. The result is a view into the argument, so it must not
// outlive that text.
std::string_view trim_trailing(std::string_view s, char c) {
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string_view trim_leading(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    return s;
}

// How the no-weights error shows the quantization: None or Some("Q4").
std::string debug_quantization(const std::optional<std::string>& q) {
    // Quotes and backslashes are escaped, so a"b is shown as Some("a\"b").
    if (!q) return "None";
    std::string out = "Some(\"";
    for (const char c : *q) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// Keeps the adapter flag beside its download until plan_from_record can split the list, which it
// can do only after seeing all artifacts.
struct Resolved {
    DownloadSpec spec;
    bool adapter = false;
};

// Collects the downloads of one declaration in a local list, so that a single loop at the end can
// check the names from every kind of source. On a bad name, out may already hold earlier
// artifacts; plan_from_record returns the error and drops them.
Status resolve(const WeightDeclaration& d, std::string_view model_id, const HubOrigins& hubs,
               std::vector<Resolved>& out) {
    const bool adapter = d.role && *d.role == "adapter";
    std::vector<DownloadSpec> specs;
    if (d.source == "huggingface" || d.source == "modelscope") {
        // Both kinds of hub build their addresses from repo and revision, so neither can be left
        // out.
        if (!d.repo || !d.revision)
            return err(fmt::format(
                "weight source for '{}' is missing repo/revision (registry sources must pin a revision)", model_id));
        // With repo "org/m", revision "abc" and path "a.bin", the first form ends in
        // /org/m/resolve/abc/a.bin and the second in /models/org/m/resolve/abc/a.bin. A
        // declaration with no files adds nothing here and raises no error of its own.
        const std::string base = d.source == "huggingface"
                                     ? fmt::format("{}/{}/resolve/{}", hubs.huggingface, *d.repo, *d.revision)
                                     : fmt::format("{}/models/{}/resolve/{}", hubs.modelscope, *d.repo, *d.revision);
        for (const FileDeclaration& f : d.files)
            specs.push_back(file_download(fmt::format("{}/{}", trim_trailing(base, '/'), f.path), f));
    } else if (d.source == "url") {
        if (!d.url || d.url->empty()) return err(fmt::format("url weight source for '{}' is missing url", model_id));
        const std::string& url = *d.url;
        // The last character decides the meaning: without a slash the URL is the file itself, with
        // one it is a directory that the declared paths are joined to.
        if (url.back() != '/') {
            if (d.files.size() > 1)
                return err(fmt::format("file URL weight source for '{}' must declare exactly one file", model_id));
            if (d.files.size() == 1) {
                // The address is the URL as given; the declared path serves only as the target
                // name when there is no dest.
                specs.push_back(file_download(url, d.files.front()));
            } else {
                // With no declared file, the text after the last slash becomes the name, so an
                // address ending in /x/model.gguf is stored as model.gguf.
                const auto slash = url.rfind('/');
                std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
                specs.push_back(DownloadSpec{.url = url, .target = {DownloadTarget::File{std::move(name)}}, .min_bytes = 1});
            }
        } else {
            if (d.files.empty())
                return err(fmt::format("url weight source for '{}' is a directory ('{}') but declares no files",
                                       model_id, url));
            for (const FileDeclaration& f : d.files) {
                // An absolute path replaces the directory URL. Such a file needs dest or strip:
                // otherwise the path itself becomes the name, and the empty component in "//"
                // makes check_relative_name refuse it.
                const bool absolute = f.path.starts_with("http://") || f.path.starts_with("https://");
                // The URL already ends in a slash, so leading slashes are cut to avoid doubling
                // it. The target name is not trimmed, so "/a.bin" also needs dest or strip.
                std::string address = absolute ? f.path : url + std::string(trim_leading(f.path, '/'));
                specs.push_back(file_download(std::move(address), f));
            }
        }
    } else if (d.source == "torrent" || d.source == "magnet") {
        // uri wins whenever it is present; url is used only in its absence. Declared files are not
        // consulted, as the link makes a single artifact.
        const std::optional<std::string>& link = d.uri ? d.uri : d.url;
        if (!link || link->empty())
            return err(fmt::format("torrent weight source for '{}' is missing uri/url", model_id));
        specs.push_back(DownloadSpec{.url = *link, .target = {DownloadTarget::Torrent{}}, .min_bytes = 1});
    } else {
        return err(fmt::format("unknown weight source '{}' for '{}'", d.source, model_id));
    }
    for (DownloadSpec& spec : specs) {
        // The name becomes a path under the weights directory.
        if (const auto* file = std::get_if<DownloadTarget::File>(&spec.target.kind)) {
            // Archive and torrent targets are built without a name, so only plain files are
            // checked.
            if (!check_relative_name(file->name))
                return err(fmt::format("weight file name '{}' for '{}' must be a relative path inside the weights "
                                       "directory",
                                       file->name, model_id));
        }
        out.push_back(Resolved{std::move(spec), adapter});
    }
    return {};
}

}  // namespace

// The count passed to require_first_element covers the five fields read below and has to be
// changed together with them.
Status read_json(const json::Value& v, FileDeclaration& out) {
    FU_CHECK(require_first_element(v, "struct FileDeclaration", 5));
    json::RecordReader r(v, "struct FileDeclaration");
    r.required("path", out.path);
    r.optional("dest", out.dest);
    r.optional("size_bytes", out.size_bytes);
    r.optional("sha256", out.sha256);
    r.optional("strip", out.strip);
    return r.finish();
}

Status read_json(const json::Value& v, WeightDeclaration& out) {
    FU_CHECK(require_first_element(v, "struct WeightDeclaration", 8));
    json::RecordReader r(v, "struct WeightDeclaration");
    r.required("source", out.source);
    r.optional("repo", out.repo);
    r.optional("revision", out.revision);
    r.optional("uri", out.uri);
    r.optional("url", out.url);
    r.optional("quantization", out.quantization);
    r.optional("role", out.role);
    r.defaulted("files", out.files);
    return r.finish();
}

// Archives and torrents are left out, so the list can be shorter than variant and its indexes need
// not match.
std::vector<std::string> DownloadPlan::variant_dests() const {
    std::vector<std::string> names;
    for (const DownloadSpec& spec : variant) {
        if (const auto* file = std::get_if<DownloadTarget::File>(&spec.target.kind)) names.push_back(file->name);
    }
    return names;
}

Status check_relative_name(std::string_view name) {
    const auto refuse = [&] { return err(fmt::format("'{}' is not a relative name inside its directory", name)); };
    if (name.empty() || name.front() == '/') return refuse();
    // NUL ends a path in C interfaces, and a backslash separates directories on Windows, so either
    // could make the name mean another path than the one checked here.
    if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return refuse();
    // The <= allows one more pass when the name ends in a slash: "a/" yields "a" and then an empty
    // part, which is refused. "a//b" fails on its empty middle part.
    for (std::size_t start = 0; start <= name.size();) {
        const auto end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return refuse();
        start = end + 1;
    }
    return {};
}

// The presence of strip selects an archive, even when its value is 0, and dest is then unused. A
// declared size of 1000 sets the minimum to 500 bytes; without a size it is 1.
DownloadSpec file_download(std::string url, const FileDeclaration& file) {
    DownloadTarget target = file.strip ? DownloadTarget{DownloadTarget::Archive{*file.strip}}
                                       : DownloadTarget{DownloadTarget::File{file.dest.value_or(file.path)}};
    return DownloadSpec{.url = std::move(url),
                        .target = std::move(target),
                        .size_bytes = file.size_bytes,
                        .sha256 = file.sha256,
                        .min_bytes = file.size_bytes ? *file.size_bytes / 2 : 1};
}

Result<DownloadPlan> plan_from_record(std::string_view model_id, const std::optional<std::string>& quantization,
                                      const nlohmann::json& document, const HubOrigins& hubs) {
    DownloadPlan plan;
    // Starting from an empty array lets a record without "weights" parse as an empty list, which
    // ends in the no-weights error below.
    nlohmann::json weights = nlohmann::json::array();
    if (document.is_object()) {
        if (const auto it = document.find("active_checkpoint"); it != document.end() && it->is_string())
            plan.active_checkpoint = it->get<std::string>();
        if (const auto it = document.find("weights"); it != document.end()) weights = *it;
    }
    // The FU_ macros return from the function around them, so the lambda catches those exits and
    // lets one place below add the model id to the message.
    auto parse_weights = [&]() -> Result<std::vector<WeightDeclaration>> {
        FU_TRY(json::Value value, json::Value::from_nlohmann(weights));
        std::vector<WeightDeclaration> list;
        FU_CHECK(json::read_value(value, list));
        return list;
    };
    auto declarations = parse_weights();
    if (!declarations)
        return fennimar_utils::fail(NetError::from_text(fmt::format(
            "parsing weights of '{}': {}", model_id, declarations.error().message.value_or(""))));

    std::optional<std::string> wanted = quantization;
    // Without a request, the first declaration's quantization is the default, but only if every
    // declaration has one: Q4 and Q8 give Q4. The empty check comes first because all_of is true
    // for an empty list and front() needs an element.
    if (!wanted && !declarations->empty() &&
        std::all_of(declarations->begin(), declarations->end(), [](const auto& d) { return d.quantization.has_value(); }))
        wanted = declarations->front().quantization;

    std::vector<Resolved> artifacts;
    for (const WeightDeclaration& d : *declarations) {
        // Declarations without a quantization are kept for every request. Asking for Q8 from an
        // untagged one, Q4 and Q8 keeps the untagged one and Q8; with nothing wanted, only
        // untagged ones remain.
        if (d.quantization && (!wanted || *wanted != *d.quantization)) continue;
        FU_CHECK(resolve(d, model_id, hubs, artifacts));
    }
    if (artifacts.empty())
        return err(fmt::format("model '{}' declares no weights for quantization {}", model_id,
                               debug_quantization(wanted)));
    // This has to be known before the split, since an adapter declared last still sends the
    // earlier artifacts to base.
    plan.has_adapter = std::any_of(artifacts.begin(), artifacts.end(), [](const Resolved& r) { return r.adapter; });
    for (Resolved& r : artifacts) {
        if (!plan.has_adapter || r.adapter) plan.variant.push_back(std::move(r.spec));
        else plan.base.push_back(std::move(r.spec));
    }
    return plan;
}

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once it is suspended on the request.
boost::asio::awaitable<Result<DownloadPlan>> materialize_downloads(engine::BackendAccess backend, HubOrigins hubs,
                                                                   std::string model_id,
                                                                   std::optional<std::string> quantization) {
    fennimar_utils::http::HttpRequest request;
    request.url = engine::backend_address(backend.base_url, fmt::format("/api/models/{}", model_id));
    auto sent = backend.http->send(std::move(request), fennimar_utils::http::JsonKind::Models);
    auto response = co_await std::move(sent);
    if (!response)
        co_return fennimar_utils::fail(NetError::from_text(
            fmt::format("fetching model '{}': {}", model_id, response.error().message.value_or("request failed"))));
    // A completed exchange can still carry an error status, so anything outside 200 to 299 is
    // turned into an error before the body is parsed.
    if (response->status < 200 || response->status > 299)
        co_return err(fmt::format("model '{}' is not declared by the public API (HTTP {})", model_id,
                                  fennimar_utils::http::status_text(response->status)));
    auto document = fennimar_utils::json::parse_json(response->body);
    if (!document)
        co_return fennimar_utils::fail(NetError::from_text(
            fmt::format("parsing model '{}': {}", model_id, document.error().message.value_or(""))));
    co_return plan_from_record(model_id, quantization, *document, hubs);
}

}  // namespace velantrine::server::provider::provisioning
