// Damaged LAZ files: cut at many lengths and with bytes overwritten. The reader must end every read
// with its points or a clear failure, never crash or hang; a cut file must hand out only points
// that equal those of the whole file, in order.
#include "laz.h"
#include "fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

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

Outcome readAll(const fs::path& path) {
    Outcome outcome;
    try {
        laz::Reader reader(path);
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

TEST(DamagedInput, OverwrittenBytesEndInPointsOrAFailure) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kGenerated);
    testing_support::TempDir dir;
    std::mt19937 random(4711);
    for (const fs::path& path : kCompressed) {
        SCOPED_TRACE(path.filename().string());
        const std::string content = testing_support::readFile(path);
        for (int round = 0; round < 40; ++round) {
            std::string damaged = content;
            std::uniform_int_distribution<std::size_t> at(0, damaged.size() - 1);
            for (int k = 0; k < 1 + round % 4; ++k)
                damaged[at(random)] = static_cast<char>(random());
            testing_support::writeFile(dir / "bad.laz", damaged);
            const Outcome outcome = readAll(dir / "bad.laz");
            // A damaged count may promise more points than the chunks hold, never more than asked.
            EXPECT_LE(outcome.points.size(), std::size_t{1} << 24);
        }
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
