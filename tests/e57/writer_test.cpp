// The writer: what it writes reads back through the reader, laid out as page rewriting expects.
#include "e57_files.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace {

using namespace e57_files;
using testing_support::TempDir;

// Parallel columns with one entry per record; writeScan takes the record count from x, so red and
// code must be at least as long.
struct Written {
    std::vector<double> x;
    std::vector<std::uint8_t> red;
    std::vector<std::uint16_t> code;
};

// Writes the records through blocks of the given size.
void writeScan(const std::filesystem::path& path, const Written& records, std::size_t block) {
    e57::Writer writer(path);
    auto prototype = e57::structureNode("prototype");
    prototype->add(e57::floatNode("x", 0));
    prototype->add(e57::integerNode("red", 0, 0, 255));
    prototype->add(e57::integerNode("code", 100, 100, 1123)); // 10 bits, values not byte-aligned
    auto scan = e57::structureNode("vectorChild");
    // The "]]>" in the name checks that text which would end a CDATA section is written so it
    // reads back whole.
    scan->add(e57::stringNode("name", "a ]]> name"));
    e57::Node& points = scan->add(e57::compressedVectorNode("points", std::move(prototype)));
    // The reference is taken before scan is moved into data3D, so "after" can still be added once
    // the points are written.
    e57::Node& scanNode = *scan;
    for (const auto& child : writer.root().children)
        if (child->name == "data3D")
            child->add(std::move(scan));
    std::vector<double> x(block);
    std::vector<std::uint8_t> red(block);
    std::vector<std::uint16_t> code(block);
    // Each buffer is bound by field name; every cv.write(n) takes the first n entries of each.
    e57::CompressedVectorWriter cv = writer.write(points, {{"x", std::span<double>(x)},
                                                           {"red", std::span<std::uint8_t>(red)},
                                                           {"code", std::span<std::uint16_t>(code)}});
    // The last block may be partial: 7000 records at 999 give seven full blocks (6993), then 7.
    for (std::size_t first = 0; first < records.x.size(); first += block) {
        const std::size_t n = std::min(block, records.x.size() - first);
        std::copy_n(records.x.begin() + first, n, x.begin());
        std::copy_n(records.red.begin() + first, n, red.begin());
        std::copy_n(records.code.begin() + first, n, code.begin());
        cv.write(n);
    }
    cv.close();
    // Added after the compressed vector is closed; the reader must still find it in the XML.
    scanNode.add(e57::floatNode("after", 2.5));
    writer.close();
}

Written sample(std::size_t n) {
    Written w;
    for (std::size_t i = 0; i < n; ++i) {
        // Every fifth x is a small negative number and the rest are i / 7, which are not exact in
        // binary.
        w.x.push_back(i % 5 == 0 ? -static_cast<double>(i) * 1e-3 : static_cast<double>(i) / 7);
        // The cast wraps at 256, so red takes every value of its range.
        w.red.push_back(static_cast<std::uint8_t>(i * 13));
        // code runs from 100 to 1123, the whole declared range.
        w.code.push_back(static_cast<std::uint16_t>(100 + i % 1024));
    }
    return w;
}

TEST(Writer, RecordsReadBackAndTheSectionEndsWithOneIndexPacket) {
    TempDir dir;
    for (const std::size_t n : {1u, 2426u, 2427u, 100000u}) {
        SCOPED_TRACE(n);
        const Written records = sample(n);
        const std::filesystem::path path = dir / ("w-" + std::to_string(n) + ".e57");
        writeScan(path, records, 65536);
        const std::string file = readBytes(path);
        EXPECT_TRUE(everyChecksumValid(file));

        e57::Reader reader(path);
        const e57::Node& scan = *reader.root().find("data3D")->children.at(0);
        EXPECT_EQ(scan.child("name")->text, "a ]]> name");
        EXPECT_EQ(scan.child("after")->real, 2.5);
        const e57::Node& points = *scan.child("points");
        ASSERT_EQ(points.recordCount, n);
        std::vector<double> x(4000);
        // red is read into 16-bit buffers though written from 8-bit ones, and all buffers hold
        // 4000 records rather than the writer's block, so reads come back in other chunk sizes.
        std::vector<std::uint16_t> red(4000);
        std::vector<std::uint16_t> code(4000);
        e57::CompressedVectorReader cv = reader.read(points, {{"x", std::span<double>(x)},
                                                              {"red", std::span<std::uint16_t>(red)},
                                                              {"code", std::span<std::uint16_t>(code)}});
        std::size_t done = 0;
        // read returns the number of records placed in the buffers, and 0 at the end.
        for (std::size_t k; (k = cv.read()) > 0; done += k)
            for (std::size_t j = 0; j < k; ++j) {
                ASSERT_EQ(x[j], records.x[done + j]);
                ASSERT_EQ(red[j], records.red[done + j]);
                ASSERT_EQ(code[j], records.code[done + j]);
            }
        EXPECT_EQ(done, n);

        // Section header at logical 48: data packets from 80 on, then the index packet naming
        // the first of them.
        std::string logical;
        // Keeping the first 1020 bytes of each 1024-byte page rebuilds the logical bytestream.
        for (std::size_t p = 0; p < file.size(); p += 1024)
            logical += file.substr(p, 1020);
        auto at = [&](std::size_t offset) {
            std::uint64_t v;
            std::memcpy(&v, logical.data() + offset, 8);
            return v;
        };
        EXPECT_EQ(logical[48], 1);
        // 80 is 48 + 32, the first byte after the section header, and lies on page 0 where logical
        // and physical offsets agree.
        EXPECT_EQ(at(48 + 16), 80u);
        const std::uint64_t index = e57::logicalOffset(at(48 + 24));
        EXPECT_GT(index, 80u);
        // A single index packet with one entry is 16 + 16 = 32 bytes and ends the section, so its
        // end equals the section start plus the section length.
        EXPECT_EQ(index + 32, 48 + at(48 + 8));
        EXPECT_EQ(logical[index], 0);
        // The index packet's first entry holds an 8-byte record number at +16 and its offset at
        // +24, which must point at the first data packet.
        EXPECT_EQ(at(index + 24), 80u);
    }
}

