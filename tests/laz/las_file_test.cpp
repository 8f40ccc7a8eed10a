// What the reader learns before the points: header checks, the LASzip VLR and the chunk table;
// and that decoding chunks ahead on a second thread hands out the same points in the same order.
#include "laz/detail/las_file.h"
#include "las_builder.h"
#include <laz/laz.h>
#include "fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace las_testing;

const fs::path kGenerated = fs::path(FIXTURES_DIR) / "las" / "generated";

// Builds a Reader only to see whether its constructor throws; "(opened)" comes back when no
// OpenError is thrown, so a case expecting an error fails with a readable mismatch. Any other
// exception type propagates.
std::string openError(const fs::path& file) {
    try {
        laz::Reader reader(file);
    } catch (const laz::OpenError& e) {
        return e.what();
    }
    return "(opened)";
}

// A LASzip VLR payload: compressor, chunk size and items (type, size, version).
std::string laszipPayload(std::uint16_t compressor, std::vector<std::array<std::uint16_t, 3>> items,
                          std::uint32_t chunkSize = 50000) {
    // Items begin at offset 34 and take 6 bytes each (type, size, version as uint16), so three
    // items make a 52-byte payload. The compressor sits at offset 0, the chunk size at 12 and the
    // item count at 32; every other byte stays zero.
    std::string p(34 + 6 * items.size(), '\0');
    put(p, 0, compressor);
    put(p, 12, chunkSize);
    put(p, 32, static_cast<std::uint16_t>(items.size()));
    // Field k of item i lands at 34 + 6i + 2k; for example, the second item's version is at 34 + 6
    // + 4 = 44.
    for (std::size_t i = 0; i < items.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k)
            put(p, 34 + 6 * i + 2 * k, items[i][k]);
    return p;
}

// Each case starts from a valid format-3 file holding one point, breaks one field or the LASzip
// VLR, and expects the open to fail with exactly the given message.
TEST(LasFile, BrokenHeadersFailToOpenWithTheirReason) {
    testing_support::TempDir dir;
    LasContent good;
    good.format = 3;
    good.legacyCount = 1;
    good.points = pointRecord(3, {});
    const std::string valid = lasFile(good);

    struct Case {
        std::string name;
        std::string content;
        std::string error;
    };
    std::vector<Case> cases;
    // Only the four signature bytes change; the rest of the file stays valid.
    cases.push_back({"signature", "LASX" + valid.substr(4), "Not a LAS file (bad signature)"});
    cases.push_back({"cut", valid.substr(0, 150), "LAS header is cut short"});
    {
        std::string c = valid;
        // Offset 94 holds the declared header size; 200 is too small to hold the fields the reader
        // needs, which it reports as a cut-short header.
        put<std::uint16_t>(c, 94, 200);
        cases.push_back({"header size", c, "LAS header is cut short"});
    }
    {
        std::string c = valid;
        // Byte 104 is the point data format.
        c[104] = 11;
        cases.push_back({"format 11", c, "Unsupported point data format 11"});
    }
    {
        std::string c = valid;
        // Offset 105 holds the point record length; format 3 records need 34 bytes, so 33 is one
        // too few.
        put<std::uint16_t>(c, 105, 33);
        cases.push_back({"record length", c, "Point record length is too short for point data format 3"});
    }
    {
        std::string c = valid;
        // Offset 96 holds where the point data starts; 100 lies inside the header.
        put<std::uint32_t>(c, 96, 100);
        cases.push_back({"points in header", c, "Point data starts inside the header"});
    }
    {
        LasContent las = good;
        // The 0x80 bit marks the points as compressed, so the reader now looks for a LASzip VLR.
        // The first case has none, and each later case swaps in a payload that breaks one thing.
        las.formatBits = 0x80;
        cases.push_back({"no laszip vlr", lasFile(las), "Compressed points without a LASzip VLR"});
        // Items 6, 7 and 8 at version 2, in this order, are the list the reader accepts for format
        // 3; only the compressor number is wrong here.
        las.vlrs = {vlr("laszip encoded", 22204, laszipPayload(9, {{6, 20, 2}, {7, 8, 2}, {8, 6, 2}}))};
        cases.push_back({"compressor 9", lasFile(las), "Unknown LAZ compressor 9"});
        las.vlrs = {vlr("laszip encoded", 22204, laszipPayload(2, {{6, 20, 2}, {7, 8, 2}, {8, 6, 7}}))};
        cases.push_back({"item version", lasFile(las), "Unsupported LAZ item 8 version 7"});
        // The same items in a different order are refused.
        las.vlrs = {vlr("laszip encoded", 22204, laszipPayload(2, {{6, 20, 2}, {8, 6, 2}, {7, 8, 2}}))};
        cases.push_back({"item order", lasFile(las), "LAZ items do not match point format 3"});
        // Compressor 3 gets past the compressor check, but the legacy item 6 at version 2 is not
        // accepted with it.
        las.vlrs = {vlr("laszip encoded", 22204, laszipPayload(3, {{6, 20, 2}, {7, 8, 2}, {8, 6, 2}}))};
        cases.push_back({"layered legacy items", lasFile(las), "Unsupported LAZ item 6 version 2"});
        // Cutting the payload to 30 bytes stops it before the item count at offset 32.
        las.vlrs = {vlr("laszip encoded", 22204, laszipPayload(2, {{6, 20, 2}}).substr(0, 30))};
        cases.push_back({"short vlr", lasFile(las), "LASzip VLR is cut short"});
        // A chunk size of 0xFFFFFFFF means chunks of varying size, which can only be found through
        // a chunk table; the built file has none.
        las.vlrs = {vlr("laszip encoded", 22204, laszipPayload(2, {{6, 20, 2}, {7, 8, 2}, {8, 6, 2}}, 0xFFFFFFFF))};
        cases.push_back({"variable chunks without table", lasFile(las), "LAZ chunk table is missing or unreadable"});
    }
    // Every case reuses one file name; SCOPED_TRACE names the case that failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::writeFile(dir / "h.las", c.content);
        EXPECT_EQ(openError(dir / "h.las"), c.error);
    }
}

