// A metadata-only summary of what a cloud's points currently look like to a reader: the rows
// that record its edits and the rows of its chunk index.
#include "platform/system.h"
#include "platform/text.h"
#include "storage/detail/sqlite.h"
#include "storage/storage.h"

#include <span>

namespace quelmar {
namespace {

nlohmann::json columnValue(const detail::Statement& row, int column) {
    switch (row.type(column)) {
    case SQLITE_INTEGER:
        return row.integer(column);
    case SQLITE_FLOAT:
        return row.real(column);
    case SQLITE_NULL:
        return nullptr;
    default:
        return row.text(column);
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