TEST(Writer, BlocksOfAnySizeWriteTheSameFileExceptItsGuid) {
    TempDir dir;
    const Written records = sample(7000);
    writeScan(dir / "a.e57", records, 65536);
    writeScan(dir / "b.e57", records, 999);
    std::string a = readBytes(dir / "a.e57");
    std::string b = readBytes(dir / "b.e57");
    // Blocks of 65536 and 999 must give files of the same size with at most a few bytes changed.
    ASSERT_EQ(a.size(), b.size());
    std::size_t differences = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        differences += a[i] != b[i];
    EXPECT_LE(differences, 40u); // the file guid's digits and the checksum of its page
}

TEST(Writer, RefusesValuesOutsideTheDeclaredRangeAndUnboundFields) {
    TempDir dir;
    e57::Writer writer(dir / "r.e57");
    auto prototype = e57::structureNode("prototype");
    prototype->add(e57::integerNode("red", 0, 0, 100));
    prototype->add(e57::floatNode("x", 0));
    e57::Node& points = writer.root().add(e57::compressedVectorNode("points", std::move(prototype)));
    std::vector<std::uint8_t> red = {50, 200};
    std::vector<double> x = {1, 2};
    // No buffer is bound for x, so binding fails before any record is written.
    EXPECT_THROW(writer.write(points, {{"red", std::span<std::uint8_t>(red)}}), e57::Error);
    e57::CompressedVectorWriter cv =
        writer.write(points, {{"red", std::span<std::uint8_t>(red)}, {"x", std::span<double>(x)}});
    try {
        // 200 is above the declared maximum of 100, so writing the two records must throw.
        cv.write(2);
        ADD_FAILURE() << "written";
    } catch (const e57::Error& e) {
        EXPECT_EQ(e.code(), "value not representable in the buffer");
    }
}


// What is at the path stays as it was: a file, and on POSIX a link whose target is missing, which
// an ordinary open would follow and create. Only a free path gets a new file.
TEST(Writer, NeverOverwritesNorWritesThroughWhatIsAtThePath) {
    TempDir dir;
    writeBytes(dir / "taken.e57", "someone else's file");
    std::vector<std::filesystem::path> taken = {dir / "taken.e57"};
#ifndef _WIN32
    // link.e57 points at elsewhere.e57, which does not exist.
    std::filesystem::create_symlink(dir / "elsewhere.e57", dir / "link.e57");
    taken.push_back(dir / "link.e57");
#endif
    for (const std::filesystem::path& path : taken) {
        SCOPED_TRACE(path);
        try {
            e57::Writer writer(path);
            ADD_FAILURE() << "the writer opened a path that was taken";
        } catch (const e57::Error& error) {
            // Each case must fail with kFileExists and a context naming the path.
            EXPECT_EQ(error.code(), e57::kFileExists);
            EXPECT_EQ(error.context(), "fileName=" + path.string());
        }
    }
    EXPECT_EQ(readBytes(dir / "taken.e57"), "someone else's file");
    // The link's target was not created through it.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.e57"));

    // A temporary writer closed at once on a free path must still give a file of whole,
    // checksummed pages.
    e57::Writer(dir / "new.e57").close();
    EXPECT_TRUE(everyChecksumValid(readBytes(dir / "new.e57")));
}

} // namespace
