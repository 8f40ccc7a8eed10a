// Compressed-vector reading on hand-made sections: every integer width, floats, bytestreams that
// fill their packets unevenly, index and empty packets anywhere, and every kind of broken section.
#include "e57_files.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

namespace {

using namespace e57_files;
using testing_support::TempDir;

// One named field's values, gathered across every read call in record order.
struct Field {
    std::string name;
    std::vector<double> values;
};

// Reads every record of the first scan into double buffers of the given capacity.
std::vector<Field> readFields(e57::Reader& reader, const std::vector<std::string>& names, std::size_t capacity) {
    // Takes the first scan under data3D and its points node. The pointer from find is used without
    // a check, which the files written by these tests satisfy.
    const e57::Node& points = *reader.root().find("data3D")->children.at(0)->child("points");
    // Each name gets one block of capacity doubles. Every read call refills the same blocks, and
    // the spans bound on the next lines point into them, so blocks must not be resized after this.
    std::vector<std::vector<double>> blocks(names.size(), std::vector<double>(capacity));
    std::vector<e57::Buffer> buffers;
    for (std::size_t i = 0; i < names.size(); ++i)
        buffers.push_back({names[i], std::span<double>(blocks[i])});
    // Buffers are matched to prototype fields by name, so their order need not follow the
    // prototype.
    e57::CompressedVectorReader cv = reader.read(points, buffers);
    std::vector<Field> fields;
    for (const std::string& name : names)
        fields.push_back({name, {}});
    // Each call fills the first n entries of every block, and those are appended before the next
    // call overwrites them. The loop ends when a call returns 0.
    for (std::size_t n; (n = cv.read()) > 0;)
        for (std::size_t i = 0; i < names.size(); ++i)
            fields[i].values.insert(fields[i].values.end(), blocks[i].begin(), blocks[i].begin() + n);
    // Once exhausted, the reader keeps returning 0 rather than failing or starting over.
    EXPECT_EQ(cv.read(), 0u);
    return fields;
}

// Opens the file and reads it through the overload above.
std::vector<Field> readFields(const std::filesystem::path& path, const std::vector<std::string>& names,
                              std::size_t capacity) {
    e57::Reader reader(path);
    return readFields(reader, names, capacity);
}

// The stream cut into pieces at the given fractions of its length, mid-value where they fall.
std::vector<std::string> cut(const std::string& stream, std::vector<double> fractions) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (double f : fractions) {
        // The cut point is the product truncated toward zero. For a 100-byte stream and {0.2,
        // 0.65}, the pieces are bytes 0–19, 20–64 and 65–99. Fractions must rise within [0, 1].
        const auto end = static_cast<std::size_t>(f * static_cast<double>(stream.size()));
        pieces.push_back(stream.substr(at, end - at));
        at = end;
    }
    // The remainder always forms one more piece, so there are fractions.size() + 1 pieces.
    pieces.push_back(stream.substr(at));
    return pieces;
}

// Where addSection puts the index packet among the data packets, if it adds one at all.
enum class IndexAt { None, First, Last };

// One field's bytestream in three data packets, with an empty packet between the first two and
// the index packet where asked.
std::uint64_t addSection(Layout& layout, const std::vector<std::string>& pieces, IndexAt index) {
    std::vector<std::string> packets;
    if (index == IndexAt::First)
        packets.push_back(indexPacket({{0, 0}}));
    // Position of the first data packet: 1 when the index packet leads, otherwise 0.
    const int firstData = static_cast<int>(packets.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        packets.push_back(dataPacket({pieces[i]}));
        // Only after the first piece, so exactly one empty packet sits between the first two data
        // packets.
        if (i == 0)
            packets.push_back(emptyPacket(8));
    }
    if (index == IndexAt::Last)
        packets.push_back(indexPacket({{0, 0}}));
    // Index position passed on: -1 for none, 0 for first, otherwise the last slot. Three pieces
    // with Last give data, empty, data, data, index, so the index is at 4.
    const int indexPacketAt = index == IndexAt::None ? -1 : index == IndexAt::First ? 0 : static_cast<int>(packets.size()) - 1;
    // The returned offset is the one the XML names for the section.
    return layout.section(packets, firstData, indexPacketAt);
}