TEST(LasFile, VlrsThatDoNotFitBeforeThePointsAreIgnored) {
    testing_support::TempDir dir;
    LasContent las;
    las.format = 0;
    las.legacyCount = 1;
    las.vlrs = {vlr("someone", 1, "abc")};
    // The header claims five VLRs while only one is written, so the rest would have to overlap the
    // point data; the reader must skip them and still deliver the one point without failing.
    las.declaredVlrs = 5;
    las.points = pointRecord(0, {});
    testing_support::writeFile(dir / "v.las", lasFile(las));
    laz::Reader reader(dir / "v.las");
    EXPECT_EQ(reader.next().size(), 1u);
    EXPECT_FALSE(reader.failed());
}

// Opens the file by path and parses only its layout with readLasFile, so the chunk table can be
// checked without decoding any points.
laz::detail::LasFile fileOf(const fs::path& path) {
    laz::detail::FileStream in(
        std::make_shared<laz::detail::SharedFile>(std::make_unique<std::ifstream>(path, std::ios::binary)));
    return laz::detail::readLasFile(in);
}

// Point counts per chunk, in table order.
std::vector<std::uint64_t> chunkPoints(const laz::detail::LasFile& file) {
    std::vector<std::uint64_t> points;
    for (const auto& chunk : file.chunks)
        points.push_back(chunk.points);
    return points;
}

TEST(LasFile, ChunkTablesOfFixedAndVariableChunks) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kGenerated);
    const auto fixed = fileOf(kGenerated / "fmt3_chunk100.laz");
    // 1,100 points in chunks of 100 give eleven full chunks.
    EXPECT_EQ(chunkPoints(fixed), std::vector<std::uint64_t>(11, 100));
    EXPECT_EQ(fixed.chunks.front().start, fixed.firstChunk);
    // Chunks are contiguous: each one starts where the one before it ended.
    for (std::size_t i = 1; i < fixed.chunks.size(); ++i)
        EXPECT_EQ(fixed.chunks[i].start, fixed.chunks[i - 1].end);
    EXPECT_EQ(chunkPoints(fileOf(kGenerated / "fmt1_varchunks.laz")),
              (std::vector<std::uint64_t>{1, 17, 250, 3, 400, 329}));
    EXPECT_EQ(chunkPoints(fileOf(kGenerated / "fmt6_varchunks.laz")),
              (std::vector<std::uint64_t>{100, 1, 299, 37, 563}));
    // Cut in its fourth chunk, the file lost its table; the chunks are then found one after another.
    EXPECT_TRUE(fileOf(kGenerated / "broken" / "truncated_chunked.laz").chunks.empty());
}

// Collects every batch until next returns an empty one, then reports through failed whether
// reading stopped on an error.
std::vector<laz::Point> readAll(const fs::path& path, bool decodeAhead, bool& failed) {
    laz::Reader reader(path, laz::ReadOptions{decodeAhead});
    std::vector<laz::Point> points;
    for (auto batch = reader.next(); !batch.empty(); batch = reader.next())
        points.insert(points.end(), batch.begin(), batch.end());
    failed = reader.failed();
    return points;
}

bool samePoint(const laz::Point& a, const laz::Point& b) {
    // GPS times are compared as bytes, so two NaN times with equal bits match, which == would
    // reject.
    return a.x == b.x && a.y == b.y && a.z == b.z && a.intensity == b.intensity && a.returnNumber == b.returnNumber &&
           a.classification == b.classification && std::memcmp(&a.gpsTime, &b.gpsTime, sizeof a.gpsTime) == 0 &&
           a.red == b.red && a.green == b.green && a.blue == b.blue;
}

bool samePoints(const std::vector<laz::Point>& a, const std::vector<laz::Point>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!samePoint(a[i], b[i]))
            return false;
    return true;
}

