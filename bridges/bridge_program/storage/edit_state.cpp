// A metadata-only summary of what a cloud's points currently look like to a reader: the rows
// that record its edits and the rows of its chunk index.
#include "platform/system.h"
#include "platform/text.h"
#include "storage/detail/sqlite.h"
#include "storage/storage.h"

#include <cmath>
#include <span>
#include <string>

namespace quelmar {
namespace {

// What JSON cannot hold as itself: bytes named by their kind, in hexadecimal.
nlohmann::json bytesOf(const char* kind, const std::string& bytes) {
    return {{kind, platform::hexText(std::as_bytes(std::span(bytes)))}};
}

bool isJsonText(const std::string& text) {
    try {
        static_cast<void>(nlohmann::json(text).dump());
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false; // not UTF-8
    }
}

// A column's value as JSON that no other value shares, so that two different contents never give
// one state. Numbers, NULL and UTF-8 text are themselves, as the state has always held them; a
// BLOB, text that is not UTF-8 and an infinite REAL (which JSON would write as null) become an
// object naming the kind, which no value of the other kinds reads as.
nlohmann::json columnValue(const detail::Statement& row, int column) {
    switch (row.type(column)) {
    case SQLITE_INTEGER:
        return row.integer(column);
    case SQLITE_FLOAT: {
        const double value = row.real(column);
        if (std::isfinite(value))
            return value;
        return {{"real", value > 0 ? "inf" : "-inf"}};
    }
    case SQLITE_NULL:
        return nullptr;
    case SQLITE_BLOB:
        return bytesOf("blob", row.text(column)); // a BLOB's bytes, unconverted
    default: {
        std::string text = row.text(column);
        if (isJsonText(text))
            return text;
        return bytesOf("text", text);
    }
    }
}

nlohmann::json tableRows(sqlite3* db, const std::string& table) {
    nlohmann::json rows = nlohmann::json::array();
    detail::Statement stmt(db, "SELECT * FROM " + table + " ORDER BY rowid");
    while (stmt.step()) {
        nlohmann::json row = nlohmann::json::array();
        for (int i = 0; i < stmt.columns(); ++i)
            row.push_back(columnValue(stmt, i));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The chunk rows can number in the thousands for a large cloud, so they enter the state as a
// digest of every column of every row, in the order the walk reads them.
nlohmann::json chunkDigest(sqlite3* db) {
    detail::Statement stmt(db, "SELECT * FROM chunks ORDER BY node,file,sample,rowid");
    nlohmann::json rows = nlohmann::json::array();
    while (stmt.step()) {
        nlohmann::json row = nlohmann::json::array();
        for (int i = 0; i < stmt.columns(); ++i)
            row.push_back(columnValue(stmt, i));
        rows.push_back(std::move(row));
    }
    const std::string text = rows.dump();
    const platform::Sha256Digest digest = platform::sha256(std::as_bytes(std::span(text)));
    return {{"rows", rows.size()}, {"sha256", platform::hexText(std::as_bytes(std::span(digest)))}};
}

} // namespace

nlohmann::json cloudEditState(const Project& project, const Cloud& cloud) {
    const Database db = openDatabase(cloudDirectory(project, cloud.id) / "index.sqlite", true);
    const std::optional<std::int64_t> version = detail::userVersion(db.get());
    nlohmann::json state = {{"chunks", chunkDigest(db.get())},
                            {"user_version", version ? nlohmann::json(*version) : nlohmann::json()}};
    // The same choice of table as when the operations are loaded.
    if (detail::hasRow(db.get(), "SELECT 1 FROM sqlite_master WHERE name='point_ops'"))
        state["point_ops"] = tableRows(db.get(), "point_ops");
    else if (detail::hasRow(db.get(), "SELECT 1 FROM sqlite_master WHERE type='table' AND name='point_selections'"))
        state["point_selections"] = tableRows(db.get(), "point_selections");
    return state;
}

} // namespace quelmar
