// The physical layer: checksums, offsets, the file header as a reader meets them, and pages
// rewritten in place.
#include "e57_files.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

namespace {

using namespace e57_files;
using testing_support::TempDir;

// Runs the hardware-capable form or the table form on the same bytes, so both meet the same
// expected values.
std::uint32_t crcOf(const std::string& text, bool hardware) {
    const auto bytes = std::as_bytes(std::span<const char>(text));
    return hardware ? e57::crc32c(bytes) : e57::crc32cPortable(bytes);
}

TEST(Crc32c, BothFormsGiveTheCastagnoliChecksum) {
    // Check values of CRC-32C (RFC 3720, appendix B.4, and the common "123456789" check).
    struct Case {
        std::string input;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000},
        {"123456789", 0xE3069283},
        {std::string(32, '\0'), 0x8A9136AA},
        {std::string(32, '\xFF'), 0x62A8AB43},
    };
    for (const Case& c : cases) {
        // The size is traced because some inputs are NUL or 0xFF bytes that do not print readably.
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(crcOf(c.input, false), c.crc);
        EXPECT_EQ(crcOf(c.input, true), c.crc);
    }
}

TEST(Crc32c, HardwareAndTableAgreeOnEveryLengthAndAlignment) {
    // The fixed seed gives the same data on every run; starts 0 to 8 move the span off any word
    // alignment, and the lengths sit on both sides of several powers of two.
    std::mt19937 random(7);
    std::string data(3000, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    for (std::size_t start = 0; start < 9; ++start)
        for (std::size_t length : {0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1020, 2047}) {
            // The largest span, 8 + 2047 bytes, stays inside the 3000 bytes.
            const auto bytes = std::as_bytes(std::span<const char>(data.data() + start, length));
            ASSERT_EQ(e57::crc32c(bytes), e57::crc32cPortable(bytes)) << start << " " << length;
        }
}

TEST(Offsets, LogicalAndPhysicalSkipTheChecksums) {
    EXPECT_EQ(e57::physicalOffset(0), 0u);
    // Each 1024-byte page holds 1020 data bytes and then 4 checksum bytes, so logical 1020 is
    // physical 1024, and logical 2045 = 2 * 1020 + 5 is 2 * 1024 + 5 = 2053.
    EXPECT_EQ(e57::physicalOffset(1019), 1019u);
    EXPECT_EQ(e57::physicalOffset(1020), 1024u);
    EXPECT_EQ(e57::physicalOffset(2045), 2053u);
    for (std::uint64_t logical : {0ull, 48ull, 1019ull, 1020ull, 123456789ull})
        EXPECT_EQ(e57::logicalOffset(e57::physicalOffset(logical)), logical);
}

std::string smallFile() {
    Layout layout;
    // With the 48-byte header that makes 3048 logical bytes before the XML; the XML must reach
    // page 3, which the test below corrupts.
    layout.append(std::string(3000, 'x')); // pages of padding, so the XML starts on page 2
    return layout.finish(fileXml(""));
}

// Returns the code and context of the e57::Error thrown while opening, or "(opened)"; other
// exceptions propagate.
std::string openError(const std::filesystem::path& path) {
    try {
        e57::Reader reader(path);
    } catch (const e57::Error& e) {
        return e.code() + " | " + e.context();
    }
    return "(opened)";
}

TEST(Pages, EveryReadPageIsVerifiedAndABadOneIsNamed) {
    TempDir dir;
    std::string file = smallFile();
    ASSERT_TRUE(everyChecksumValid(file));
    writeBytes(dir / "good.e57", file);
    EXPECT_EQ(openError(dir / "good.e57"), "(opened)");
    // Page 0 holds the header and page 3 the end of the XML.
    for (std::size_t page : {0, 3}) {
        SCOPED_TRACE(page);
        std::string bad = file;
        // Byte 1021 of a page is the second of its four checksum bytes, so only the stored
        // checksum disagrees with the data; the error must end with the zero-based page number.
        bad[page * 1024 + 1021] ^= 1; // a checksum byte
        writeBytes(dir / "bad.e57", bad);
        const std::string error = openError(dir / "bad.e57");
        EXPECT_TRUE(error.starts_with("checksum mismatch, file is corrupted | ")) << error;
        EXPECT_TRUE(error.ends_with(" page=" + std::to_string(page))) << error;
    }
}

// The file with bytes of its first page replaced and that page's checksum made right again, so
// that the header check is what fails.
std::string withHeaderBytes(std::string file, std::size_t at, const std::string& bytes) {
    // bytes must lie in page 0's first 1020 bytes; the CRC of those bytes is then rewritten
    // big-endian into bytes 1020 to 1023.
    file.replace(at, bytes.size(), bytes);
    const auto crc = e57::crc32c(std::as_bytes(std::span<const char>(file.data(), 1020)));
    for (int i = 0; i < 4; ++i)
        file[1020 + i] = static_cast<char>(crc >> (24 - 8 * i) & 0xFF);
    return file;
}

TEST(Pages, BrokenFilesFailWithTheirFault) {
    TempDir dir;
    const std::string file = smallFile();
    struct Case {
        std::string name;
        std::string bytes;
        std::string code;
    };
    // Header fields patched: signature at 0, major version at 8, XML offset at 24, XML length at
    // 32, page size at 40. Offset 1022 falls among page 0's checksum bytes, and dropping the last
    // page leaves the file shorter than the header says. Only a length of 100, inside the file,
    // gets past the header checks to the parser.
    const std::vector<Case> cases = {
        {"empty", "", "bad file header"},
        {"half a page", file.substr(0, 512), "bad file header"},
        {"truncated", file.substr(0, file.size() - 1024), "bad file header"},
        {"signature", withHeaderBytes(file, 0, "ASTM-E58"), "bad file header"},
        {"major version", withHeaderBytes(file, 8, littleEndian(2, 4)), "bad file header"},
        {"page size", withHeaderBytes(file, 40, littleEndian(2048, 8)), "bad file header"},
        {"xml beyond the end", withHeaderBytes(file, 24, littleEndian(1u << 30, 8)), "bad file header"},
        {"xml in a checksum", withHeaderBytes(file, 24, littleEndian(1022, 8)), "bad file header"},
        {"xml too long", withHeaderBytes(file, 32, littleEndian(~0ull, 8)), "bad file header"},
        {"xml cut short", withHeaderBytes(file, 32, littleEndian(100, 8)), "XML section cannot be parsed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir / "f.e57", c.bytes);
        const std::string error = openError(dir / "f.e57");
        EXPECT_TRUE(error.starts_with(c.code + " | ")) << error;
    }
    // Both a missing file and a directory fail to open.
    EXPECT_TRUE(openError(dir / "missing.e57").starts_with("cannot open file | "));
    EXPECT_TRUE(openError(dir.path()).starts_with("cannot open file | ")) << openError(dir.path());
}

// The text of a logical range, and text placed at a logical offset, through the page functions.
std::string readText(std::istream& file, std::uint64_t logical, std::size_t length) {
    std::string text(length, '\0');
    e57::readLogical(file, logical, std::as_writable_bytes(std::span<char>(text)));
    return text;
}

void writeText(std::iostream& file, std::uint64_t logical, std::string_view text) {
    e57::writeLogical(file, logical, std::as_bytes(std::span<const char>(text)));
}

// Formats an e57::Error like openError, or returns "(done)" when the call throws nothing.
std::string pagesError(const std::function<void()>& call) {
    try {
        call();
    } catch (const e57::Error& e) {
        return e.code() + " | " + e.context();
    }
    return "(done)";
}

// A file of three pages (3060 logical bytes): the header, 'a' up to logical 2048, then the XML.
std::string pagedFile() {
    Layout layout;
    layout.append(std::string(2000, 'a'));
    return layout.finish(fileXml(""));
}

TEST(LogicalPages, WritesAcrossPageBoundariesChecksumEveryTouchedPage) {
    TempDir dir;
    Layout layout;
    // 48 + 5000 logical bytes, so the XML starts on page 4.
    layout.append(std::string(5000, 'a'));
    writeBytes(dir / "p.e57", layout.finish(fileXml("")));
    std::fstream file(dir / "p.e57", std::ios::binary | std::ios::in | std::ios::out);
    // The write covers logical 1000 to 3099, which is pages 0 to 3 at 1020 data bytes each.
    const std::string bytes(2100, 'z'); // from page 0 across page 1 into page 2
    writeText(file, 1000, bytes);
    // An empty write changes nothing and does not fail.
    writeText(file, 4000, "");
    EXPECT_EQ(readText(file, 1000, bytes.size()), bytes);
    // Bytes just before and just after the written range still hold 'a', so partly written pages
    // keep their other bytes.
    EXPECT_EQ(readText(file, 990, 10), std::string(10, 'a'));
    EXPECT_EQ(readText(file, 3100, 5), std::string(5, 'a'));
    EXPECT_EQ(readText(file, 10, 0), "");
    file.close();
    // Every touched page, including the partly written ones, must carry a right checksum after the
    // stream is closed.
    EXPECT_TRUE(everyChecksumValid(readBytes(dir / "p.e57")));
}

// The pages are about to be written again, so a bad checksum does not stop their reading, and
// writing over such a page makes its checksum right.
TEST(LogicalPages, ReadsPagesWithoutVerifyingThem) {
    TempDir dir;
    std::string bad = pagedFile();
    bad[1024 + 1021] ^= 1; // page 1's checksum
    writeBytes(dir / "bad.e57", bad);
    std::fstream file(dir / "bad.e57", std::ios::binary | std::ios::in | std::ios::out);
    // Logical 1500 lies on page 1, whose checksum is broken, yet the read succeeds.
    EXPECT_EQ(readText(file, 1500, 5), std::string(5, 'a'));
    writeText(file, 1500, "zz");
    file.close();
    const std::string after = readBytes(dir / "bad.e57");
    EXPECT_TRUE(everyChecksumValid(after));
    // Logical 1500 is byte 480 of page 1, physical 1024 + 480; the "zz" is followed by untouched
    // 'a's.
    EXPECT_EQ(after.substr(1024 + 480, 4), "zzaa");
}

TEST(LogicalPages, FailuresNameThePagesOfTheRange) {
    TempDir dir;
    const std::string file = pagedFile();
    // Three pages hold 3060 logical bytes, so 3059 is the last one.
    ASSERT_EQ(file.size(), 3u * 1024);
    writeBytes(dir / "p.e57", file);
    std::fstream both(dir / "p.e57", std::ios::binary | std::ios::in | std::ios::out);
    std::fstream readOnly(dir / "p.e57", std::ios::binary | std::ios::in);
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string error;
    };
    // Contexts give the range's first page and its page count: 3050 + 20 reaches the missing page
    // 3, so it is page=2 count=2; logical 5000 is on page 4. A write at 3060 reports a read
    // failure on page 3, because the page is read before it is written. Two bytes at 1019 span
    // pages 0 and 1.
    const std::vector<Case> cases = {
        {"read into a missing page", [&] { readText(both, 3050, 20); }, "read failed | page=2 count=2"},
        {"read past the end", [&] { readText(both, 5000, 1); }, "read failed | page=4 count=1"},
        {"write past the end", [&] { writeText(both, 3060, "z"); }, "read failed | page=3 count=1"},
        {"write the stream refuses", [&] { writeText(readOnly, 1019, "zz"); }, "write failed | page=0 count=2"},
        {"read of the last byte", [&] { readText(both, 3059, 1); }, "(done)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pagesError(c.call), c.error);
    }
    both.close();
    // None of the failed calls, including the refused two-page write, left a partial change in the
    // file.
    EXPECT_TRUE(readBytes(dir / "p.e57") == file) << "a failed write changed the file";
}

} // namespace
