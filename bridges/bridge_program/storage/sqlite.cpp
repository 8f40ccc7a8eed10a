#include "platform/files.h"
#include "storage/detail/sqlite.h"
#include "storage/storage.h"

#include <stdexcept>

namespace quelmar {

void SqliteClose::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

namespace {

// SQLite opens its files by name, and would wait in that open for a FIFO's writer if one were put
// in place of a database between our check and its open. Its unix VFS lets the program replace
// the call it opens files with; Windows has no FIFOs among its files, and its VFS no such call.
bool openFilesWithoutWaiting() {
#ifdef _WIN32
    return false;
#else
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall(vfs, "open") == nullptr)
        return false;
    return vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&platform::openWithoutWaiting)) ==
           SQLITE_OK;
#endif
}

} // namespace

Database openDatabase(const std::filesystem::path& path, bool readOnly) {
    static const bool replacedOpen = openFilesWithoutWaiting();
    (void)replacedOpen;
    const int flags = SQLITE_OPEN_FULLMUTEX |
                      (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Refused here with SQLite's own words for what cannot be a database; the replaced open
    // covers a FIFO that takes the file's place after this check.
    std::error_code missing;
    if ((readOnly || std::filesystem::exists(path, missing)) && !platform::isReadableRegularFile(path))
        throw std::runtime_error(sqlite3_errstr(SQLITE_CANTOPEN));
    const std::u8string name = path.u8string();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw, flags, nullptr);
    Database db(raw);
    if (!db)
        throw std::runtime_error("Cannot allocate SQLite database");
    if (rc != SQLITE_OK)
        detail::throwSqliteError(db.get());
    sqlite3_busy_timeout(db.get(), 5000);
    if (!readOnly &&
        sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        detail::throwSqliteError(db.get());
    return db;
}

} // namespace quelmar

namespace quelmar::detail {

void throwSqliteError(sqlite3* db) { throw std::runtime_error(sqlite3_errmsg(db)); }

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    stmt_.reset(raw);
    if (rc != SQLITE_OK)
        throwSqliteError(db);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throwSqliteError(db_);
}

std::string Statement::text(int column) const {
    const auto* chars = sqlite3_column_text(stmt_.get(), column);
    if (!chars)
        return {};
    return {reinterpret_cast<const char*>(chars), static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column))};
}

std::optional<std::int64_t> userVersion(sqlite3* db) {
    Statement stmt(db, "PRAGMA user_version");
    if (!stmt.step())
        return std::nullopt;
    return stmt.integer(0);
}

bool hasRow(sqlite3* db, std::string_view sql) {
    Statement stmt(db, sql);
    return stmt.step();
}

} // namespace quelmar::detail
