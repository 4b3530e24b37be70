/*
 * Downloads one artifact into a staging file and hands back that path once the content has passed
 * its checks. download_artifact runs a bounded loop: each attempt waits out a pause, asks for the
 * bytes from offset on, appends to or rewrites the file piece by piece, and then either checks the
 * result, returns an error or goes round again. offset ties the attempts together and must match
 * the length of the staging file, since it decides both the Range request and the totals. The
 * small helpers read headers, own the file descriptor and compute the delays.
 */
#include "provider/provisioning/fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/http.hpp"
#include "provider/provisioning/files.hpp"

namespace velantrine::server::provider::provisioning {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
using fennimar_utils::err;
using fennimar_utils::extend_err;
using fennimar_utils::NetError;
using fennimar_utils::Result;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kLineStep = 64 * kMiB;

std::uint64_t file_length_or(const fs::path& path, std::uint64_t fallback) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? fallback : size;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// An unsigned decimal with at most one leading "+", nothing else.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign for an unsigned value and stops at the first non-digit. "+12" gives
    // 12; "+", "++1", "-1", "12a" and a number above 64 bits give nothing.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> content_length(const http::Headers& headers) {
    const auto value = http::header_value(headers, "content-length");
    if (!value) return std::nullopt;
    const bool visible = std::all_of(value->begin(), value->end(), [](char c) {
        return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
    });
    return visible ? parse_decimal(*value) : std::nullopt;
}

// The first byte of "Content-Range: bytes START-END/TOTAL".
std::optional<std::uint64_t> content_range_start(const http::Headers& headers) {
    auto value = http::header_value(headers, "content-range");
    if (!value || !value->starts_with("bytes ")) return std::nullopt;
    std::string_view rest = value->substr(6);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parse_decimal(rest.substr(0, dash));
}

// Owns one descriptor for one attempt. The destructor closes it on every early return of the
// coroutine, and copying is deleted so that it is not closed twice.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { close(); }
    bool open(const fs::path& path, bool append) {
        // Appending continues a file for a 206 answer; truncating drops old bytes when the whole
        // body is coming again. O_CLOEXEC keeps the descriptor out of programs this process
        // starts.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
        return fd_ >= 0;
    }
    // 0 or an errno.
    int write(std::string_view data) const {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace

void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

// Compares before adding, since unsigned overflow would wrap to a small number: the maximum minus
// 1, plus 3, gives the maximum and not 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t backoff_units(std::uint64_t attempt_index) {
    // The cap also keeps the shift below the 64-bit width, from which on it is undefined. Index 4
    // gives 16, index 5 already 30.
    return attempt_index >= 5 ? 30 : std::uint64_t{1} << attempt_index;
}

asio::awaitable<void> download_backoff(std::string label, std::uint64_t attempt_index,
                                       std::chrono::milliseconds unit) {
    const std::uint64_t delay = backoff_units(attempt_index);
    print_line(fmt::format("  download of {} interrupted (attempt {}); resuming in {}s...\n", label, attempt_index + 1,
                    delay));
    co_await fennimar_utils::async::sleep_for(unit * static_cast<std::int64_t>(delay));
}

std::string temp_file_name(std::string_view label) {
    std::string out = "velantrine-mining-";
    for (const char c : label) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xc0) == 0x80) continue;  // continuation byte: its character already became "_"
        // Separators become "_", so the name stays a single component inside the staging
        // directory.
        out += std::isalnum(b) && b < 0x80 ? c : '_';
    }
    return out;
}

