#include "boxes/host/ssh_local.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "backend/web_session.hpp"
#include "boxes/command.hpp"
#include "boxes/host/ssh_tunnel.hpp"
#include "boxes/process.hpp"
#include "config.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/glob.hpp"
#include "fennimar_utils/process.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::boxes::ssh_local {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// The decoded length of standard, padded Base64; none when it is not that.
std::optional<std::size_t> base64_size(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/';
        if (c == '=' && i + 2 >= text.size() && (pad > 0 || i + 1 == text.size() || text[i + 1] == '=')) {
            ++pad;
            continue;
        }
        if (!letter || pad > 0) return std::nullopt;
    }
    return text.size() / 4 * 3 - pad;
}

fu::NetError text_error(std::string text) { return fu::NetError::from_text(std::move(text)); }

std::string trim(std::string_view s) {
    const auto* ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool endpoint_word_ok(std::string_view w, bool user) {
    if (w.empty() || w.front() == '-') return false;
    for (unsigned char c : w) {
        if (c < 0x20 || c == 0x7F || std::isspace(c)) return false;
        if (user && c == '@') return false;
    }
    return true;
}

asio::awaitable<void> feed(asio::posix::stream_descriptor& pipe, std::string input, bool& failed) {
    if (!input.empty()) {
        auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
        failed = static_cast<bool>(ec);
    }
    boost::system::error_code ignored;
    pipe.close(ignored);
}

// Valid text is moved, not copied: an output may be the size of its cap.
std::string lossy(std::string s) { return fu::utf8::valid(s) ? std::move(s) : fu::utf8::lossy(s); }

// Lines of a capped output: a cut last line goes, the marker takes its place.
std::string capped_lines(const std::string& text, bool over) {
    if (!over) return text;
    const auto end = text.rfind('\n');
    return text.substr(0, end == std::string::npos ? 0 : end) + std::string(box_agent::kTruncatedMarker);
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

fu::Result<std::string> arg_path(const json& args) {
    if (args.is_object())
        if (auto it = args.find("path"); it != args.end() && it->is_string()) return it->get<std::string>();
    return std::unexpected(text_error("missing 'path'"));
}

std::string mime_for_path(std::string_view path) {
    static const std::pair<const char*, const char*> table[] = {
        {"md", "text/plain"},  {"txt", "text/plain"},  {"log", "text/plain"},  {"png", "image/png"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},   {"webp", "image/webp"},
        {"svg", "image/svg+xml"}, {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},  {"ogg", "audio/ogg"},   {"pdf", "application/pdf"}, {"zip", "application/zip"},
        {"json", "application/json"},
    };
    const auto ext = lower_extension(path);
    for (const auto& [e, m] : table)
        if (ext == e) return m;
    return "application/octet-stream";
}

json parse_listing(std::string_view output) {
    json out = json::array();
    for (auto line : split_lines(output)) {
        if (trim(line).empty() || line == "./" || line == "../") continue;
        const bool dir = line.ends_with('/');
        while (line.ends_with('/')) line.remove_suffix(1);
        out.push_back(json{{"is_dir", dir}, {"name", std::string(line)}});
    }
    return out;
}

std::string search_root_word(std::string_view root, std::string_view pattern) {
    std::string_view given = fu::utf8::trim_white_space(root);
    if (given.empty() && pattern.starts_with('/')) {
        // An absolute pattern searches from its literal folders, as the agent does.
        std::string literal;
        for (std::string_view rest = pattern; !rest.empty();) {
            const auto slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (part.empty()) continue;
            if (part.find_first_of("*?[{") != std::string_view::npos || rest.empty()) break;
            literal += '/';
            literal += part;
        }
        return quote(literal.empty() ? "/" : literal);
    }
    // The login folder is the home the agent searches by default.
    if (given.empty() || given == "~") return "\"$HOME\"";
    if (given.starts_with("~/")) return "\"$HOME\"/" + quote(given.substr(2));
    return quote(given);
}

namespace {

// "./a/b" as the agent shows it: relative to the root.
std::string_view below_root(std::string_view path) {
    while (path.starts_with("./")) path.remove_prefix(2);
    return path;
}

}  // namespace

fu::Result<json> glob_paths(std::string_view output, bool cut, std::string_view pattern) {
    auto glob = fu::glob::Pattern::compile(pattern);
    if (!glob) return std::unexpected(text_error("invalid glob pattern: " + glob.error().reason));
    const auto lines = split_lines(output);
    json out = json::array();
    if (lines.empty()) return out;
    // The first line is the root as `pwd -P` gives it; a line cut at the cap is left out.
    std::string root(lines.front());
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    const bool absolute = pattern.starts_with('/');
    const std::size_t whole = cut && lines.size() > 1 ? lines.size() - 1 : lines.size();
    for (std::size_t i = 1; i < whole && out.size() < kSearchResults; ++i) {
        const std::string_view rel = below_root(lines[i]);
        if (rel.empty()) continue;
        std::string candidate = absolute ? (root == "/" ? "" : root) + "/" + std::string(rel) : std::string(rel);
        if (glob->matches(candidate)) out.push_back(std::move(candidate));
    }
    if (cut) out.push_back(std::string(box_agent::kTruncatedMarker.substr(1)));
    return out;
}

json parse_grep(std::string_view output, bool cut) {
    const auto lines = split_lines(output);
    json out = json::array();
    const std::size_t whole = cut && !lines.empty() ? lines.size() - 1 : lines.size();
    for (std::size_t i = 0; i < whole && out.size() < kSearchResults; ++i) {
        const std::string_view line = lines[i];
        // "path\0number:text" (grep -Z ends the file name with a NUL).
        const auto nul = line.find('\0');
        if (nul == std::string_view::npos) continue;
        const std::string_view rest = line.substr(nul + 1);
        const auto colon = rest.find(':');
        std::uint64_t number = 0;
        const auto digits = rest.substr(0, colon);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (colon == std::string_view::npos || ec != std::errc() || end != digits.data() + digits.size()) continue;
        out.push_back(json{{"line", std::string(rest.substr(colon + 1))},
                           {"line_number", number},
                           {"path", std::string(below_root(line.substr(0, nul)))}});
    }
    if (cut) out.push_back(json{{"line", std::string(box_agent::kTruncatedMarker.substr(1))}, {"line_number", 0}, {"path", ""}});
    return out;
}

fu::Status check_target(const SshTarget& target) {
    if (!endpoint_word_ok(target.user, true) || !endpoint_word_ok(target.host, false))
        return std::unexpected(text_error("invalid ssh endpoint"));
    return {};
}

std::filesystem::path known_hosts_path() { return runtime_dir() / "keys" / "box_known_hosts"; }

namespace {

// Around a command that takes no input, on the far end: the command reads
// /dev/null and a watcher reads the connection. A line from us (sent at our
// time limit) or the connection ending while the command runs ends the
// session's process group there, as the limit ends the group here. The
// output goes through cat, so the wrapper lasts while anything the command
// left holds it; what it left running detached stays. Its exit code is the
// command's.
constexpr const char* kWatchedCommand =
    "exec 3<&0 4>&1 </dev/null; "
    "(read -r _ <&3 || kill -0 $$ 2>/dev/null || exit 0; kill -KILL 0) >/dev/null 2>&1 4>&- & "
    "r=$({ { sh -c \"$1\" 3<&- 4>&- 5>&-; echo $? >&5; } | cat >&4; } 5>&1); exit $r";

}  // namespace

std::vector<std::string> ssh_argv(const SshTarget& target, const std::string& key_file, const std::string& command,
                                  bool watched) {
    std::vector<std::string> argv{"ssh", "-i", key_file, "-p", std::to_string(target.port),
                                  "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new",
                                  "-o", "UserKnownHostsFile=" + known_hosts_path().string(), "-o", "ConnectTimeout=10",
                                  target.user + "@" + target.host, "--", "sh", "-c"};
    if (!watched) {
        argv.push_back(quote(command));
        return argv;
    }
    argv.insert(argv.end(), {quote(kWatchedCommand), "sh", quote(command)});
    return argv;
}

asio::awaitable<fu::Result<RunResult>> run(const SshTarget& target, std::string key_file, std::string command,
                                           std::optional<std::string> input, std::uint32_t timeout_seconds,
                                           std::size_t out_cap, std::chrono::milliseconds grace,
                                           fu::process::PastCap past) {
    if (auto st = check_target(target); !st) co_return std::unexpected(st.error());
    // Without input our end of its standard input stays open: it is how the
    // far end learns that the run is over.
    const bool watched = !input;
    // ssh appends to the file it finds, keeping its mode: start it private.
    if (const auto hosts = known_hosts_path(); !fu::fs::file_exists(hosts)) (void)fu::fs::write_secret_file(hosts, "");
    auto child = box_agent::Child::spawn(box_agent::SpawnSpec{.argv = ssh_argv(target, key_file, command, watched),
                                                              .pipe_stdin = true,
                                                              .pipe_stdout = true,
                                                              .pipe_stderr = true,
                                                              .own_group = true});
    if (!child) co_return std::unexpected(text_error("spawn ssh: " + child.error()));
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor in(ex, child->take_stdin());
    asio::posix::stream_descriptor out(ex, child->take_stdout());
    asio::posix::stream_descriptor err(ex, child->take_stderr());
    fu::process::CappedOutput out_text(out_cap), err_text(out_cap);
    bool write_failed = false;
    const pid_t group = child->pid();
    auto whole = [&]() -> asio::awaitable<std::optional<int>> {
        // Input goes in while both outputs are read, so neither side waits on a full pipe.
        if (watched)
            co_await (fu::process::drain(out, out_text, group, past) && fu::process::drain(err, err_text, group, past));
        else
            co_await (feed(in, *input, write_failed) && fu::process::drain(out, out_text, group, past) &&
                      fu::process::drain(err, err_text, group, past));
        co_return co_await child->wait(std::chrono::hours(24));
    };
    auto finished = co_await fu::async::with_timeout(whole(), std::chrono::seconds(timeout_seconds) + grace);
    if (!finished || !*finished) {
        if (watched && in.is_open()) {
            // The far end ends its group on this line; ssh then ends by itself.
            auto hang_up = [&]() -> asio::awaitable<std::optional<int>> {
                (void)co_await asio::async_write(in, asio::buffer("\n", 1), asio::as_tuple(asio::use_awaitable));
                co_return co_await child->wait(std::chrono::hours(1));
            };
            (void)co_await fu::async::with_timeout(hang_up(), std::chrono::seconds(3));
        }
        co_await child->kill();
        fu::process::end_pipe_holders({out.native_handle(), err.native_handle()});
        co_return std::unexpected(text_error(fmt::format("ssh command timed out after {}s", timeout_seconds)));
    }
    const bool over = out_text.over() || err_text.over();
    if (!over && write_failed && input && !input->empty() && (**finished) != 0)
        co_return std::unexpected(text_error("write ssh stdin: broken pipe"));
    co_return RunResult{lossy(out_text.take()), lossy(err_text.take()), static_cast<int>(box_agent::exit_code(**finished)),
                        out_text.over(), err_text.over()};
}

namespace {

struct Exec {
    SshTarget target;
    std::string key;

    asio::awaitable<fu::Result<RunResult>> go(std::string c, std::uint32_t t, std::size_t cap,
                                              std::optional<std::string> in = {},
                                              fu::process::PastCap past = fu::process::PastCap::ReadOn) const {
        co_return co_await run(target, key, std::move(c), std::move(in), t, cap, std::chrono::seconds(20), past);
    }
    asio::awaitable<fu::Result<RunResult>> ok(std::string c, std::uint32_t t) const {
        auto r = co_await go(std::move(c), t, box_agent::kOutputCap);
        if (r && r->code != 0) co_return std::unexpected(text_error("remote command failed: " + trim(r->stderr_text)));
        co_return r;
    }
};

json answer(json result) { return json{{"ok", true}, {"result", std::move(result)}}; }

std::optional<std::string> text_arg(const json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

asio::awaitable<fu::Result<json>> execute(std::string box_id, SshTarget target, std::string action, json args,
                                          std::shared_ptr<backend::proxy::WebSessionStore> sessions) {
    if (auto st = check_target(target); !st) co_return std::unexpected(st.error());
    std::optional<std::string> token;
    if (sessions) token = sessions->token();
    auto key = co_await box_ssh::ensure_key_file(box_id, std::move(token));
    if (!key) co_return std::unexpected(text_error(key.error()));
    const Exec ex{target, *key};

    if (action == "shell") {
        auto command = text_arg(args, "command");
        if (!command) co_return std::unexpected(text_error("shell requires 'command'"));
        std::uint32_t timeout = 60;
        if (args.contains("timeout") && args["timeout"].is_number_integer()) {
            const auto t = args["timeout"].get<std::int64_t>();
            if (t >= 0) timeout = static_cast<std::uint32_t>(std::min<std::int64_t>(t, 300));
        }
        // The shell's text is kept as the box agent keeps it.
        auto r = co_await ex.go(*command, timeout, box_agent::kOutputCap);
        if (!r) co_return std::unexpected(r.error());
        co_return answer(json{{"return_code", r->code},
                              {"stderr", box_agent::cap_output(r->stderr_text, box_agent::kOutputCap, r->stderr_over)},
                              {"stdout", box_agent::cap_output(r->stdout_text, box_agent::kOutputCap, r->stdout_over)}});
    }
    if (action == "fs_read") {
        auto path = arg_path(args);
        if (!path) co_return std::unexpected(path.error());
        // The box agent's own read limit, in base64.
        constexpr std::size_t kEncodedLimit = (box_agent::kFsReadLimit + 2) / 3 * 4;
        // Past the limit the read is refused: no need to read on.
        auto r = co_await ex.go("base64 -w0 < " + quote(*path), 120, kEncodedLimit, std::nullopt,
                                fu::process::PastCap::End);
        if (!r) co_return std::unexpected(r.error());
        if (r->stdout_over)
            co_return std::unexpected(text_error(fmt::format("read failed: file too large (more than {} bytes){}",
                                                             box_agent::kFsReadLimit, box_agent::kTruncatedMarker)));
        if (r->code != 0) co_return std::unexpected(text_error("read failed: " + trim(r->stderr_text)));
        // The remote text is the answer's Base64 already: checked in place,
        // never decoded and encoded again (a legal read costs about twice the
        // file, not six times).
        std::string text = std::move(r->stdout_text);
        std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
        const auto size = base64_size(text);
        if (!size) co_return std::unexpected(text_error("decode remote file: invalid base64"));
        json out = json::object();
        out["content_base64"] = std::move(text);
        out["mime"] = mime_for_path(*path);
        out["size"] = *size;
        co_return answer(std::move(out));
    }
    if (action == "fs_write") {
        auto path = arg_path(args);
        if (!path) co_return std::unexpected(path.error());
        auto content = text_arg(args, "content_base64");
        if (!content) co_return std::unexpected(text_error("fs_write requires 'content_base64'"));
        auto bytes = fu::base64_decode(trim(*content));
        if (!bytes) co_return std::unexpected(text_error("invalid content_base64: " + bytes.error().message.value_or("")));
        const auto size = bytes->size();
        auto r = co_await ex.go("mkdir -p -- \"$(dirname -- " + quote(*path) + ")\" && cat > " + quote(*path), 300,
                                box_agent::kOutputCap, std::move(*bytes));
        if (!r) co_return std::unexpected(r.error());
        if (r->code != 0) co_return std::unexpected(text_error("write failed: " + trim(r->stderr_text)));
        co_return answer(json{{"size", size}});
    }
    if (action == "fs_list" || action == "list_dir") {
        const std::string path = text_arg(args, "path").value_or(".");
        auto r = co_await ex.go("ls -1Ap -- " + quote(path), 60, kListingCap);
        if (!r) co_return std::unexpected(r.error());
        if (r->code != 0 && !r->stdout_over)
            co_return std::unexpected(text_error("list failed: " + trim(r->stderr_text)));
        co_return answer(json{{"body", parse_listing(capped_lines(r->stdout_text, r->stdout_over))}});
    }
    if (action == "fs_stat") {
        auto path = arg_path(args);
        if (!path) co_return std::unexpected(path.error());
        auto r = co_await ex.go("stat -c '%s %F %Y' -- " + quote(*path), 30, box_agent::kOutputCap);
        if (!r) co_return std::unexpected(r.error());
        if (r->code != 0) co_return std::unexpected(text_error("stat failed: " + trim(r->stderr_text)));
        const std::string text = trim(r->stdout_text);
        std::vector<std::string> parts;
        std::string_view rest(text);
        while (parts.size() < 2 && !rest.empty()) {
            auto sp = rest.find(' ');
            parts.emplace_back(rest.substr(0, sp));
            rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        }
        if (!rest.empty()) parts.emplace_back(rest);
        std::uint64_t size = 0;
        if (!parts.empty()) {
            try {
                std::size_t used = 0;
                size = std::stoull(parts[0], &used);
                if (used != parts[0].size()) size = 0;
            } catch (...) {
                size = 0;
            }
        }
        const std::string kind = parts.size() > 1 ? parts[1] : "";
        co_return answer(json{{"body", {{"is_dir", kind.find("directory") != std::string::npos},
                                        {"kind", kind},
                                        {"size_bytes", size}}}});
    }
    if (action == "fs_mkdir" || action == "fs_delete") {
        auto path = arg_path(args);
        if (!path) co_return std::unexpected(path.error());
        auto r = co_await ex.ok((action == "fs_mkdir" ? "mkdir -p -- " : "rm -rf -- ") + quote(*path), 60);
        if (!r) co_return std::unexpected(r.error());
        co_return answer(json{{"path", *path}});
    }
    if (action == "fs_move" || action == "fs_copy") {
        auto from = text_arg(args, "from");
        if (!from) co_return std::unexpected(text_error("missing 'from'"));
        auto to = text_arg(args, "to");
        if (!to) co_return std::unexpected(text_error("missing 'to'"));
        auto r = co_await ex.ok(fmt::format("{} -- {} {}", action == "fs_move" ? "mv" : "cp -r", quote(*from), quote(*to)), 300);
        if (!r) co_return std::unexpected(r.error());
        co_return answer(json{{"from", *from}, {"to", *to}});
    }
    // The agent's shapes and arguments: paths matched below `root` for a glob
    // (the files listed there, matched here with the agent's own matcher),
    // {path, line_number, line} for a grep; `path` is taken for an older caller's `root`.
    if (action == "fs_glob" || action == "fs_grep") {
        auto pattern = text_arg(args, "pattern");
        if (!pattern) co_return std::unexpected(text_error("missing 'pattern'"));
        const bool glob = action == "fs_glob";
        const std::string root = text_arg(args, "root").value_or(glob ? "" : text_arg(args, "path").value_or(""));
        const std::string files = "cd -- " + search_root_word(root, glob ? std::string_view(*pattern) : "") + " && ";
        const std::string command =
            glob ? files + "pwd -P && find . -type f 2>/dev/null; true"
                 : files + fmt::format("find . -type f -size -{}k -exec grep -nHIZE -e {} -- {{}} + 2>/dev/null; true",
                                       kGrepFileKiB + 1, quote(*pattern));
        auto r = co_await ex.go(command, glob ? 60 : 120, kListingCap);
        if (!r) co_return std::unexpected(r.error());
        if (!glob) co_return answer(json{{"body", parse_grep(r->stdout_text, r->stdout_over)}});
        auto paths = glob_paths(r->stdout_text, r->stdout_over, *pattern);
        if (!paths) co_return std::unexpected(paths.error());
        co_return answer(json{{"body", std::move(*paths)}});
    }
    if (action == "fs_edit") co_return std::unexpected(text_error("structured edits are not available over the local SSH transport"));
    co_return std::unexpected(text_error("action '" + action + "' is not available for SSH boxes"));
}

}  // namespace velantrine::server::boxes::ssh_local
