/*
 * Gives one SQLite handle a thread of its own and runs submitted jobs on it one after another, in
 * the order they came. A job is called once, with the open handle, or with null when the database
 * didn't open or the job was submitted once closing had begun. The queue, the flags and the open
 * error are shared between threads and guarded by mutex_. Inside a job the sql functions run one
 * statement on the handle and return its rows or an error text.
 */
#include "local/connection.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <system_error>

#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::local {

// Returns before the database is open; a failure to open shows later, in open_error and in jobs
// called with null.
Connection::Connection(std::string path) {
    thread_ = std::thread([this, path = std::move(path)]() mutable { loop(std::move(path)); });
}

// Jobs already queued still run: the loop ends only when closing_ is set and the queue is empty.
Connection::~Connection() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

// nullopt also while the thread is still opening the file, so it proves success only after a job
// has run with a handle.
std::optional<std::string> Connection::open_error() const {
    std::lock_guard lock(mutex_);
    return open_error_;
}

void Connection::set_after_each_for_testing(std::function<void(sqlite3*)> hook) {
    std::lock_guard lock(mutex_);
    after_each_ = std::move(hook);
}

// A refused job is called with null on the caller's own thread, so every job has to cope with both
// a null handle and either thread.
void Connection::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (!ended_ && !closing_) {
            queue_.push_back(std::move(job));
            wake_.notify_one();
            return;
        }
    }
    job(nullptr);
}

void Connection::loop(std::string path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // SQLite leaves the handle null when it couldn't allocate one; there is then no handle to
        // ask for a message.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        std::deque<Job> abandoned;
        {
            std::lock_guard lock(mutex_);
            open_error_ = std::move(message);
            // ended_ is set and the queue emptied in one locked step, so submit can't add a job
            // that nobody would call.
            ended_ = true;
            abandoned = std::move(queue_);
        }
        for (auto& job : abandoned) job(nullptr);
        return;
    }
    // A store an earlier version left readable to others is the user's alone
    // now; new journal files take the database's mode.
    if (!path.starts_with(":") && !path.starts_with("file:"))
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::chmod((path + suffix).c_str(), 0600);
    // Waits up to 5 seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db, 5000);
    for (;;) {
        Job job;
        std::function<void(sqlite3*)> after;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            // Woken with an empty queue can only mean closing_.
            if (queue_.empty()) {
                ended_ = true;
                break;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
            after = after_each_;
        }
        // Runs without the lock, so other threads can submit during a long statement.
        job(db);
        if (after) after(db);
    }
    sqlite3_close(db);
}

namespace sql {
namespace {

// Has to be read before the next call on the handle replaces the message.
ConnError sqlite_error(sqlite3* db) { return fmt::format("Error({:?})", std::string(sqlite3_errmsg(db))); }

using StmtPtr = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Runs the statement; on_row(stmt) gives true to go on, false to stop, or an error.
template <class F>
Raw<std::monostate> each_row(sqlite3* db, const char* statement, const std::vector<Param>& params, F&& on_row) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, statement, -1, &raw, nullptr) != SQLITE_OK) return std::unexpected(sqlite_error(db));
    // From here on each return finalizes the statement; one left open would keep sqlite3_close
    // from closing the handle.
    StmtPtr stmt(raw, sqlite3_finalize);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        // Text is bound without a copy (SQLITE_STATIC), which holds because params outlives the
        // statement.
        const int rc = std::visit(
            [&](const auto& value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
                    return sqlite3_bind_text64(raw, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
                else return sqlite3_bind_int64(raw, index, value);
            },
            params[i]);
        if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db));
    }
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) return std::monostate{};
        if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db));
        Raw<bool> more = on_row(raw);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::monostate{};
    }
}

Raw<std::string> text_column(sqlite3_stmt* stmt, int column) {
    // Checked first because reading a number as text would convert it silently. NULL is refused
    // too.
    if (sqlite3_column_type(stmt, column) != SQLITE_TEXT)
        return std::unexpected(fmt::format("InvalidColumnType({}, {:?})", column, sqlite3_column_name(stmt, column)));
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    // Built from the byte count, so text with a zero byte inside isn't cut short.
    std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    if (!fennimar_utils::utf8::valid(text))
        return std::unexpected(fmt::format("Utf8Error({}, {:?})", column, sqlite3_column_name(stmt, column)));
    return text;
}

Raw<std::int64_t> int_column(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER)
        return std::unexpected(fmt::format("InvalidColumnType({}, {:?})", column, sqlite3_column_name(stmt, column)));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
}

}  // namespace

Raw<std::monostate> exec(sqlite3* db, const char* statement, const std::vector<Param>& params) {
    return each_row(db, statement, params, [](sqlite3_stmt*) -> Raw<bool> { return true; });
}

// nullopt means no row; a NULL in the first row is an error instead.
Raw<std::optional<std::string>> first_text(sqlite3* db, const char* statement, const std::vector<Param>& params) {
    std::optional<std::string> out;
    auto done = each_row(db, statement, params, [&](sqlite3_stmt* stmt) -> Raw<bool> {
        auto text = text_column(stmt, 0);
        if (!text) return std::unexpected(std::move(text.error()));
        out = std::move(*text);
        return false;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

// One bad value discards the rows read so far and returns its error.
Raw<std::vector<std::string>> column_texts(sqlite3* db, const char* statement, const std::vector<Param>& params) {
    std::vector<std::string> out;
    auto done = each_row(db, statement, params, [&](sqlite3_stmt* stmt) -> Raw<bool> {
        auto text = text_column(stmt, 0);
        if (!text) return std::unexpected(std::move(text.error()));
        out.push_back(std::move(*text));
        return true;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

Raw<std::vector<std::pair<std::string, std::string>>> text_pairs(sqlite3* db, const char* statement,
                                                                 const std::vector<Param>& params) {
    std::vector<std::pair<std::string, std::string>> out;
    auto done = each_row(db, statement, params, [&](sqlite3_stmt* stmt) -> Raw<bool> {
        auto first = text_column(stmt, 0);
        if (!first) return std::unexpected(std::move(first.error()));
        auto second = text_column(stmt, 1);
        if (!second) return std::unexpected(std::move(second.error()));
        out.emplace_back(std::move(*first), std::move(*second));
        return true;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

// The query has to give text, text and integer in columns 0, 1 and 2; a value of another type
// fails the call.
Raw<std::vector<std::tuple<std::string, std::string, std::int64_t>>> text_text_int(
    sqlite3* db, const char* statement, const std::vector<Param>& params) {
    std::vector<std::tuple<std::string, std::string, std::int64_t>> out;
    auto done = each_row(db, statement, params, [&](sqlite3_stmt* stmt) -> Raw<bool> {
        auto first = text_column(stmt, 0);
        if (!first) return std::unexpected(std::move(first.error()));
        auto second = text_column(stmt, 1);
        if (!second) return std::unexpected(std::move(second.error()));
        auto third = int_column(stmt, 2);
        if (!third) return std::unexpected(std::move(third.error()));
        out.emplace_back(std::move(*first), std::move(*second), *third);
        return true;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

}  // namespace sql

}  // namespace velantrine::server::local