TEST(CompressedVector, IntegersOfEveryWidthFromConstantTo64Bits) {
    TempDir dir;
    // A fixed seed makes every run draw the same values.
    std::mt19937_64 random(11);
    int round = 0;
    // Zero bits is a constant field and 64 is the full int64 range. The other widths straddle byte
    // and word boundaries.
    for (unsigned bits : {0u, 1u, 5u, 8u, 11u, 16u, 17u, 31u, 32u, 33u, 47u, 63u, 64u}) {
        for (const bool scaled : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (scaled ? " bits, scaled" : " bits"));
            // The default range is -1000 up to -1000 + 2^bits - 1. For example, 5 bits gives a
            // maximum of -969.
            std::int64_t minimum = -1000;
            std::int64_t maximum = 0;
            if (bits == 0)
                minimum = maximum = 42;
            else if (bits == 64)
                minimum = std::numeric_limits<std::int64_t>::min(), maximum = std::numeric_limits<std::int64_t>::max();
            else if (bits == 63)
                minimum = -(std::int64_t{1} << 62), maximum = (std::int64_t{1} << 62) - 1;
            else
                maximum = minimum + static_cast<std::int64_t>((std::uint64_t{1} << bits) - 1);
            // The span is taken in unsigned arithmetic. For 64 bits, max - min would overflow
            // int64, while here it wraps exactly to 2^64 - 1.
            const std::uint64_t span = static_cast<std::uint64_t>(maximum) - static_cast<std::uint64_t>(minimum);
            // Packed offsets 0 and span come first, so both range ends are always read. Another
            // 298 random offsets follow, for 300 in total.
            std::vector<std::uint64_t> packed = {0, span};
            for (int i = 0; i < 298; ++i)
                packed.push_back(span == ~0ull ? random() : random() % (span + 1));
            const double scale = 0.001;
            const double offset = 5;
            std::vector<double> expected;
            for (std::uint64_t p : packed) {
                // Adds the offset to minimum in unsigned arithmetic and converts back. For 5 bits,
                // p = 31 gives -969.
                const auto raw = static_cast<std::int64_t>(static_cast<std::uint64_t>(minimum) + p);
                // Scaled fields are expected as raw * 0.001 + 5, matching the attributes written
                // below.
                expected.push_back(scaled ? static_cast<double>(raw) * scale + offset : static_cast<double>(raw));
            }
            Layout layout;
            // Cycles None, First and Last over the 26 width and scaling combinations.
            const auto index = static_cast<IndexAt>(round++ % 3);
            // Cuts at 20% and 65% of the packed bytes, which generally splits a value across
            // packets.
            const std::uint64_t section = addSection(layout, cut(packBits(packed, bits), {0.2, 0.65}), index);
            // The quotes close and reopen inside the type, so the element gets separate scale and
            // offset attributes.
            const std::string type = scaled ? "ScaledInteger\" scale=\"0.001\" offset=\"5" : "Integer";
            const std::string prototype = "<v type=\"" + type + "\" minimum=\"" + std::to_string(minimum) +
                                          "\" maximum=\"" + std::to_string(maximum) + "\"/>";
            writeBytes(dir / "w.e57", layout.finish(fileXml(scanXml(section, packed.size(), prototype))));
            // A capacity of 64 against 300 records forces several read calls, the last one
            // partial.
            EXPECT_EQ(readFields(dir / "w.e57", {"v"}, 64)[0].values, expected);
        }
    }
}

