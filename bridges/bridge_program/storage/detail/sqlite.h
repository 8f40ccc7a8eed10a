// Prepared statements over the storage's SQLite connections. Every statement is finalized when
// its owner goes away, on success and on failure alike.
#pragma once

#include "storage/storage.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelmar {

// Opens an SQLite database with the storage's conventions: serialized threading mode, a busy
// time-out of 5,000 ms, and in read-write mode write-ahead logging, full synchronisation and
// foreign keys.
Database openDatabase(const std::filesystem::path& path, bool readOnly);

} // namespace quelmar

namespace quelmar::detail {

// Fails with SQLite's own message for the connection's last error.
[[noreturn]] void throwSqliteError(sqlite3* db);

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);

    // Advances to the next row; false when no row is left.
    bool step();

    int columns() const noexcept { return sqlite3_column_count(stmt_.get()); }
    std::int64_t integer(int column) const noexcept { return sqlite3_column_int64(stmt_.get(), column); }
    double real(int column) const noexcept { return sqlite3_column_double(stmt_.get(), column); }
    int type(int column) const noexcept { return sqlite3_column_type(stmt_.get(), column); }
    // NULL reads as the empty string.
    std::string text(int column) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
    };
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// The database's PRAGMA user_version, or nothing when the pragma gives no row.
std::optional<std::int64_t> userVersion(sqlite3* db);

// True when the query yields at least one row.
bool hasRow(sqlite3* db, std::string_view sql);

} // namespace quelmar::detail