// The settings, label and artifact come by value because the coroutine suspends many times and may
// outlive the caller's arguments. The label names the staging file, so two calls with the same
// label and directory must not run at the same time: both would write to one file.
asio::awaitable<Result<fs::path>> download_artifact(FetchSettings settings, std::string label, fs::path dir,
                                                    engine::DownloadSpec artifact,
                                                    std::shared_ptr<DownloadControl> control, ProgressFn progress) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) co_return fennimar_utils::fail(extend_err(ec, fmt::format("creating download staging dir {}", dir.string())));
    const fs::path temp = dir / temp_file_name(label);
    const std::string& url = artifact.url;
    std::uint64_t offset = file_length_or(temp, 0);

    // Every continue below spends an attempt, including those after a pause or a restart, so a
    // server that keeps answering 416 cannot hold the loop forever.
    for (std::uint64_t index = 0; index < kFetchAttempts; ++index) {
        const bool last = index + 1 == kFetchAttempts;
        auto wait = control->wait_while_paused();
        if (!co_await std::move(wait)) {
            remove_quietly(temp);
            co_return err("download cancelled");
        }

        http::HttpRequest request{.method = "GET",
                                  .url = url,
                                  .connect_timeout = settings.connect_timeout,
                                  .idle_timeout = settings.read_timeout,
                                  .follow_redirects = true};
        if (offset > 0) request.range_start = offset;
        // Written to the staging file as it comes.
        auto opening = settings.client->open(std::move(request), http::ReplyCap::passed_on());
        auto opened = co_await std::move(opening);
        if (!opened) {
            // No piece arrived, so the staging file is kept even on the last attempt and a later
            // call can resume it.
            if (last)
                co_return fennimar_utils::fail(NetError::from_text(
                    fmt::format("downloading {}: {}", url, opened.error().message.value_or("request failed"))));
            auto backoff = download_backoff(url, index, settings.backoff_unit);
            co_await std::move(backoff);
            continue;
        }
        std::unique_ptr<http::HttpStream> stream = std::move(*opened);
        const int status = stream->status();
        // A 416, or a 206 that does not continue where our file ends, leaves
        // nothing to append to: start the file over.
        const bool misplaced_range = status == 206 && content_range_start(stream->headers()) != offset;
        // A missing or unreadable Content-Range also counts as misplaced, because an empty
        // optional never equals offset. The restart has no back-off.
        if (status == 416 || misplaced_range) {
            stream.reset();
            remove_quietly(temp);
            offset = 0;
            continue;
        }
        // Any other status is final and not retried; the staging file stays.
        if (status < 200 || status > 299)
            co_return err(fmt::format("download of {} returned HTTP {}", url, http::status_text(status)));

        const bool resumed = status == 206;
        // A 200 carries the whole body, so the count goes back to zero together with the
        // truncation in open. Otherwise the old bytes would be counted twice.
        if (!resumed) offset = 0;
        TempFile file;
        if (!file.open(temp, resumed))
            co_return fennimar_utils::fail(
                extend_err(std::error_code(errno, std::system_category()), fmt::format("creating temp file {}", temp.string())));
        std::optional<std::uint64_t> announced = content_length(stream->headers());
        // A 206 announces only the remaining part: offset 100 with 200 bytes to come makes a total
        // of 300.
        if (announced && resumed) announced = saturating_add(offset, *announced);

        std::uint64_t received = 0;
        std::uint64_t threshold = kLineStep;
        bool paused = false;
        std::optional<NetError> stream_error;
        for (;;) {
            auto reading = stream->next();
            auto piece = co_await std::move(reading);
            // Comes before the pause and cancel tests, so a body that is already complete goes on
            // to the checks.
            if (piece && !*piece) break;  // the body ended
            if (control->is_cancelled()) {
                file.close();
                remove_quietly(temp);
                co_return err("download cancelled");
            }
            // The piece just read is dropped unwritten; the next Range starts at the file's end
            // and asks for it again. Testing this before the stream error also spares a paused
            // download the back-off.
            if (control->is_paused()) {
                paused = true;
                break;
            }
            if (!piece) {
                stream_error = std::move(piece.error());
                break;
            }
            const std::string& chunk = **piece;
            if (const int e = file.write(chunk); e != 0) {
                file.close();
                remove_quietly(temp);
                co_return err(fmt::format("writing download chunk for {}: {}", url,
                                          std::error_code(e, std::system_category()).message()));
            }
            received += chunk.size();
            const std::uint64_t file_bytes = saturating_add(offset, received);
            // Past the size the model's record declares the download stops.
            if (!artifact.size_bytes && file_bytes > settings.undeclared_ceiling) {
                stream.reset();
                file.close();
                remove_quietly(temp);
                co_return err(fmt::format("download of {} passed the {} bytes an artifact of no declared size may have",
                                          url, settings.undeclared_ceiling));
            }
            // This runs after each piece rather than at the end, so an oversized body is cut off
            // early. file_bytes includes what earlier attempts left.
            if (artifact.size_bytes && file_bytes > *artifact.size_bytes) {
                stream.reset();
                file.close();
                remove_quietly(temp);
                co_return err(fmt::format("download of {} was {} bytes, expected {}", url, file_bytes,
                                          *artifact.size_bytes));
            }
            progress(file_bytes, announced);
            if (file_bytes >= threshold) {
                print_line(fmt::format("  downloaded {} MiB...\n", file_bytes / kMiB));
                threshold = saturating_add(threshold, kLineStep);
            }
        }
        stream.reset();
        file.close();

        // Goes back to wait_while_paused at the top, without back-off and with the file kept.
        if (paused) {
            offset = file_length_or(temp, offset);
            continue;
        }
        if (stream_error) {
            offset = file_length_or(temp, offset);
            if (last) {
                remove_quietly(temp);
                co_return fennimar_utils::fail(NetError::from_text(
                    fmt::format("downloading {}: {}", url, stream_error->message.value_or("stream failed"))));
            }
            auto backoff = download_backoff(url, index, settings.backoff_unit);
            co_await std::move(backoff);
            continue;
        }

        const std::uint64_t file_bytes = saturating_add(offset, received);
        // Not a repeat of the test in the loop: with an oversized leftover and an empty body, no
        // piece ever reached that one.
        if (artifact.size_bytes && *artifact.size_bytes < file_bytes) {
            remove_quietly(temp);
            co_return err(fmt::format("download of {} was {} bytes, expected {}", url, file_bytes, *artifact.size_bytes));
        }
        if (artifact.size_bytes && *artifact.size_bytes > file_bytes) {
            if (last) {
                remove_quietly(temp);
                co_return err(
                    fmt::format("download of {} was {} bytes, expected {}", url, file_bytes, *artifact.size_bytes));
            }
            print_line(fmt::format("  download of {} truncated at {} of {} bytes; resuming...\n", url, file_bytes,
                            *artifact.size_bytes));
            // The body ended cleanly but short: with 1000 bytes declared and 999 received, the
            // next Range starts at 999.
            offset = file_bytes;
            auto backoff = download_backoff(url, index, settings.backoff_unit);
            co_await std::move(backoff);
            continue;
        }
        if (file_bytes < artifact.min_bytes) {
            remove_quietly(temp);
            co_return err(fmt::format("download of {} was {} bytes, below the {} minimum (truncated?)", url, file_bytes,
                                      artifact.min_bytes));
        }
        if (const auto* f = std::get_if<engine::DownloadTarget::File>(&artifact.target.kind);
            f && f->name.ends_with(".bin")) {
            if (auto magic = check_ggml_magic(temp); !magic) {
                remove_quietly(temp);
                co_return std::unexpected(std::move(magic.error()));
            }
        }
        // Hashing reads the whole file, which takes long for large weights, so it comes last and
        // goes through run_blocking. The closure holds its own copies of the path and digest.
        if (artifact.sha256) {
            auto hash = [temp, expected = *artifact.sha256] { return check_sha256(temp, expected); };
            auto hashing = fennimar_utils::async::run_blocking(std::move(hash));
            auto checked = co_await std::move(hashing);
            if (!checked) {
                remove_quietly(temp);
                co_return std::unexpected(std::move(checked.error()));
            }
        }
        co_return temp;
    }
    // Reached when the last attempt ended in a pause or a restart, as the other outcomes return.
    // After a pause the file is still there, after a restart it is gone.
    co_return err(fmt::format("downloading {} exhausted all {} attempts", url, kFetchAttempts));
}

}  // namespace velantrine::server::provider::provisioning