#ifndef _WIN32 // FIFOs are a POSIX kind of file
// A reader given an open stream reads its pages only through it: a FIFO that takes the file's
// place after the open changes nothing, and a stream that is not open fails as a missing file.
TEST(CompressedVector, AReaderOfAnOpenStreamReadsOnlyThroughIt) {
    TempDir dir;
    // Larger than the pages the reader takes in at its open, so the points are read afterwards.
    std::vector<std::uint64_t> packed;
    // Each value is below 1000 and 100000 values at 10 bits make 125000 bytes.
    for (std::uint64_t i = 0; i < 100000; ++i)
        packed.push_back(i * 7 % 1000);
    Layout layout;
    const std::uint64_t section = addSection(layout, cut(packBits(packed, 10), {0.3, 0.6}), IndexAt::Last);
    const std::string prototype = "<v type=\"Integer\" minimum=\"0\" maximum=\"1000\"/>";
    const std::filesystem::path file = dir / "s.e57";
    writeBytes(file, layout.finish(fileXml(scanXml(section, packed.size(), prototype))));

    // The reader gets an already open stream plus the name "s.e57" to report.
    e57::Reader reader(std::make_unique<std::ifstream>(file, std::ios::binary), "s.e57");
    // The path is replaced by a FIFO. Any reopen of the path would reach the FIFO rather than the
    // data, so the read must go through the stream alone.
    std::filesystem::remove(file);
    testing_support::makeFifo(file);
    std::vector<Field> fields;
    EXPECT_EQ(testing_support::failureUnlessBlocked(file, [&] { fields = readFields(reader, {"v"}, 64); }),
              "no failure");
    ASSERT_EQ(fields.size(), 1u);
    // Integer values arrive in the double buffer unchanged.
    EXPECT_EQ(fields[0].values, std::vector<double>(packed.begin(), packed.end()));

    try {
        // An ifstream on a missing file is not open. The constructor must throw, so ADD_FAILURE
        // runs only if it does not.
        e57::Reader missing(std::make_unique<std::ifstream>(dir / "missing.e57", std::ios::binary), "missing.e57");
        ADD_FAILURE() << "a stream that is not open was read";
    } catch (const e57::Error& e) {
        EXPECT_EQ(e.code(), e57::kOpenFailed);
        // The context carries the name given to the constructor.
        EXPECT_EQ(e.context(), "fileName=missing.e57");
    }
}
#endif

TEST(CompressedVector, FieldsFillTheirPacketsUnevenly) {
    TempDir dir;
    const std::size_t n = 100;
    std::vector<double> x;
    std::vector<float> y;
    std::vector<std::uint64_t> red;
    std::vector<std::uint64_t> flag;
    for (std::size_t i = 0; i < n; ++i) {
        x.push_back(static_cast<double>(i) * 0.1 - 3);
        y.push_back(static_cast<float>(i) / 3.0f);
        red.push_back(i * 37 % 256);
        flag.push_back(i % 3 == 0);
    }
    // Raw host-order bytes: 8 per double and 4 per float.
    std::string xs(reinterpret_cast<const char*>(x.data()), 8 * n);
    std::string ys(reinterpret_cast<const char*>(y.data()), 4 * n);
    const std::string reds = packBits(red, 8);
    // One bit per flag makes 13 bytes, so the first packet's 7 bytes hold the first 56 flags.
    const std::string flags = packBits(flag, 1);
    // Packet 1 carries most of x, a little of y, all of red and half of flag; the rest follows.
    Layout layout;
    // Per packet, x gets 720 and 80 bytes, and y gets 42, 200 and 158 bytes, with floats split
    // mid-value at both cuts. Red gets all 100 bytes at once, and flag gets 7 then 6 bytes.
    const std::uint64_t section = layout.section(
        {dataPacket({xs.substr(0, 8 * 90), ys.substr(0, 4 * 10 + 2), reds, flags.substr(0, 7)}),
         dataPacket({xs.substr(8 * 90), ys.substr(4 * 10 + 2, 4 * 50), "", ""}),
         dataPacket({"", ys.substr(4 * 60 + 2), "", flags.substr(7)}), indexPacket({{0, 0}})},
        0, 3);
    const std::string prototype = "<x type=\"Float\"/><y type=\"Float\" precision=\"single\"/>"
                                  "<red type=\"Integer\" minimum=\"0\" maximum=\"255\"/>"
                                  "<flag type=\"Integer\" minimum=\"0\" maximum=\"1\"/>";
    writeBytes(dir / "m.e57", layout.finish(fileXml(scanXml(section, n, prototype))));

    e57::Reader reader(dir / "m.e57");
    const e57::Node& points = *reader.root().find("data3D")->children.at(0)->child("points");
    // Capacities and element types differ (33, 33, 40, 33; int8 and uint16 among doubles). The
    // test checks each call returns at most 33 records.
    std::vector<double> bx(33);
    std::vector<double> by(33);
    std::vector<std::uint16_t> bred(40);
    std::vector<std::int8_t> bflag(33);
    e57::CompressedVectorReader cv = reader.read(points, {{"flag", std::span<std::int8_t>(bflag)},
                                                          {"x", std::span<double>(bx)},
                                                          {"red", std::span<std::uint16_t>(bred)},
                                                          {"y", std::span<double>(by)}});
    std::size_t read = 0;
    // Records 0..99 arrive in order across calls, each batch at the front of every buffer.
    for (std::size_t k; (k = cv.read()) > 0; read += k) {
        EXPECT_LE(k, 33u);
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t i = read + j;
            ASSERT_EQ(bx[j], x[i]) << i;
            // Widening float to double is exact, so equality holds.
            ASSERT_EQ(by[j], static_cast<double>(y[i])) << i;
            ASSERT_EQ(bred[j], red[i]) << i;
            ASSERT_EQ(bflag[j], static_cast<std::int8_t>(flag[i])) << i;
        }
    }
    EXPECT_EQ(read, n);
}

