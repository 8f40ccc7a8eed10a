// The E57 reader on files written by our own E57 library: counting, skipping and stopping. The
// reading rules themselves (poses, limits, encodings) are shown on the fixtures.
#include "reading.h"

#include <e57/e57.h>

#include <gtest/gtest.h>

#include <limits>

namespace {

using sources_testing::readSource;
using sources_testing::readUntilStopped;
using testing_support::TempDir;

// One scan of n points at x = index, with a Cartesian invalid state of index % 3.
void writeScan(const std::filesystem::path& path, std::size_t n) {
    // The writer creates the file at path; it is only complete after the writer.close() call at
    // the end.
    e57::Writer writer(path);
    // Each record carries three float coordinates and an integer invalid state. The loop below
    // fills the state with i % 3, so only 0, 1 and 2 occur.
    auto prototype = e57::structureNode("prototype");
    for (const char* name : {"cartesianX", "cartesianY", "cartesianZ"})
        prototype->add(e57::floatNode(name, 0));
    prototype->add(e57::integerNode("cartesianInvalidState", 0, 0, 2));
    auto scan = e57::structureNode("vectorChild");
    e57::Node& points = scan->add(e57::compressedVectorNode("points", std::move(prototype)));
    // The scan goes under the root's child named data3D. points still refers to the compressed
    // vector inside it, and writer.write below needs that node.
    for (const auto& child : writer.root().children)
        if (child->name == "data3D")
            child->add(std::move(scan));
    // y and z stay 0 for every record; only x and the invalid state vary with the index.
    std::vector<double> x(n);
    std::vector<double> zero(n);
    std::vector<std::uint8_t> state(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(i);
        state[i] = static_cast<std::uint8_t>(i % 3);
    }
    // Each prototype field is bound to a buffer of n values. cv.write(n) then writes all n
    // records, and cv is closed before the writer.
    e57::CompressedVectorWriter cv = writer.write(
        points, {{"cartesianX", std::span<double>(x)}, {"cartesianY", std::span<double>(zero)},
                 {"cartesianZ", std::span<double>(zero)}, {"cartesianInvalidState", std::span<std::uint8_t>(state)}});
    cv.write(n);
    cv.close();
    writer.close();
}

// With states 0, 1, 2, 0, ..., only indices 0, 3, 6 and 9 have state 0 and reach the points. Total
// and done still both count all 10 records, so skipped points advance the progress too.
TEST(E57Reader, InvalidPointsAreSkippedButCounted) {
    TempDir dir;
    writeScan(dir / "s.e57", 10);
    const auto reading = readSource(dir / "s.e57");
    ASSERT_EQ(reading.error, "");
    EXPECT_EQ(reading.total, 10u);
    EXPECT_EQ(reading.done, 10u);
    ASSERT_EQ(reading.points.size(), 4u); // states 0 at 0, 3, 6, 9
    EXPECT_EQ(reading.points[1].x, 3.0);
    EXPECT_EQ(reading.points[3].x, 9.0);
}

// 140000 records span more than one block of 65536. The stop is noticed only between blocks, so
// done ends at exactly one block, not at the record where the stop came.
TEST(E57Reader, AStopIsNoticedAtTheNextBlock) {
    TempDir dir;
    writeScan(dir / "s.e57", 140000);
    const auto stopped = readUntilStopped(dir / "s.e57");
    EXPECT_EQ(stopped.total, 140000u);
    EXPECT_EQ(stopped.done, 65536u);
    // Indices 0, 3, ..., 65535 of the first block have state 0: ceil(65536 / 3) = 21846, which is
    // (65536 + 2) / 3 in integer division.
    EXPECT_EQ(stopped.seen, (65536u + 2) / 3); // every valid point of the first block
}

// The sink throws on the first point. The exception must reach the caller with the same type and
// message, not wrapped into a reader error, and a normal return counts as a failure.
TEST(E57Reader, ASinkFailurePassesThroughUnchanged) {
    TempDir dir;
    writeScan(dir / "s.e57", 5);
    quelmar::Progress progress;
    try {
        quelmar::readPointSource(dir / "s.e57", [](const quelmar::Point&) { throw std::runtime_error("sink full"); },
                                 progress);
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sink full");
    }
}

// Declared limits that are infinite make every scaled intensity 0/0 or inf/inf: such points get
// intensity 0 instead of an undefined conversion.
TEST(E57Reader, InfiniteIntensityLimitsGiveIntensity0) {
    TempDir dir;
    {
        e57::Writer writer(dir / "i.e57");
        const double infinity = std::numeric_limits<double>::infinity();
        auto prototype = e57::structureNode("prototype");
        for (const char* name : {"cartesianX", "cartesianY", "cartesianZ"})
            prototype->add(e57::floatNode(name, 0));
        // Both limits of the intensity field are infinite, so there is no finite range to scale a
        // value into.
        prototype->add(e57::floatNode("intensity", 0, -infinity, infinity));
        auto scan = e57::structureNode("vectorChild");
        e57::Node& points = scan->add(e57::compressedVectorNode("points", std::move(prototype)));
        for (const auto& child : writer.root().children)
            if (child->name == "data3D")
                child->add(std::move(scan));
        std::vector<double> zero(3);
        // These are a fraction, a value near the largest double and a negative one. All three must
        // read as intensity 0, whatever their size or sign.
        std::vector<double> intensity = {0.5, 1e300, -3};
        e57::CompressedVectorWriter cv = writer.write(
            points, {{"cartesianX", std::span<double>(zero)}, {"cartesianY", std::span<double>(zero)},
                     {"cartesianZ", std::span<double>(zero)}, {"intensity", std::span<double>(intensity)}});
        cv.write(3);
        cv.close();
        writer.close();
    }
    const auto reading = readSource(dir / "i.e57");
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 3u);
    for (const quelmar::Point& p : reading.points)
        EXPECT_EQ(p.intensity, 0);
}

} // namespace
