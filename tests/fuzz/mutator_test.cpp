// The custom mutators' view of real files. What they take apart must be what the readers see, and
// what they put back together must read as the original did: a mutator that misreads a layout
// still runs, but every input it makes dies at the first check, and the fuzzing stays shallow
// without anyone noticing.
#include "e57_mutator.h"
#include "fixtures.h"
#include "laz_mutator.h"
#include "sources/sources.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

// The mutators call libFuzzer's mutation only in moves that these tests do not make.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t*, std::size_t size, std::size_t) {
    return size;
}

namespace {

const std::filesystem::path kFixtures = FIXTURES_DIR;

std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
    const std::string text = testing_support::readFile(path);
    return {text.begin(), text.end()};
}

struct Reading {
    std::vector<quelmar::Point> points;
    std::string outcome = "completed";
};

bool operator==(const Reading& a, const Reading& b) {
    return a.outcome == b.outcome && a.points.size() == b.points.size() &&
           std::memcmp(a.points.data(), b.points.data(), a.points.size() * sizeof(quelmar::Point)) == 0;
}

std::ostream& operator<<(std::ostream& out, const Reading& r) {
    return out << r.points.size() << " points, " << r.outcome;
}

Reading readBytes(std::span<const std::uint8_t> bytes, const std::string& extension, bool decodeAhead = true) {
    const testing_support::TempDir dir;
    const std::filesystem::path path = dir / ("input" + extension);
    testing_support::writeFile(path, std::string(bytes.begin(), bytes.end()));
    Reading reading;
    quelmar::Progress progress;
    const auto sink = [&](const quelmar::Point& p) { reading.points.push_back(p); };
    try {
        if (extension == ".laz")
            quelmar::readLasPoints(path, sink, progress, decodeAhead);
        else
            quelmar::readPointSource(path, sink, progress);
    } catch (const std::exception& e) {
        reading.outcome = e.what();
    }
    return reading;
}

std::vector<std::vector<std::uint8_t>> chunksOf(std::span<const std::uint8_t> file, const fuzzing::LazLayout& layout) {
    std::vector<std::vector<std::uint8_t>> chunks;
    for (std::size_t i = 0; i < layout.chunks.size(); ++i) {
        const auto* first = file.data() + layout.chunkStart(i);
        chunks.emplace_back(first, first + layout.chunks[i].bytes);
    }
    return chunks;
}

// The same file with the chunk table's pointer -1 and the table's place in the last 8 bytes, as a
// writer that cannot seek back leaves it.
std::vector<std::uint8_t> pointerAtEnd(std::vector<std::uint8_t> file, const fuzzing::LazLayout& layout) {
    fuzzing::storeLittle(file.data() + layout.offsetToPoints, ~std::uint64_t{0}, 8);
    file.resize(file.size() + 8);
    fuzzing::storeLittle(file.data() + file.size() - 8, layout.tableStart, 8);
    return file;
}

struct ChunkedFile {
    const char* path;
    std::vector<std::uint64_t> chunkPoints; // as the table holds them
};

const std::vector<ChunkedFile> kChunkedFiles = {
    {"las/generated/fmt1_varchunks.laz", {1, 17, 250, 3, 400, 329}},
    {"las/generated/fmt6_varchunks.laz", {100, 1, 299, 37, 563}},
    // Chunks of a fixed size: the table holds their bytes only, every chunk counts the chunk size.
    {"las/generated/fmt3_chunk100.laz", std::vector<std::uint64_t>(11, 100)},
    {"las/generated/fmt8_chunk100.laz", std::vector<std::uint64_t>(11, 100)},
};

TEST(LazMutatorLayout, ChunkTablesDecodeToTheChunksTheFilesHold) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kFixtures / "las");
    for (const ChunkedFile& c : kChunkedFiles) {
        SCOPED_TRACE(c.path);
        const std::vector<std::uint8_t> file = fileBytes(kFixtures / c.path);
        for (const bool atEnd : {false, true}) {
            const fuzzing::LazLayout original = fuzzing::readLazLayout(file);
            const std::vector<std::uint8_t> bytes = atEnd ? pointerAtEnd(file, original) : file;
            const fuzzing::LazLayout layout = fuzzing::readLazLayout(bytes);
            EXPECT_EQ(layout.tableAtEnd, atEnd);
            std::vector<std::uint64_t> points;
            for (const fuzzing::LazChunk& chunk : layout.chunks)
                points.push_back(chunk.points);
            EXPECT_EQ(points, c.chunkPoints);
            // The chunks fill the file from the first chunk up to the table.
            EXPECT_EQ(layout.chunkStart(layout.chunks.size()), layout.tableStart);
        }
    }
}

