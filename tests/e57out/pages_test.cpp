// Page rewriting: the index packet moves in front of its data, every touched page is
// checksummed again, and files it does not expect are refused.
#include "e57out/e57out.h"
#include "e57out/detail/pages.h"

#include <e57/e57.h>
#include "e57_files.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stop_token>

namespace {

namespace fs = std::filesystem;
using namespace e57_files;
using testing_support::TempDir;

const fs::path kE57 = fs::path(FIXTURES_DIR) / "e57" / "generated";

std::string logicalOf(const std::string& file) {
    std::string logical;
    for (std::size_t p = 0; p < file.size(); p += 1024)
        logical += file.substr(p, 1020);
    return logical;
}

std::uint64_t wordAt(const std::string& logical, std::size_t at) {
    std::uint64_t value;
    std::memcpy(&value, logical.data() + at, 8);
    return value;
}

// A normalization-shaped scan written by the library, index packet after the data unless asked.
void writeScan(const fs::path& path, std::size_t n, e57::IndexPlacement index = e57::IndexPlacement::AfterData) {
    e57::Writer writer(path);
    auto prototype = e57::structureNode("prototype");
    for (const char* name : {"cartesianX", "cartesianY", "cartesianZ"})
        prototype->add(e57::floatNode(name, 0));
    for (const char* name : {"colorRed", "colorGreen", "colorBlue"})
        prototype->add(e57::integerNode(name, 0, 0, 255));
    auto scan = e57::structureNode("vectorChild");
    e57::Node& points = scan->add(e57::compressedVectorNode("points", std::move(prototype)));
    for (const auto& child : writer.root().children)
        if (child->name == "data3D")
            child->add(std::move(scan));
    std::vector<double> xyz[3];
    std::vector<std::uint8_t> rgb[3];
    for (std::size_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) {
            xyz[a].push_back(static_cast<double>(i) * (a + 1) + 0.25);
            rgb[a].push_back(static_cast<std::uint8_t>(i + 50 * a));
        }
    e57::CompressedVectorWriter cv = writer.write(
        points, {{"cartesianX", std::span<double>(xyz[0])}, {"cartesianY", std::span<double>(xyz[1])},
                 {"cartesianZ", std::span<double>(xyz[2])}, {"colorRed", std::span<std::uint8_t>(rgb[0])},
                 {"colorGreen", std::span<std::uint8_t>(rgb[1])}, {"colorBlue", std::span<std::uint8_t>(rgb[2])}},
        index);
    if (n > 0)
        cv.write(n);
    cv.close();
    writer.close();
}

// Every record of the file's first scan, x and red, read through the library with every page
// checksum verified.
std::vector<std::pair<double, std::uint16_t>> records(const fs::path& path) {
    e57::Reader reader(path);
    const e57::Node& points = *reader.root().find("data3D")->children.at(0)->child("points");
    std::vector<double> x(10000);
    std::vector<std::uint16_t> red(10000);
    e57::CompressedVectorReader cv =
        reader.read(points, {{"cartesianX", std::span<double>(x)}, {"colorRed", std::span<std::uint16_t>(red)}});
    std::vector<std::pair<double, std::uint16_t>> out;
    for (std::size_t k; (k = cv.read()) > 0;)
        for (std::size_t j = 0; j < k; ++j)
            out.emplace_back(x[j], red[j]);
    return out;
}

void finalize(const fs::path& path) {
    quelmar::Progress progress;
    quelmar::finalizeE57Pages(path, progress);
}

std::string finalizeError(const fs::path& path) {
    try {
        finalize(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(finalized)";
}

TEST(FinalizeE57Pages, TheIndexPacketMovesInFrontOfItsData) {
    TempDir dir;
    // One page of data; several pages; more than one move piece (27 bytes a record).
    for (const std::size_t n : {5u, 5000u, 60000u}) {
        SCOPED_TRACE(n);
        const fs::path path = dir / ("scan-" + std::to_string(n) + ".e57");
        writeScan(path, n);
        const std::string before = readBytes(path);
        const auto recordsBefore = records(path);
        ASSERT_EQ(recordsBefore.size(), n);
        const std::uint64_t sectionLength = wordAt(logicalOf(before), 56);

        finalize(path);
        const std::string after = readBytes(path);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_TRUE(everyChecksumValid(after));
        const std::string logical = logicalOf(after);
        EXPECT_EQ(logical.substr(0, 48), logicalOf(before).substr(0, 48));
        EXPECT_EQ(wordAt(logical, 56), sectionLength);
        EXPECT_EQ(wordAt(logical, 64), e57::physicalOffset(112)); // first data packet
        EXPECT_EQ(wordAt(logical, 72), e57::physicalOffset(80));  // index packet
        EXPECT_EQ(logical[80], 0);
        EXPECT_EQ(wordAt(logical, 80 + 16), 0u);
        EXPECT_EQ(wordAt(logical, 80 + 24), e57::physicalOffset(112));
        EXPECT_EQ(logical[112], 1);
        // Everything after the section is as it was.
        EXPECT_EQ(logical.substr(48 + sectionLength), logicalOf(before).substr(48 + sectionLength));
        EXPECT_EQ(records(path), recordsBefore);

        finalize(path);
        EXPECT_TRUE(readBytes(path) == after) << "a second rewrite changed the file";
    }
}

// The file's logical bytes with the file GUID's digits masked: two files written alike differ there.
std::string logicalWithoutGuid(const fs::path& path) {
    std::string logical = logicalOf(readBytes(path));
    const auto isGuidCharacter = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; };
    for (std::size_t open = logical.find('{'); open != std::string::npos; open = logical.find('{', open + 1)) {
        const std::size_t close = open + 37;
        if (close < logical.size() && logical[close] == '}' &&
            std::all_of(logical.begin() + open + 1, logical.begin() + close, isGuidCharacter))
            logical.replace(open, 38, "{guid}");
    }
    return logical;
}

// Writing the index packet first gives the file the rewrite gives, so that a normalization needs
// no rewrite of its own: no records (no index packet at all), a part of one page, a section
// over many pages, and a data packet crossing a page boundary.
TEST(FinalizeE57Pages, LeavesTheFileThatTheWriterWritesWithItsIndexPacketFirst) {
    TempDir dir;
    for (const std::size_t n : {0u, 5u, 2427u, 60000u}) {
        SCOPED_TRACE(n);
        const fs::path rewritten = dir / ("after-" + std::to_string(n) + ".e57");
        const fs::path first = dir / ("first-" + std::to_string(n) + ".e57");
        writeScan(rewritten, n);
        writeScan(first, n, e57::IndexPlacement::First);
        finalize(rewritten);
        EXPECT_TRUE(everyChecksumValid(readBytes(first)));
        EXPECT_EQ(readBytes(first).size(), readBytes(rewritten).size());
        EXPECT_TRUE(logicalWithoutGuid(first) == logicalWithoutGuid(rewritten));
        EXPECT_EQ(records(first).size(), n);
    }
}

// Data of more than four move pieces, no two records alike, so that no stretch of it repeats 32
// bytes further on: each piece lands 32 bytes past where it was read, over the first 32 bytes
// of the piece above it, and only a move from the last piece down to the first leaves every
// piece intact until it has been read. Read on the writing thread itself, a wrong order always
// shows; read ahead on a second thread, as normalization does, the move must give the same file.
TEST(FinalizeE57Pages, ASectionOfManyMovePiecesMovesFromItsEndWithoutLosingAByte) {
    TempDir dir;
    writeScan(dir / "large.e57", 170000);
    const std::string file = readBytes(dir / "large.e57");
    const std::string before = logicalOf(file);
    const std::uint64_t indexPacket = e57::logicalOffset(wordAt(before, 72));
    const std::uint64_t moved = indexPacket - 80; // the data bytes in front of the index packet
    constexpr std::uint64_t kPiece = 1020 * 1024;
    ASSERT_GT(moved, 4 * kPiece) << "five pieces, the first of them a part of one";
    ASSERT_NE(moved % kPiece, 0u);
    const auto recordsBefore = records(dir / "large.e57");

    for (const std::size_t piecesAhead : {std::size_t{0}, quelmar::kMovePiecesAhead}) {
        SCOPED_TRACE(piecesAhead);
        const fs::path path = dir / ("ahead-" + std::to_string(piecesAhead) + ".e57");
        writeBytes(path, file);
        quelmar::Progress progress;
        quelmar::finalizeE57Pages(path, progress, piecesAhead);
        const std::string after = readBytes(path);
        EXPECT_TRUE(everyChecksumValid(after));
        const std::string logical = logicalOf(after);
        EXPECT_TRUE(logical.substr(112, moved) == before.substr(80, moved)) << "the data moved by exactly one packet";
        EXPECT_TRUE(logical.substr(80, 24) == before.substr(indexPacket, 24)) << "the index packet, in front";
        EXPECT_EQ(wordAt(logical, 104), e57::physicalOffset(112));
        EXPECT_TRUE(logical.substr(112 + moved) == before.substr(112 + moved)) << "nothing after the data changed";
        EXPECT_EQ(records(path), recordsBefore);
    }
}

TEST(FinalizeE57Pages, GivesTheReferenceRearrangementOfANormalizedExport) {
    if (!fs::exists(kE57 / "normalized_layout.e57"))
        GTEST_SKIP() << "fixtures not found at " << kE57;
    TempDir dir;
    fs::copy_file(kE57 / "normalized_layout.e57", dir / "n.e57");
    finalize(dir / "n.e57");
    EXPECT_TRUE(readBytes(dir / "n.e57") == readBytes(kE57 / "normalized_layout_index_first.e57"));
}

TEST(FinalizeE57Pages, SectionsWithoutATrailingIndexAreLeftAlone) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string file;
    };
    const std::string stream = packBits({1, 2, 3}, 8);
    Layout none;
    none.section({dataPacket({stream})}, 0, -1);
    Layout indexFirst;
    indexFirst.section({indexPacket({{0, 0}}), dataPacket({stream})}, 1, 0);
    Layout empty;
    empty.section({}, -1, -1);
    const std::vector<Case> cases = {
        {"no index packet", none.finish(fileXml(""))},
        {"index packet first", indexFirst.finish(fileXml(""))},
        {"section without records", empty.finish(fileXml(""))},
        {"no binary sections", Layout().finish(fileXml(""))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir / "f.e57", c.file);
        finalize(dir / "f.e57");
        EXPECT_TRUE(readBytes(dir / "f.e57") == c.file);
    }
}

