/*
 * Keeps walks in one SQLite file, each as a row whose in_progress flag separates a finished walk
 * from the latest checkpoint of a running one. Opening runs first and without the lock: it brings
 * the schema up to date, checks the file, sets an unreadable one aside, then settles rows left in
 * progress by a killed process. After that, calls go through one connection under one mutex, each
 * preparing its own short-lived statement. A walk comes in through repeated checkpoints and a
 * closing finish, or already finished through add; SQLite codes become French reasons on the way
 * out.
 */
#include "walks/store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <system_error>

#include "walks/recorder.hpp"

namespace ambla::walks {

namespace {

namespace fs = std::filesystem;

// A path as UTF-8, what SQLite's file names and the log lines take. On Windows path::string()
// would give the ANSI code page (or throw), and a profile folder such as C:\Users\Amélie
// would then name another file.
std::string utf8(const fs::path& path) {
    // u8string yields char8_t, which std::string does not accept directly, so the bytes are copied
    // across unchanged.
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// The schema, one step per version: a file of version N runs the steps after N.
constexpr const char* kMigrations[] = {
    // 1: finished walks and the walk in progress (in_progress = 1).
    "CREATE TABLE walks ("
    " id TEXT PRIMARY KEY,"
    " start INTEGER NOT NULL,"
    " end INTEGER NOT NULL,"
    " duration_s REAL NOT NULL,"
    " distance_m REAL NOT NULL,"
    " steps REAL NOT NULL,"
    " kcal REAL NOT NULL,"
    " avg_kmh REAL NOT NULL,"
    " profile TEXT,"
    " in_progress INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX walks_by_end ON walks(end);",
    // 2: the programme a walk followed.
    "ALTER TABLE walks ADD COLUMN program TEXT;",
};
// A migration added without raising kSchemaVersion, or the reverse, stops the build; the loop in
// openAndMigrate indexes this array by version and relies on the match.
static_assert(std::size(kMigrations) == kSchemaVersion);

// With a connection, the fallback text describes its latest failed call, so ask for the reason
// before running anything else on it. With a null db only the code's general text is available,
// which is what open() uses once the failed connection is gone.
std::string sqliteReason(sqlite3* db, int code) {
    switch (code) {
        case SQLITE_FULL: return "disque plein";
        case SQLITE_READONLY: return "fichier ou dossier en lecture seule";
        case SQLITE_CANTOPEN: return "fichier impossible à ouvrir";
        case SQLITE_PERM:
        case SQLITE_AUTH: return "accès refusé";
        case SQLITE_NOTADB: return "ce n'est pas une base de données";
        case SQLITE_CORRUPT: return "base de données endommagée";
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return "base occupée par un autre programme";
        default: break;
    }
    return db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
}

// The low byte of a SQLite code is its primary code and the higher bits refine it: 267 & 0xFF =
// 11, SQLITE_CORRUPT. A true answer makes open() move the file away, so busy, full or read-only
// errors must stay out of this test.
bool unreadableFile(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// One prepared statement, finalised when it goes.
class Statement {
public:
    // A failed prepare leaves stmt_ null. Finalising null does nothing, and stepping it returns an
    // error code, so a caller that goes straight to step() still sees the failure.
    Statement(sqlite3* db, const char* sql) : db_(db) { code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ready() const { return code_ == SQLITE_OK; }
    int code() const { return code_; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. bindRecord depends on it: the profile
    // text it passes is a temporary, gone before step() runs. Parameters count from 1, while the
    // result columns below count from 0.
    void bind(int index, const std::string& text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    void bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
    void bindNull(int index) { sqlite3_bind_null(stmt_, index); }
    void bind(int index, const std::optional<std::string>& text) {
        if (text) bind(index, *text); else bindNull(index);
    }
    // SQLITE_ROW, SQLITE_DONE or the error.
    int step() { return code_ = sqlite3_step(stmt_); }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    // A NULL column gives none, distinct from an empty string. The pointer belongs to SQLite and
    // lasts only until the next step or finalise, hence the copy; the byte count is asked after
    // the text so that it measures the UTF-8 form.
    std::optional<std::string> text(int column) const {
        const auto* p = sqlite3_column_text(stmt_, column);
        if (!p) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int code_ = SQLITE_OK;
};

int execute(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// readRow picks columns by position in this list, so a column added or moved here must be added or
// moved there too.
constexpr const char* kColumns = "id, start, end, duration_s, distance_m, steps, kcal, avg_kmh, profile, program";

WalkRecord readRow(const Statement& row) {
    WalkRecord record;
    record.id = row.text(0).value_or("");
    record.start = row.integer(1);
    record.end = row.integer(2);
    record.durationS = row.real(3);
    record.distanceM = row.real(4);
    record.steps = row.real(5);
    record.kcal = row.real(6);
    record.avgKmh = row.real(7);
    // A NULL profile and a text that profileFromText cannot read both leave the record without a
    // profile; the rest of the walk is still returned.
    if (auto profile = row.text(8)) record.profile = profileFromText(*profile);
    record.program = row.text(9);
    return record;
}

// The numbers match ?1 to ?11 in the three INSERT statements below, which share one column order.
// A new column means changing those statements and this function together.
void bindRecord(Statement& insert, const WalkRecord& record, bool inProgress) {
    insert.bind(1, record.id);
    insert.bind(2, record.start);
    insert.bind(3, record.end);
    insert.bind(4, record.durationS);
    insert.bind(5, record.distanceM);
    insert.bind(6, record.steps);
    insert.bind(7, record.kcal);
    insert.bind(8, record.avgKmh);
    if (record.profile) insert.bind(9, profileText(*record.profile)); else insert.bindNull(9);
    insert.bind(10, record.program);
    insert.bind(11, static_cast<std::int64_t>(inProgress ? 1 : 0));
}

// Opens the file and brings its schema to the current version; the SQLite code on failure.
int openAndMigrate(const fs::path& file, sqlite3** out, std::vector<std::string>& notices) {
    sqlite3* db = nullptr;
    // SQLite can hand back a connection even when opening fails, so the failure path closes it
    // too. The caller's pointer is set only at the very end, and stays null after a failure.
    int code = sqlite3_open_v2(utf8(file).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const auto fail = [&](int c) {
        sqlite3_close(db);
        return c;
    };
    if (code != SQLITE_OK) return fail(code);
    // A lock held by another program is waited for up to 2 seconds before a call gives up with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 2000);
    // WAL: a checkpoint of the walk is one small append; NORMAL keeps every committed
    // transaction across a crash of the process.
    if ((code = execute(db, "PRAGMA journal_mode=WAL")) != SQLITE_OK) return fail(code);
    if ((code = execute(db, "PRAGMA synchronous=NORMAL")) != SQLITE_OK) return fail(code);
    int version = 0;
    {
        Statement read(db, "PRAGMA user_version");
        if (!read.ready()) return fail(read.code());
        if (read.step() != SQLITE_ROW) return fail(read.code());
        version = static_cast<int>(read.integer(0));
    }
    // The loop below does nothing for such a file, since its version is already past the last
    // step; its version number is left as it is.
    if (version > kSchemaVersion) {
        notices.push_back("fichier des séances d'une version plus récente d'Ambla (schéma " + std::to_string(version) +
                          ") : lu tel quel");
    }
    // A new file reads as version 0 and runs both steps. A file at version 1 starts at index 1,
    // gains the program column and becomes version 2.
    for (int step = version; step < kSchemaVersion; ++step) {
        // The version number changes in the same transaction as the schema. If the process dies
        // midway neither is kept, and the next opening runs the step again from a known state.
        const std::string sql = std::string("BEGIN IMMEDIATE;") + kMigrations[step] +
                                "PRAGMA user_version=" + std::to_string(step + 1) + ";COMMIT;";
        if ((code = execute(db, sql.c_str())) != SQLITE_OK) {
            // Execution stops at the first failing statement with the transaction possibly still
            // open. The original error is already in code, so the rollback's own result does not
            // hide it.
            execute(db, "ROLLBACK");
            return fail(code);
        }
    }
    // A quick read of every page catches a file damaged past its header.
    {
        Statement check(db, "PRAGMA quick_check");
        if (!check.ready()) return fail(check.code());
        if (check.step() != SQLITE_ROW) return fail(check.code());
        // The check gives a single row "ok", or rows describing damage, so the first row decides.
        // Reporting damage as SQLITE_CORRUPT sends open() down the same set-aside path as a file
        // with a bad header.
        if (check.text(0).value_or("") != "ok") return fail(SQLITE_CORRUPT);
    }
    *out = db;
    return SQLITE_OK;
}

// UTC time such as 20250131-142530: names sort by date, and there is no colon, which Windows
// forbids in file names.
std::string timestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

// Renames the file (and its WAL and shared-memory files) aside; the new name, or the reason.
Expected<fs::path> setAside(const fs::path& file) {
    fs::path aside = file;
    aside += ".illisible-" + timestamp();
    // Two files set aside within the same second would share a name; the second gets "-2", so the
    // earlier one is not overwritten.
    for (int n = 2; fs::exists(aside); ++n) {
        aside = file;
        aside += ".illisible-" + timestamp() + "-" + std::to_string(n);
    }
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec) return Error{ec.message()};
    // A WAL left behind would sit beside the new file under the name SQLite expects for it. Moving
    // it under the new name also keeps it paired with its own database. A failure here is not
    // reported, as the main file has already moved.
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path side = file;
        side += suffix;
        fs::path sideAside = aside;
        sideAside += suffix;
        if (fs::exists(side, ec)) fs::rename(side, sideAside, ec);
    }
    return aside;
}

}  // namespace

// Takes ownership of the connection, which the destructor closes.
WalkStore::WalkStore(sqlite3* db, fs::path file) : db_(db), file_(std::move(file)) {}

WalkStore::~WalkStore() {
    sqlite3_close(db_);
}

Expected<WalkStore::Opening> WalkStore::open(const fs::path& file) {
    Opening opening;
    std::error_code ec;
    // An error here is not examined: if the folder is still absent, opening the file fails just
    // after and gives the reason.
    fs::create_directories(file.parent_path(), ec);
    sqlite3* db = nullptr;
    int code = openAndMigrate(file, &db, opening.notices);
    if (code != SQLITE_OK && unreadableFile(code)) {
        auto aside = setAside(file);
        if (!aside) {
            return Error{"fichier des séances illisible (" + sqliteReason(nullptr, code) +
                         ") et impossible à mettre de côté : " + aside.error().message};
        }
        opening.notices.push_back("fichier des séances illisible (" + sqliteReason(nullptr, code) + ") : gardé sous " +
                                  utf8(*aside) + ", un nouveau fichier est commencé");
        // One retry only, on a path that is now free. If this fails as well, the error below is
        // returned and nothing more is renamed.
        code = openAndMigrate(file, &db, opening.notices);
    }
    if (code != SQLITE_OK) {
        return Error{"fichier des séances " + utf8(file) + " inutilisable : " + sqliteReason(nullptr, code)};
    }
    // The constructor is private, out of reach of make_unique. From here the store owns db, which
    // the rest of this function keeps using.
    opening.store.reset(new WalkStore(db, file));

    // A walk still in progress was cut short (the bridge was killed): it ends at its checkpoint.
    Statement cut(db, "SELECT id, duration_s, distance_m FROM walks WHERE in_progress = 1");
    // The ids are gathered first so the table is not changed while the query is still walking
    // through it.
    std::vector<std::pair<std::string, bool>> closed;
    while (cut.ready() && cut.step() == SQLITE_ROW) {
        // The rule of Recorder::close, applied to the checkpoint's figures: 15 s and 12 m is
        // dropped, but 15 s and 25 m is kept, since one measure reaching its minimum is enough.
        const bool kept = !(cut.real(1) < kKeepMinSeconds && cut.real(2) < kKeepMinMetres);
        closed.emplace_back(cut.text(0).value_or(""), kept);
    }
    for (const auto& [id, kept] : closed) {
        Statement close(db, kept ? "UPDATE walks SET in_progress = 0 WHERE id = ?1" : "DELETE FROM walks WHERE id = ?1");
        close.bind(1, id);
        close.step();
        if (kept) opening.notices.push_back("séance interrompue par un arrêt brutal : close et gardée");
    }
    return opening;
}

Expected<WalkStore::Added> WalkStore::add(const std::vector<WalkRecord>& records) {
    // Besides keeping other calls out of this transaction, the lock makes sqlite3_changes below
    // refer to this call's own insert, as the connection is shared.
    std::lock_guard lock(mu_);
    Added added;
    // IMMEDIATE claims the write lock up front, so a busy database is reported before any record
    // is inserted.
    if (int code = execute(db_, "BEGIN IMMEDIATE"); code != SQLITE_OK) return Error{sqliteReason(db_, code)};
    for (const auto& record : records) {
        // An id already present is left untouched, even if its row is a walk in progress. An id
        // repeated within the same batch is stored once, then counted as known.
        Statement insert(db_,
                         "INSERT INTO walks (id, start, end, duration_s, distance_m, steps, kcal, avg_kmh, profile, "
                         "program, in_progress) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                         "ON CONFLICT(id) DO NOTHING");
        bindRecord(insert, record, false);
        if (insert.step() != SQLITE_DONE) {
            // The reason is read before the rollback, which would replace the connection's last
            // error message.
            const std::string reason = sqliteReason(db_, insert.code());
            execute(db_, "ROLLBACK");
            return Error{reason};
        }
        if (sqlite3_changes(db_) > 0) ++added.stored; else ++added.known;
    }
    if (int code = execute(db_, "COMMIT"); code != SQLITE_OK) {
        const std::string reason = sqliteReason(db_, code);
        execute(db_, "ROLLBACK");
        return Error{reason};
    }
    return added;
}

Expected<std::vector<WalkRecord>> WalkStore::list(std::optional<std::int64_t> sinceMs) {
    std::lock_guard lock(mu_);
    const std::string sql = std::string("SELECT ") + kColumns +
                            " FROM walks WHERE in_progress = 0 AND end >= ?1 ORDER BY start DESC, id DESC";
    Statement select(db_, sql.c_str());
    if (!select.ready()) return Error{sqliteReason(db_, select.code())};
    // Without a limit the smallest 64-bit value is bound, so the end condition holds for each row
    // and one query serves both cases.
    select.bind(1, sinceMs.value_or(std::numeric_limits<std::int64_t>::min()));
    std::vector<WalkRecord> records;
    int code;
    while ((code = select.step()) == SQLITE_ROW) records.push_back(readRow(select));
    // The loop also stops on an error; the rows read so far are then discarded rather than
    // returned as a complete list.
    if (code != SQLITE_DONE) return Error{sqliteReason(db_, code)};
    return records;
}

Expected<bool> WalkStore::remove(const std::string& id) {
    std::lock_guard lock(mu_);
    // The id of the walk in progress matches nothing here and answers false, so a page cannot
    // delete the row that checkpoints are still updating.
    Statement erase(db_, "DELETE FROM walks WHERE id = ?1 AND in_progress = 0");
    erase.bind(1, id);
    if (erase.step() != SQLITE_DONE) return Error{sqliteReason(db_, erase.code())};
    return sqlite3_changes(db_) > 0;
}

Status WalkStore::checkpoint(const WalkRecord& inProgress) {
    std::lock_guard lock(mu_);
    // The first checkpoint inserts the row and later ones update it. The final WHERE protects a
    // finished walk with the same id: nothing is written, yet the call still succeeds. The start
    // is not updated, as the recorder derives the id from it.
    Statement upsert(db_,
                     "INSERT INTO walks (id, start, end, duration_s, distance_m, steps, kcal, avg_kmh, profile, program, "
                     "in_progress) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                     "ON CONFLICT(id) DO UPDATE SET end = excluded.end, duration_s = excluded.duration_s, "
                     "distance_m = excluded.distance_m, steps = excluded.steps, kcal = excluded.kcal, "
                     "avg_kmh = excluded.avg_kmh, profile = excluded.profile, program = excluded.program "
                     "WHERE in_progress = 1");
    bindRecord(upsert, inProgress, true);
    if (upsert.step() != SQLITE_DONE) return failure(sqliteReason(db_, upsert.code()));
    return ok();
}

Status WalkStore::finish(const WalkRecord& record, bool kept) {
    std::lock_guard lock(mu_);
    if (!kept) {
        // Only a checkpoint can be dropped here, not a finished walk. A walk too short to have had
        // a checkpoint matches no row, which counts as success.
        Statement erase(db_, "DELETE FROM walks WHERE id = ?1 AND in_progress = 1");
        erase.bind(1, record.id);
        if (erase.step() != SQLITE_DONE) return failure(sqliteReason(db_, erase.code()));
        return ok();
    }
    // Turns the checkpoint into a finished walk in one statement, so a crash leaves either the old
    // checkpoint or the final record. With no checkpoint the row is inserted directly, and a
    // repeated call changes nothing because the row is no longer in progress.
    Statement upsert(db_,
                     "INSERT INTO walks (id, start, end, duration_s, distance_m, steps, kcal, avg_kmh, profile, program, "
                     "in_progress) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                     "ON CONFLICT(id) DO UPDATE SET end = excluded.end, duration_s = excluded.duration_s, "
                     "distance_m = excluded.distance_m, steps = excluded.steps, kcal = excluded.kcal, "
                     "avg_kmh = excluded.avg_kmh, profile = excluded.profile, program = excluded.program, "
                     "in_progress = 0 WHERE in_progress = 1");
    bindRecord(upsert, record, false);
    if (upsert.step() != SQLITE_DONE) return failure(sqliteReason(db_, upsert.code()));
    return ok();
}

}  // namespace ambla::walks