TEST(LazMutatorLayout, RebuiltFilesReadAsTheOriginalsInBothModes) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kFixtures / "las");
    std::vector<std::string> paths = {"las/pdal/1.2-with-color.copc.laz", "las/pdal/simple.laz"};
    for (const ChunkedFile& c : kChunkedFiles)
        paths.push_back(c.path);
    for (const std::string& path : paths) {
        const std::vector<std::uint8_t> original = fileBytes(kFixtures / path);
        const fuzzing::LazLayout originalLayout = fuzzing::readLazLayout(original);
        for (const bool atEnd : {false, true}) {
            SCOPED_TRACE(path + (atEnd ? ", table pointer at the end" : ""));
            const std::vector<std::uint8_t> file = atEnd ? pointerAtEnd(original, originalLayout) : original;
            const fuzzing::LazLayout layout = fuzzing::readLazLayout(file);
            ASSERT_FALSE(layout.chunks.empty());
            const std::vector<std::uint8_t> rebuilt =
                fuzzing::rebuildLaz(file, layout, chunksOf(file, layout), layout.chunks);
            const Reading expected = readBytes(original, ".laz");
            ASSERT_EQ(expected.outcome, "completed");
            EXPECT_EQ(readBytes(rebuilt, ".laz", true), expected);
            EXPECT_EQ(readBytes(rebuilt, ".laz", false), expected);
        }
    }
}

TEST(LazMutatorLayout, AChunkThatGrowsKeepsItsPointsAndTheOthersTheirPlaces) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kFixtures / "las");
    for (const ChunkedFile& c : kChunkedFiles) {
        SCOPED_TRACE(c.path);
        const std::vector<std::uint8_t> file = fileBytes(kFixtures / c.path);
        const fuzzing::LazLayout layout = fuzzing::readLazLayout(file);
        std::vector<std::vector<std::uint8_t>> chunks = chunksOf(file, layout);
        std::vector<fuzzing::LazChunk> entries = layout.chunks;
        // Bytes after a chunk's last symbol are never read, so the points stay as they were.
        chunks[1].resize(chunks[1].size() + 5, 0);
        entries[1].bytes += 5;
        const std::vector<std::uint8_t> rebuilt = fuzzing::rebuildLaz(file, layout, chunks, entries);
        const fuzzing::LazLayout grown = fuzzing::readLazLayout(rebuilt);
        ASSERT_EQ(grown.chunks.size(), layout.chunks.size());
        for (std::size_t i = 0; i < grown.chunks.size(); ++i)
            EXPECT_EQ(grown.chunks[i].bytes, layout.chunks[i].bytes + (i == 1 ? 5 : 0)) << "chunk " << i;
        EXPECT_EQ(readBytes(rebuilt, ".laz", true), readBytes(file, ".laz"));
        EXPECT_EQ(readBytes(rebuilt, ".laz", false), readBytes(file, ".laz"));
    }
}

constexpr const char* kE57Files[] = {
    "e57/generated/poses.e57",          "e57/generated/intensity_limit_sources.e57",
    "e57/generated/time_stamps.e57",    "e57/generated/cartesian_scaled_widths.e57",
    "e57/generated/normalized_layout_index_first.e57", "e57/pdal/A_B.e57",
};

TEST(E57MutatorLayout, PagesStrippedAndChecksummedAgainAreTheFile) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kFixtures / "e57");
    for (const char* path : kE57Files) {
        SCOPED_TRACE(path);
        const std::vector<std::uint8_t> file = fileBytes(kFixtures / path);
        EXPECT_TRUE(fuzzing::pagedFile(fuzzing::logicalBytes(file)) == file);
    }
}