TEST(CompressedVector, ASectionWithoutRecordsReadsNothing) {
    TempDir dir;
    Layout layout;
    // The section has only an index packet, with no data packet (-1).
    const std::uint64_t section = layout.section({indexPacket({{0, 0}})}, -1, 0);
    writeBytes(dir / "z.e57", layout.finish(fileXml(scanXml(section, 0, "<x type=\"Float\"/>"))));
    // Zero records give an empty field, and readFields still checks that read returns 0.
    EXPECT_TRUE(readFields(dir / "z.e57", {"x"}, 10)[0].values.empty());
}

// Returns the Error code, or "(read)" when every read completes, so each case compares one string.
std::string readError(const std::filesystem::path& path, const std::string& field, e57::BufferSpan buffer) {
    try {
        e57::Reader reader(path);
        const e57::Node& points = *reader.root().find("data3D")->children.at(0)->child("points");
        e57::CompressedVectorReader cv = reader.read(points, {{field, buffer}});
        while (cv.read() > 0) {
        }
    } catch (const e57::Error& e) {
        return e.code();
    }
    return "(read)";
}

TEST(CompressedVector, BrokenSectionsAndUnfitBuffersFail) {
    TempDir dir;
    const std::string byteField = "<v type=\"Integer\" minimum=\"0\" maximum=\"255\"/>";
    // Five 8-bit values in five bytes.
    const std::string stream = packBits({1, 2, 3, 4, 250}, 8);
    struct Case {
        std::string name;
        std::vector<std::string> packets;
        std::uint64_t records;
        std::string prototype;
        std::string code;
        std::string field = "v";
    };
    std::string longPacket = dataPacket({stream});
    // Only the length bytes change, and the stream stays well-formed otherwise.
    longPacket[2] = '\xFF'; // claims 256 bytes, more than the section holds
    std::string unknownPacket = dataPacket({stream});
    unknownPacket[0] = '\7';
    // Cases: a record count no bytes could hold fails when the section is checked, even for a
    // constant field with an empty stream. Six records over five bytes run dry while reading, and
    // 7 in 3 bits exceeds the maximum of 4. A missing field name or a String field cannot be
    // bound.
    const std::vector<Case> cases = {
        {"sound", {dataPacket({stream})}, 5, byteField, "(read)"},
        {"records beyond the section", {dataPacket({stream})}, 1000000000000, byteField, "bad binary section"},
        {"constant records beyond reason", {dataPacket({""})}, 1ull << 60, "<v type=\"Integer\" minimum=\"3\" maximum=\"3\"/>",
         "bad binary section"},
        {"data ends early", {dataPacket({stream})}, 6, byteField, "bad compressed vector packet"},
        {"two bytestreams for one field", {dataPacket({stream, stream})}, 5, byteField, "bad compressed vector packet"},
        {"packet past its section", {longPacket}, 5, byteField, "bad compressed vector packet"},
        {"unknown packet type", {unknownPacket}, 5, byteField, "bad compressed vector packet"},
        {"value above its range", {dataPacket({packBits({7, 1}, 3)})}, 2,
         "<v type=\"Integer\" minimum=\"0\" maximum=\"4\"/>", "bad compressed vector packet"},
        {"field not in the prototype", {dataPacket({stream})}, 5, byteField, "prototype field cannot be bound", "w"},
        {"string field", {dataPacket({stream})}, 5, "<v type=\"String\"/>", "prototype field cannot be bound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        // Each case's packets start at 0, with no index packet.
        const std::uint64_t section = layout.section(c.packets, 0, -1);
        writeBytes(dir / "b.e57", layout.finish(fileXml(scanXml(section, c.records, c.prototype))));
        // Four doubles against five records, so the sound case needs two read calls.
        std::vector<double> buffer(4);
        EXPECT_EQ(readError(dir / "b.e57", c.field, std::span<double>(buffer)), c.code);
    }
}

TEST(CompressedVector, SectionHeadersThatDoNotFitFail) {
    TempDir dir;
    const std::string field = "<v type=\"Integer\" minimum=\"0\" maximum=\"255\"/>";
    const std::string packet = dataPacket({packBits({1, 2}, 8)});
    struct Case {
        std::string name;
        std::function<std::uint64_t(Layout&)> build; // returns the fileOffset the XML names
    };
    // 2^40 lies past any file written here. 1021 falls in bytes 1020–1023 of the first 1024-byte
    // page, where the corruption test writes the page checksum.
    const std::vector<Case> cases = {
        {"offset beyond the file", [&](Layout& l) { l.section({packet}, 0, -1); return 1ull << 40; }},
        {"offset in a checksum", [&](Layout& l) { l.section({packet}, 0, -1); return 1021ull; }},
        {"not a compressed vector section",
         [&](Layout& l) {
             const std::uint64_t at = l.section({packet}, 0, -1);
             // Replaces the header's first byte, so the section no longer reads as a compressed
             // vector.
             l.overwrite(at, "\2");
             return at;
         }},
        {"section longer than the file",
         [&](Layout& l) {
             const std::uint64_t at = l.section({packet}, 0, -1);
             // Sets the 8-byte field at header offset 8 to 2^40, more than the file holds.
             l.overwrite(at + 8, littleEndian(1ull << 40, 8));
             return at;
         }},
        {"data outside the section",
         [&](Layout& l) {
             const std::uint64_t at = l.section({packet}, 0, -1);
             // Sets the 8-byte field at header offset 16 to 8, a position this case names as
             // outside the section.
             l.overwrite(at + 16, littleEndian(8, 8));
             return at;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        const std::uint64_t offset = c.build(layout);
        // Two records match the packet's two values, so only the header damage can cause the
        // failure.
        writeBytes(dir / "s.e57", layout.finish(fileXml(scanXml(offset, 2, field))));
        std::vector<double> buffer(4);
        EXPECT_EQ(readError(dir / "s.e57", "v", std::span<double>(buffer)), "bad binary section");
    }
}

TEST(CompressedVector, ValuesThatDoNotFitTheBufferAreRefused) {
    TempDir dir;
    Layout layout;
    // 300 fits the 10 bits and the declared range, but not an int8.
    const std::uint64_t section = layout.section({dataPacket({packBits({5, 300}, 10)})}, 0, -1);
    writeBytes(dir / "r.e57", layout.finish(fileXml(scanXml(
                                  section, 2, "<v type=\"Integer\" minimum=\"0\" maximum=\"1000\"/>"))));
    std::vector<std::int8_t> small(4);
    std::vector<std::uint16_t> wide(4);
    EXPECT_EQ(readError(dir / "r.e57", "v", std::span<std::int8_t>(small)), "value not representable in the buffer");
    EXPECT_EQ(readError(dir / "r.e57", "v", std::span<std::uint16_t>(wide)), "(read)");
    // The second record arrives intact in the wider buffer.
    EXPECT_EQ(wide[1], 300);
}

// Any byte of a sound file changed (with its page checksum made right again) is read or refused
// with an Error: never a crash, a hang or a huge allocation. A read that ends without an Error
// gives exactly the records the damaged file declares, each within its declared range; the damage
// lands in the header, the XML and the packets, so reads that are refused, reads of the sound values
// and reads of changed values all occur.
TEST(CompressedVector, CorruptedFilesReadTheirDeclaredRecordsOrFail) {
    TempDir dir;
    std::vector<std::uint64_t> values;
    // Values run 0..2000, and 11 bits (up to 2047) hold them.
    for (std::uint64_t i = 0; i < 200; ++i)
        values.push_back(i * 7 % 2001);
    Layout layout;
    const std::uint64_t section = addSection(layout, cut(packBits(values, 11), {0.3, 0.6}), IndexAt::Last);
    const std::string xml = fileXml(scanXml(section, values.size(),
                                            "<x type=\"Integer\" minimum=\"0\" maximum=\"2000\"/>"));
    // The 11 bits of x can hold values above its declared maximum, which a damaged packet may carry.
    const std::string sound = layout.finish(xml);
    std::mt19937 random(3);
    int refused = 0;
    int readSound = 0;
    int readChanged = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        std::string file = sound;
        // Picks one whole 1024-byte page of the file.
        const std::size_t page = random() % (file.size() / 1024);
        // The changed byte lies among the page's first 1020 bytes, ahead of its 4 checksum bytes.
        const std::size_t at = page * 1024 + random() % 1020;
        // The new byte may equal the old one, leaving that round's file sound.
        file[at] = static_cast<char>(random());
        // The checksum is recomputed over the 1020 data bytes and stored most significant byte
        // first, so the damage passes the page check and reaches the parser.
        const auto crc = e57::crc32c(std::as_bytes(std::span<const char>(file.data() + page * 1024, 1020)));
        for (int i = 0; i < 4; ++i)
            file[page * 1024 + 1020 + i] = static_cast<char>(crc >> (24 - 8 * i) & 0xFF);
        writeBytes(dir / "c.e57", file);
        try {
            e57::Reader reader(dir / "c.e57");
            const e57::Node* data3D = reader.root().child("data3D");
            // Each step is checked because the damage may remove or retype any of these nodes.
            const e57::Node* points = data3D && !data3D->children.empty() ? data3D->children[0]->child("points") : nullptr;
            const e57::Node* x = points ? points->find("prototype/x") : nullptr;
            if (!x || x->type != e57::NodeType::Integer) {
                ++refused; // the damage took the scan out of the tree
                continue;
            }
            std::vector<double> buffer(50);
            e57::CompressedVectorReader cv = reader.read(*points, {{"x", std::span<double>(buffer)}});
            std::vector<double> got;
            for (std::size_t n = cv.read(); n > 0; n = cv.read()) {
                for (std::size_t i = 0; i < n; ++i) {
                    // Bounds come from the damaged file's own x, which may differ from the sound
                    // one.
                    EXPECT_GE(buffer[i], static_cast<double>(x->minimum));
                    EXPECT_LE(buffer[i], static_cast<double>(x->maximum));
                }
                got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            }
            // A completed read must yield exactly the declared record count.
            ASSERT_EQ(got.size(), points->recordCount);
            const bool same = std::equal(got.begin(), got.end(), values.begin(), values.end(),
                                         [](double a, std::uint64_t b) { return a == static_cast<double>(b); });
            // Matching the original values counts as a sound read, and anything else as changed.
            ++(same ? readSound : readChanged);
        } catch (const e57::Error&) {
            ++refused;
        }
    }
    // With the fixed seed, the 400 rounds are expected to reach every outcome at least once.
    EXPECT_GT(refused, 0);
    EXPECT_GT(readSound, 0);
    EXPECT_GT(readChanged, 0);
}

} // namespace
