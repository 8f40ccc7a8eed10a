// Damaged LAZ files: cut at many lengths and with bytes overwritten. The reader must end every read
// with its points or a clear failure, never crash or hang; a cut file must hand out only points
// that equal those of the whole file, in order.
#include <laz/laz.h>
#include "fixtures.h"
#include "sources/sources.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kGenerated = fs::path(FIXTURES_DIR) / "las" / "generated";
const fs::path kPdal = fs::path(FIXTURES_DIR) / "las" / "pdal";

struct Outcome {
    std::vector<laz::Point> points;
    bool opened = false;
    bool failed = false;
};

Outcome readAll(const fs::path& path, bool decodeAhead = true) {
    Outcome outcome;
    try {
        laz::Reader reader(path, laz::ReadOptions{decodeAhead});
        outcome.opened = true;
        for (auto batch = reader.next(); !batch.empty(); batch = reader.next())
            outcome.points.insert(outcome.points.end(), batch.begin(), batch.end());
        outcome.failed = reader.failed();
    } catch (const laz::OpenError&) {
    }
    return outcome;
}

bool samePoint(const laz::Point& a, const laz::Point& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.intensity == b.intensity && a.returnNumber == b.returnNumber &&
           a.classification == b.classification && std::memcmp(&a.gpsTime, &b.gpsTime, sizeof a.gpsTime) == 0 &&
           a.red == b.red && a.green == b.green && a.blue == b.blue;
}

const std::vector<fs::path> kCompressed = {
    kGenerated / "fmt3_chunk100.laz",  kGenerated / "fmt8_chunk100.laz", kGenerated / "fmt1_varchunks.laz",
    kGenerated / "fmt6_varchunks.laz", kGenerated / "fmt5.laz",          kGenerated / "fmt10.laz",
    kGenerated / "fmt7_extrabytes.laz", kPdal / "simple-laszip-compressor-version-1.2r0.laz",
};

TEST(DamagedInput, CutFilesHandOutOnlyTheirFirstPoints) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kGenerated);
    testing_support::TempDir dir;
    for (const fs::path& path : kCompressed) {
        SCOPED_TRACE(path.filename().string());
        const std::string content = testing_support::readFile(path);
        const Outcome whole = readAll(path);
        ASSERT_TRUE(whole.opened && !whole.failed);
        for (int step = 1; step < 40; ++step) {
            const std::size_t length = content.size() * static_cast<std::size_t>(step) / 40;
            testing_support::writeFile(dir / "cut.laz", content.substr(0, length));
            const Outcome cut = readAll(dir / "cut.laz");
            SCOPED_TRACE(length);
            if (!cut.opened)
                continue; // the header, a VLR or a needed chunk table is cut away
            EXPECT_TRUE(cut.failed || cut.points.size() == whole.points.size());
            ASSERT_LE(cut.points.size(), whole.points.size());
            for (std::size_t i = 0; i < cut.points.size(); ++i)
                ASSERT_TRUE(samePoint(cut.points[i], whole.points[i])) << "point " << i;
        }
    }
}

bool samePoints(const std::vector<laz::Point>& a, const std::vector<laz::Point>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), samePoint);
}

std::uint64_t headerCount(const std::string& content) {
    std::uint32_t legacy = 0;
    std::memcpy(&legacy, content.data() + 107, sizeof legacy);
    if (legacy != 0)
        return legacy;
    std::uint64_t extended = 0;
    std::memcpy(&extended, content.data() + 247, sizeof extended);
    return extended;
}

// Sets the count the header promises, in the legacy field when the file uses it, else in the
// extended one of LAS 1.4.
void setHeaderCount(std::string& content, std::uint64_t count) {
    std::uint32_t legacy = 0;
    std::memcpy(&legacy, content.data() + 107, sizeof legacy);
    if (legacy != 0) {
        const auto value = static_cast<std::uint32_t>(count);
        std::memcpy(content.data() + 107, &value, sizeof value);
    } else {
        std::memcpy(content.data() + 247, &count, sizeof count);
    }
}

// Whatever the damage, a read never hands out more points than the header promises, reports success
// only with all of them, and gives the same points and outcome on one thread as on two.
TEST(DamagedInput, OverwrittenBytesEndInAllPromisedPointsOrAFailure) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kGenerated);
    testing_support::TempDir dir;
    std::mt19937 random(4711);
    for (const fs::path& path : kCompressed) {
        SCOPED_TRACE(path.filename().string());
        const std::string content = testing_support::readFile(path);
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(round);
            std::string damaged = content;
            std::uniform_int_distribution<std::size_t> at(0, damaged.size() - 1);
            if (round % 4 == 3) { // the count the header promises, in the field the file uses
                setHeaderCount(damaged, headerCount(content) - 100 + random() % 300);
            } else {
                for (int k = 0; k < 1 + round % 4; ++k)
                    damaged[at(random)] = static_cast<char>(random());
            }
            testing_support::writeFile(dir / "bad.laz", damaged);
            const Outcome ahead = readAll(dir / "bad.laz", true);
            const Outcome single = readAll(dir / "bad.laz", false);
            EXPECT_EQ(ahead.opened, single.opened);
            EXPECT_EQ(ahead.failed, single.failed);
            EXPECT_TRUE(samePoints(ahead.points, single.points));
            const std::uint64_t promised = headerCount(damaged);
            EXPECT_LE(ahead.points.size(), promised);
            if (ahead.opened && !ahead.failed) {
                EXPECT_EQ(ahead.points.size(), promised);
            }
        }
    }
}