TEST(E57MutatorLayout, SectionsHoldDataPacketsWhoseBytestreamsFillThem) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kFixtures / "e57");
    for (const char* path : kE57Files) {
        SCOPED_TRACE(path);
        const std::vector<std::uint8_t> logical = fuzzing::logicalBytes(fileBytes(kFixtures / path));
        const fuzzing::E57Layout layout = fuzzing::readE57Layout(logical);
        ASSERT_TRUE(layout.xml);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(logical.data() + layout.xmlStart), 5), "<?xml");
        ASSERT_FALSE(layout.sections.empty());
        for (const fuzzing::E57Section& section : layout.sections) {
            std::size_t dataPackets = 0;
            for (const fuzzing::E57Packet& packet : section.packets) {
                if (packet.type != 1)
                    continue;
                ++dataPackets;
                std::uint64_t streams = 6 + 2 * packet.streamLengths.size();
                for (const std::uint64_t length : packet.streamLengths)
                    streams += length;
                EXPECT_LE(packet.length - streams, 3u) << "packet at " << packet.start; // padding to 4 bytes
            }
            EXPECT_GT(dataPackets, 0u) << "section at " << section.start;
        }
    }
}

// Changes that the readers skip over or read the same, made with everything around them kept in
// step: the file must read exactly as before. Without the offsets and lengths moved along, each of
// them fails the read.
TEST(E57MutatorSplice, ChangesKeptInStepLeaveTheFileReadingAsBefore) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kFixtures / "e57");
    for (const char* path : kE57Files) {
        const std::vector<std::uint8_t> original = fuzzing::logicalBytes(fileBytes(kFixtures / path));
        const Reading expected = readBytes(fuzzing::pagedFile(original), ".e57");
        ASSERT_EQ(expected.outcome, "completed") << path;
        const fuzzing::E57Layout layout = fuzzing::readE57Layout(original);
        for (std::size_t s = 0; s < layout.sections.size(); ++s) {
            const fuzzing::E57Section& section = layout.sections[s];
            const std::vector<fuzzing::E57Length> sectionLength = {{section.start + 8, 8, 0}};
            // An empty packet longer than a page before the first packet: everything behind it,
            // other sections and the XML section included, moves across page boundaries.
            std::vector<std::uint8_t> empty(1500, 0);
            empty[0] = 2;
            fuzzing::storeLittle(empty.data() + 2, empty.size() - 1, 2);
            std::vector<std::uint8_t> logical = original;
            SCOPED_TRACE(std::string(path) + ", section " + std::to_string(s));
            ASSERT_TRUE(fuzzing::replaceRange(logical, layout, section.packetsFrom, 0, empty, sectionLength, 1 << 24));
            EXPECT_EQ(readBytes(fuzzing::pagedFile(logical), ".e57"), expected) << "empty packet";

            // The last data packet's last bytestream one byte longer, past the records it holds.
            const fuzzing::E57Packet* packet = nullptr;
            for (const fuzzing::E57Packet& p : section.packets)
                if (p.type == 1 && !p.streamLengths.empty())
                    packet = &p;
            ASSERT_NE(packet, nullptr);
            const std::size_t last = packet->streamLengths.size() - 1;
            const std::uint64_t end = packet->streamStarts[last] + packet->streamLengths[last];
            const std::uint8_t extra[] = {0};
            std::vector<fuzzing::E57Length> lengths = sectionLength;
            lengths.push_back({packet->start + 2, 2, 1});
            lengths.push_back({packet->start + 6 + 2 * last, 2, 0});
            logical = original;
            ASSERT_TRUE(fuzzing::replaceRange(logical, layout, end, 0, extra, lengths, 1 << 24));
            EXPECT_EQ(readBytes(fuzzing::pagedFile(logical), ".e57"), expected) << "longer bytestream";
        }
        // A number of the XML section written longer: the section grows, and nothing lies behind it.
        const std::string_view xml(reinterpret_cast<const char*>(original.data() + layout.xmlStart), layout.xmlLength);
        const std::size_t count = xml.find("recordCount=\"") + 13;
        const std::uint8_t zeros[] = {'0', '0', '0'};
        const std::vector<fuzzing::E57Length> xmlLength = {{32, 8, 0}};
        std::vector<std::uint8_t> logical = original;
        ASSERT_TRUE(fuzzing::replaceRange(logical, layout, layout.xmlStart + count, 0, zeros, xmlLength, 1 << 24));
        EXPECT_EQ(readBytes(fuzzing::pagedFile(logical), ".e57"), expected) << path << ", record count 000N";
    }
}

} // namespace