TEST(FinalizeE57Pages, RefusesLayoutsItDoesNotExpect) {
    TempDir dir;
    const std::string stream = packBits({1, 2, 3}, 8);
    struct Case {
        std::string name;
        std::string file;
        std::string message;
    };
    const auto sectionFile = [&](const std::vector<std::string>& packets, int data, int index,
                                 const std::function<void(Layout&, std::uint64_t)>& change) {
        Layout layout;
        const std::uint64_t at = e57::logicalOffset(layout.section(packets, data, index));
        change(layout, at);
        return layout.finish(fileXml(""));
    };
    const auto same = [](Layout&, std::uint64_t) {};
    std::string twoEntries = indexPacket({{0, 0}});
    twoEntries[4] = 2;
    const std::vector<Case> cases = {
        {"page size 2048", Layout().finish(fileXml(""), 2048), "Unexpected E57 export header"},
        {"signature", Layout().finish(fileXml("")).replace(0, 8, "ASTM-E58"), "Unexpected E57 export header"},
        {"section id", sectionFile({dataPacket({stream})}, 0, -1, [](Layout& l, std::uint64_t at) { l.overwrite(at, "\2"); }),
         "Unexpected E57 export section layout"},
        {"section too short",
         sectionFile({dataPacket({stream})}, 0, -1,
                     [](Layout& l, std::uint64_t at) { l.overwrite(at + 8, littleEndian(16, 8)); }),
         "Unexpected E57 export section layout"},
        {"section past the XML",
         sectionFile({dataPacket({stream})}, 0, -1,
                     [](Layout& l, std::uint64_t at) { l.overwrite(at + 8, littleEndian(1 << 20, 8)); }),
         "Unexpected E57 export section layout"},
        {"index packet with two entries",
         sectionFile({dataPacket({stream}), indexPacket({{0, 0}, {3, 0}})}, 0, 1,
                     [](Layout& l, std::uint64_t at) { l.overwrite(at + 32 + 12 + 24, littleEndian(e57::physicalOffset(at + 32), 8)); }),
         "Unexpected E57 export index layout"},
        {"index entry elsewhere", sectionFile({dataPacket({stream}), indexPacket({{0, 0}})}, 0, 1, same),
         "Unexpected E57 export index layout"},
        {"data not right after the header",
         sectionFile({emptyPacket(8), dataPacket({stream}), indexPacket({{0, 0}})}, 1, 2, same),
         "Unexpected E57 export index layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir / "f.e57", c.file);
        EXPECT_EQ(finalizeError(dir / "f.e57"), c.message);
    }
    EXPECT_EQ(finalizeError(dir / "missing.e57"), "Cannot finalize E57 export");
    writeBytes(dir / "short.e57", "ASTM-E57");
    EXPECT_EQ(finalizeError(dir / "short.e57"), "Cannot read E57 export pages");
}

TEST(FinalizeE57Pages, AStopRequestEndsItBeforeAnySectionMoves) {
    TempDir dir;
    writeScan(dir / "s.e57", 100);
    const std::string before = readBytes(dir / "s.e57");
    std::stop_source stop;
    stop.request_stop();
    quelmar::Progress progress;
    progress.stopToken = stop.get_token();
    EXPECT_THROW(quelmar::finalizeE57Pages(dir / "s.e57", progress), quelmar::Cancelled);
    EXPECT_TRUE(readBytes(dir / "s.e57") == before);
}

} // namespace