TEST(LasFile, ChunkTablePointingOutsideTheFile) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kGenerated);
    testing_support::TempDir dir;
    for (const char* name : {"fmt3_chunk100.laz", "fmt8_chunk100.laz", "fmt1_varchunks.laz"}) {
        SCOPED_TRACE(name);
        std::string content = testing_support::readFile(kGenerated / name);
        // Reads the start of the point data from header offset 96; the 64-bit value stored there
        // is where the chunk table's position is read from.
        const std::uint32_t pointsAt = *reinterpret_cast<const std::uint32_t*>(content.data() + 96);
        // 2^40 (1,099,511,627,776) points far past the end of any fixture.
        put<std::int64_t>(content, pointsAt, std::int64_t{1} << 40);
        testing_support::writeFile(dir / name, content);
        bool failedOriginal = false;
        bool failedPatched = false;
        // The reference reading comes from the untouched fixture, without decoding ahead.
        const auto original = readAll(kGenerated / name, false, failedOriginal);
        if (std::string(name) == "fmt1_varchunks.laz") {
            // Variable chunks cannot be found without the table.
            EXPECT_EQ(openError(dir / name), "LAZ chunk table is missing or unreadable");
            continue;
        }
        // With fixed chunks the reader can still step from one chunk to the next, so the patched
        // file must read to the same points with no failure even when decoding ahead.
        const auto patched = readAll(dir / name, true, failedPatched);
        EXPECT_FALSE(failedPatched);
        EXPECT_TRUE(samePoints(original, patched));
    }
}

TEST(LasFile, DecodingAheadHandsOutTheSamePointsInOrder) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kGenerated);
    // The truncated layered file is included so that the failure flag must match between the two
    // modes, not just the points.
    for (const char* name : {"fmt3_chunk100.laz", "fmt8_chunk100.laz", "fmt1_varchunks.laz", "fmt6_varchunks.laz",
                             "fmt3_200k.laz", "broken/truncated_layered.laz"}) {
        SCOPED_TRACE(name);
        bool failedOne = false;
        bool failedTwo = false;
        const auto one = readAll(kGenerated / name, false, failedOne);
        const auto two = readAll(kGenerated / name, true, failedTwo);
        EXPECT_TRUE(samePoints(one, two));
        EXPECT_EQ(failedOne, failedTwo);
    }
}

TEST(LasFile, AReaderLeftMidwayStopsItsSecondThread) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kGenerated);
    // The reader is dropped after taking 0, 1, 2 or 3 batches; the test only passes if destroying
    // it at each of these points returns.
    for (int taken = 0; taken < 4; ++taken) {
        laz::Reader reader(kGenerated / "fmt3_chunk100.laz");
        for (int i = 0; i < taken; ++i)
            EXPECT_FALSE(reader.next().empty());
    }
}

#ifndef _WIN32 // FIFOs are a POSIX kind of file
// A reader given an open stream never opens the file by name again, not for its points nor on its
// second thread: a FIFO that takes the file's place meanwhile changes nothing.
TEST(LasFile, AReaderOfAnOpenStreamReadsOnlyThroughIt) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kGenerated);
    testing_support::TempDir dir;
    for (const char* name : {"fmt3.las", "fmt3_chunk100.laz", "fmt6_varchunks.laz", "fmt5.laz"}) {
        for (const bool decodeAhead : {false, true}) {
            SCOPED_TRACE(std::string(name) + (decodeAhead ? ", decoding ahead" : ""));
            bool failedByName = false;
            const auto byName = readAll(kGenerated / name, decodeAhead, failedByName);
            // Asserting here keeps an empty reference from making the later comparison pass
            // trivially.
            ASSERT_FALSE(byName.empty());
            const fs::path file = dir / name;
            fs::copy_file(kGenerated / name, file, fs::copy_options::overwrite_existing);
            laz::Reader reader(std::make_unique<std::ifstream>(file, std::ios::binary), laz::ReadOptions{decodeAhead});
            // On POSIX, removing the path leaves the already open stream readable; opening the
            // FIFO that replaces it by name would block with no writer present.
            fs::remove(file);
            testing_support::makeFifo(file);
            std::vector<laz::Point> points;
            EXPECT_EQ(testing_support::failureUnlessBlocked(file,
                                                            [&] {
                                                                for (auto batch = reader.next(); !batch.empty();
                                                                     batch = reader.next())
                                                                    points.insert(points.end(), batch.begin(), batch.end());
                                                            }),
                      "no failure");
            EXPECT_FALSE(reader.failed());
            EXPECT_TRUE(samePoints(points, byName));
            fs::remove(file);
        }
    }
    // An ifstream on a missing file is not open, and the Reader constructor refuses it with
    // OpenError.
    std::unique_ptr<std::istream> notOpen = std::make_unique<std::ifstream>(dir / "missing.las", std::ios::binary);
    EXPECT_THROW(laz::Reader(std::move(notOpen)), laz::OpenError);
}
#endif

} // namespace
