// Rows of a cloud's "point_ops" table, each value typed by the input, loaded and applied.
#include "fuzz_input.h"
#include "storage/detail/point_operations.h"

#include <cstring>
#include <sqlite3.h>

namespace {

// Hands out the input's bytes in order as raw values. Past the end it yields zero bytes, so a
// short input still fills every row it starts.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return offset_ >= size_; }
    template <class T> T take() {
        T value{};
        // n is the number of bytes still left, clamped so that an offset already past the end
        // gives 0. An 8-byte take with 3 bytes left copies those 3, and the rest of the value
        // stays zero.
        const std::size_t n = std::min(sizeof value, size_ - std::min(offset_, size_));
        std::memcpy(&value, data_ + offset_, n);
        // The offset moves by the full size even when fewer bytes were copied, so empty() turns
        // true once the input is used up.
        offset_ += sizeof value;
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

void bindValue(sqlite3_stmt* insert, int column, Reader& in) {
    // One byte picks the value's type modulo 5, so 7 gives case 2, a NULL. The text and blob cases
    // bind fixed values and take no further bytes. Under the columns' REAL affinity neither "1e3x"
    // nor a blob becomes a number, so the loader meets values of the wrong type.
    switch (in.take<std::uint8_t>() % 5) {
    case 0: sqlite3_bind_double(insert, column, in.take<double>()); break;
    case 1: sqlite3_bind_int64(insert, column, in.take<std::int64_t>()); break;
    case 2: sqlite3_bind_null(insert, column); break;
    case 3: sqlite3_bind_text(insert, column, "1e3x", -1, SQLITE_STATIC); break;
    default: sqlite3_bind_blob(insert, column, "\x01\x02", 2, SQLITE_STATIC); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path directory = fuzzing::scratchDirectory() / "cloud";
    std::filesystem::create_directories(directory);
    const std::filesystem::path index = directory / "index.sqlite";
    // Each run starts from a fresh database, not from the rows of the previous input.
    std::filesystem::remove(index);
    sqlite3* db = nullptr;
    sqlite3_open(index.c_str(), &db);
    Reader in(data, size);
    // The low bit of the first byte picks which one of the two tables exists. The other table is
    // never created.
    const bool selections = in.take<std::uint8_t>() & 1;
    const std::string table = selections ? "point_selections" : "point_ops";
    // kind plus p1 to p13 makes 14 columns, one for each placeholder of the INSERT below.
    std::string create = "CREATE TABLE " + table + "(kind INTEGER NOT NULL";
    for (int i = 1; i <= 13; ++i)
        create += ", p" + std::to_string(i) + " REAL";
    sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)").c_str(), -1, &insert,
                       nullptr);
    // At most 16 rows are written, stopping once the input is used up. A row begun near the end is
    // finished with zero-filled values.
    for (int row = 0; row < 16 && !in.empty(); ++row) {
        // kind is always 0 to 7.
        sqlite3_bind_int64(insert, 1, in.take<std::uint8_t>() % 8);
        for (int column = 2; column <= 14; ++column)
            bindValue(insert, column, in);
        // Resetting lets the statement run again. Every column is bound afresh for each row, so no
        // value carries over.
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    try {
        const std::vector<quelmar::PointOperation> operations = quelmar::loadPointOperations(directory);
        // Three points run through whatever operations loaded, including a zero and a large
        // negative x.
        for (double x : {0.0, 1.5, -1e6}) {
            quelmar::Point point;
            point.x = x;
            point.y = x / 2;
            point.z = 3;
            (void)quelmar::applyPointOperations(point, operations);
        }
    } catch (const std::exception&) {
        // Invalid rows fail the visit with their message.
    }
    return 0;
}