// A header that promises more points than the chunk table holds: every point of the file comes out,
// then the read fails where the table ends, on one thread and on two, whether the last chunk is one
// the calling thread decodes or the one decoding ahead.
TEST(DamagedInput, PointsPromisedBeyondTheChunkTableFailAfterTheLastChunk) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kGenerated);
    testing_support::TempDir dir;
    const fs::path kFiles[] = {
        kGenerated / "fmt1_varchunks.laz", // LAS 1.2, six chunks
        kGenerated / "fmt6_varchunks.laz", // LAS 1.4, five chunks
        kGenerated / "fmt3_chunk100.laz",  // chunks of a fixed size, eleven of them
        kPdal / "1.2-with-color.copc.laz", // 65 chunks
    };
    for (const fs::path& path : kFiles) {
        SCOPED_TRACE(path.filename().string());
        const std::string content = testing_support::readFile(path);
        const Outcome whole = readAll(path);
        ASSERT_TRUE(whole.opened && !whole.failed);
        ASSERT_EQ(whole.points.size(), headerCount(content));
        for (const std::uint64_t extra : {1u, 600u}) { // one point, and more than any chunk holds
            std::string promising = content;
            setHeaderCount(promising, headerCount(content) + extra);
            testing_support::writeFile(dir / "more.laz", promising);
            for (const bool decodeAhead : {true, false}) {
                SCOPED_TRACE(testing::Message() << "extra " << extra << ", ahead " << decodeAhead);
                const Outcome outcome = readAll(dir / "more.laz", decodeAhead);
                EXPECT_TRUE(outcome.opened);
                EXPECT_TRUE(outcome.failed);
                EXPECT_TRUE(samePoints(outcome.points, whole.points));

                quelmar::Progress progress;
                std::uint64_t delivered = 0;
                try {
                    quelmar::readLasPoints(dir / "more.laz", [&](const quelmar::Point&) { ++delivered; }, progress,
                                           decodeAhead);
                    ADD_FAILURE() << "the read succeeded";
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "Truncated or corrupt LAS/LAZ points");
                }
                EXPECT_EQ(delivered, whole.points.size());
                EXPECT_EQ(progress.done.load(), whole.points.size());
            }
        }
    }
}

// Where the chunk table lies, from the pointer just before the chunks.
std::uint64_t chunkTableStart(const std::string& content) {
    std::uint32_t offsetToPoints = 0;
    std::memcpy(&offsetToPoints, content.data() + 96, sizeof offsetToPoints);
    std::int64_t start = 0;
    std::memcpy(&start, content.data() + offsetToPoints, sizeof start);
    if (start == -1)
        std::memcpy(&start, content.data() + content.size() - 8, sizeof start);
    return static_cast<std::uint64_t>(start);
}

// A damaged chunk count is refused before anything is allocated for it when the chunks cannot be
// found without the table; chunks of a fixed size are still read one after the other.
TEST(DamagedInput, AChunkCountBeyondWhatTheFileHoldsIsRefused) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kGenerated);
    testing_support::TempDir dir;
    for (const std::uint32_t count : {0xFFFFFFFFu, 5000u}) {
        SCOPED_TRACE(count);
        std::string content = testing_support::readFile(kGenerated / "fmt1_varchunks.laz");
        std::memcpy(content.data() + chunkTableStart(content) + 4, &count, sizeof count);
        testing_support::writeFile(dir / "count.laz", content);
        try {
            laz::Reader reader(dir / "count.laz");
            ADD_FAILURE() << "opened";
        } catch (const laz::OpenError& error) {
            EXPECT_EQ(error.what(), "LAZ chunk table counts " + std::to_string(count) + " chunks, more than the file holds");
        }

        const fs::path fixed = kGenerated / "fmt3_chunk100.laz";
        content = testing_support::readFile(fixed);
        std::memcpy(content.data() + chunkTableStart(content) + 4, &count, sizeof count);
        testing_support::writeFile(dir / "fixed.laz", content);
        const Outcome outcome = readAll(dir / "fixed.laz");
        EXPECT_TRUE(outcome.opened && !outcome.failed);
        EXPECT_TRUE(samePoints(outcome.points, readAll(fixed).points));
    }
}

TEST(DamagedInput, AHugePointCountInATinyFileFailsWithoutAllocatingForIt) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kGenerated);
    testing_support::TempDir dir;
    std::string content = testing_support::readFile(kGenerated / "fmt3_chunk100.laz");
    const std::uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(content.data() + 107, &huge, sizeof huge);
    testing_support::writeFile(dir / "huge.laz", content);
    const Outcome outcome = readAll(dir / "huge.laz");
    EXPECT_TRUE(outcome.opened);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.points.size(), 1050u);
}

} // namespace
