/*
 * Mutates LAS and LAZ files with an eye on their structure. readLazLayout reads the header, the
 * laszip record and the chunk table into a LazLayout, decoding the table the way the reader does.
 * LazMutation then makes one to three moves on the file, reading the layout afresh before each,
 * because a move can shift the table, its pointer or the chunks. Moves that change chunks or
 * entries go through rebuildLaz, which lays the chunks end to end, encodes a new table after them
 * and writes its pointer back in the same place it was found. mutateLaz is the entry point, and it
 * hands libFuzzer's plain mutation a share of the calls.
 */
#include "laz_mutator.h"

#include "mutation.h"
#include "test_encoder.h"

#include "laz/detail/arithmetic_decoder.h"
#include "laz/detail/integer_decompressor.h"

#include <cstring>

namespace fuzzing {

namespace {

// Files shorter than this, or not starting with "LASF", are not read as LAS at all, and no
// structural move touches them.
constexpr std::size_t kMinHeaderSize = 227;
// Each variable length record header: the user id is compared at +2, the record id read at +18 and
// the payload length at +20.
constexpr std::size_t kVlrHeaderSize = 54;
constexpr std::uint16_t kLaszipRecordId = 22204;
// A larger entry count makes decodeTable refuse the table, so a damaged count never sizes a huge
// vector.
constexpr std::size_t kMaxTableEntries = 1 << 16;
// Found at the start of the point data, this value means the real table pointer sits in the file's
// last 8 bytes.
constexpr std::uint64_t kNoPointer = ~std::uint64_t{0};

// Header fields by offset and width.
struct Field {
    // Byte offset of the field from the start of the file.
    std::size_t at;
    // Width in bytes, read and written little-endian.
    unsigned bytes;
};
constexpr Field kHeaderSize{94, 2};
constexpr Field kOffsetToPoints{96, 4};
constexpr Field kVlrCount{100, 4};
constexpr Field kFormat{104, 1};
constexpr Field kRecordLength{105, 2};
constexpr Field kLegacyCount{107, 4};
constexpr Field kVersionMinor{25, 1};
// Present only when both the file and the declared header size reach byte 255, which setPointCount
// checks.
constexpr Field kExtendedCount{247, 8};

// Record lengths by point format 0 to 10, used as the value a record length field is pushed
// toward.
constexpr std::uint16_t kRecordSizes[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

// A field that runs past the end reads as 0, so a truncated file never reads out of bounds.
std::uint64_t load(std::span<const std::uint8_t> file, std::uint64_t at, unsigned bytes) {
    return at + bytes <= file.size() ? loadLittle(file.data() + at, bytes) : 0;
}

// Writes past the end are dropped, leaving a truncated file as it is.
void store(std::vector<std::uint8_t>& file, std::uint64_t at, std::uint64_t value, unsigned bytes) {
    if (at + bytes <= file.size())
        storeLittle(file.data() + at, value, bytes);
}

// Walks the records from headerSize until the declared count is used up or the next 54-byte header
// would pass the point data or the file. Each header visited adds to vlrCount, and a later laszip
// record overwrites an earlier one. For example, headerSize 227 and a first payload of 10 put the
// second record at 227 + 54 + 10 = 291.
void findLaszip(std::span<const std::uint8_t> file, LazLayout& layout) {
    const std::uint64_t declared = load(file, kVlrCount.at, kVlrCount.bytes);
    const std::uint64_t end = std::min<std::uint64_t>(layout.offsetToPoints, file.size());
    std::uint64_t at = layout.headerSize;
    for (std::uint64_t i = 0; i < declared && at + kVlrHeaderSize <= end; ++i) {
        const std::uint64_t length = load(file, at + 20, 2);
        ++layout.vlrCount;
        // The laszip payload must hold at least its 34 fixed bytes, the last two of which give the
        // item count.
        if (std::memcmp(file.data() + at + 2, "laszip encoded", 14) == 0 &&
            load(file, at + 18, 2) == kLaszipRecordId && at + kVlrHeaderSize + 34 <= file.size()) {
            layout.laszipHeader = at;
            layout.laszipLength = length;
        }
        at += kVlrHeaderSize + length;
    }
}

// The entries of the table at tableStart, as the reader decodes them; empty when they do not
// describe chunks that lie one after the other between the first chunk and the table.
std::vector<LazChunk> decodeTable(std::span<const std::uint8_t> file, const LazLayout& layout, std::uint64_t end) {
    // The table header is a 4-byte version that must be 0, then a 4-byte entry count from 1 to
    // 65536.
    const std::uint64_t count = load(file, layout.tableStart + 4, 4);
    if (load(file, layout.tableStart, 4) != 0 || count == 0 || count > kMaxTableEntries)
        return {};
    laz::detail::MemoryInput input;
    // The coded entries run from just after the table header to end, which stops short of a
    // trailing pointer.
    input.reset(file.data() + layout.tableStart + 8, static_cast<std::size_t>(end - layout.tableStart - 8));
    laz::detail::ArithmeticDecoder decoder;
    decoder.start(input);
    // Context 0 codes point counts and context 1 codes byte sizes, each predicted from the
    // previous entry's value, as encodeChunkTable writes them.
    laz::detail::IntegerDecompressor integers(decoder, 32, 2);
    std::vector<LazChunk> chunks(static_cast<std::size_t>(count));
    std::int32_t points = 0;
    std::int32_t bytes = 0;
    // Tracks where each chunk ends. The chunks must follow each other from the first chunk and
    // stop at or before the table.
    std::uint64_t start = layout.firstChunk();
    for (LazChunk& chunk : chunks) {
        if (layout.variableChunks())
            points = integers.decompress(points, 0);
        bytes = integers.decompress(bytes, 1);
        chunk.points = layout.variableChunks() ? static_cast<std::uint32_t>(points) : layout.chunkSize;
        chunk.bytes = static_cast<std::uint32_t>(bytes);
        start += chunk.bytes;
        // With the first chunk at 1000, the table at 1500 and entries of 300 and 300 bytes, the
        // second ends at 1600 and the whole table is refused.
        if (chunk.bytes == 0 || start > layout.tableStart || input.overrun())
            return {};
    }
    return chunks;
}

// Only compressors 2 and 3 have a chunk table. tableStart stays 0 whenever no usable table is
// found, and every move that needs one checks that.
void findChunkTable(std::span<const std::uint8_t> file, LazLayout& layout) {
    if (!layout.chunked || layout.firstChunk() > file.size())
        return;
    // The pointer is the first 8 bytes of the point data.
    std::uint64_t pointer = load(file, layout.offsetToPoints, 8);
    std::uint64_t end = file.size();
    if (pointer == kNoPointer && file.size() >= 8) {
        layout.tableAtEnd = true;
        end = file.size() - 8;
        pointer = load(file, end, 8);
    }
    // The pointer must lie past the first chunk and inside the file, leaving room for the 8-byte
    // table header.
    if (pointer <= layout.firstChunk() || pointer > end || end - pointer < 8)
        return;
    layout.tableStart = pointer;
    layout.chunks = decodeTable(file, layout, end);
    if (layout.chunks.empty())
        layout.tableStart = 0;
}

// The chunks' bytes as they lie in the file.
std::vector<std::vector<std::uint8_t>> chunkBytes(std::span<const std::uint8_t> file, const LazLayout& layout) {
    // Relies on decodeTable's check that every chunk ends before the table, so each copy stays
    // inside the file.
    std::vector<std::vector<std::uint8_t>> chunks;
    std::uint64_t at = layout.firstChunk();
    for (const LazChunk& chunk : layout.chunks) {
        const auto* first = file.data() + at;
        chunks.emplace_back(first, first + chunk.bytes);
        at += chunk.bytes;
    }
    return chunks;
}

// Edits the referenced file in place. layout_ describes the file only as it stood before the
// current move.
class LazMutation {
public:
    LazMutation(std::vector<std::uint8_t>& file, std::size_t maxSize, Random& random)
        : file_(file), maxSize_(maxSize), random_(random) {}

    void run() {
        // One to three moves per call.
        const std::uint64_t moves = 1 + random_.below(3);
        for (std::uint64_t i = 0; i < moves; ++i) {
            // A previous move may have moved the table or chunks, or damaged the signature, so the
            // layout is read again each time.
            layout_ = readLazLayout(file_);
            if (!layout_.las)
                return;
            move();
        }
    }

private:
    void move() {
        // Of ten draws, point counts and chunk bytes get two each, and every other move gets one.
        switch (random_.below(10)) {
        case 0:
        case 1: setPointCount(); break;
        case 2: setHeaderField(); break;
        case 3: setLaszipField(); break;
        case 4: setTablePointer(); break;
        case 5: setTableHeader(); break;
        case 6: changeTableEntries(); break;
        case 7:
        case 8: mutateChunk(); break;
        default: spliceChunks(); break;
        }
    }

    // Replaces a field with fieldValue's choice, given the field's current value and a related
    // value.
    void setField(Field field, std::uint64_t related) {
        store(file_, field.at, fieldValue(random_, load(file_, field.at, field.bytes), related, field.bytes),
              field.bytes);
    }

    // The counts the reader trusts most: more points than the chunks hold, fewer, or none.
    void setPointCount() {
        // The points the chunks hold by the table, or the legacy count when there is no table.
        const std::uint64_t held = layout_.tableStart != 0 ? layout_.tablePoints() : load(file_, kLegacyCount.at, 4);
        const bool extended = file_.size() >= kExtendedCount.at + kExtendedCount.bytes &&
                              layout_.headerSize >= kExtendedCount.at + kExtendedCount.bytes;
        // Without room for the extended count, only the legacy field is changed.
        switch (random_.below(extended ? 3 : 1)) {
        case 0: setField(kLegacyCount, held); break;
        case 1: setField(kExtendedCount, held); break;
        default: {
            // As a LAS 1.4 writer with more points than the legacy field holds leaves them.
            store(file_, kLegacyCount.at, 0, kLegacyCount.bytes);
            setField(kExtendedCount, held);
            break;
        }
        }
    }

    void setHeaderField() {
        switch (random_.below(6)) {
        case 0: setField(kHeaderSize, random_.oneIn(2) ? kMinHeaderSize : 375); break;
        case 1: setField(kOffsetToPoints, layout_.headerSize); break;
        case 2: setField(kVlrCount, layout_.vlrCount); break;
        case 3: {
            // The low six bits are the point format; the top two bits are the compression flags
            // that case 4 sets.
            const std::uint64_t format = load(file_, kFormat.at, 1) & 0x3F;
            setField(kRecordLength, kRecordSizes[format <= 10 ? format : 0]);
            break;
        }
        case 4: {
            const std::uint64_t compression[] = {0, 0x80, 0x40, 0xC0};
            // Formats 0 to 11, where 11 has no entry in kRecordSizes, each with one of the four
            // flag combinations.
            store(file_, kFormat.at, random_.below(12) | compression[random_.below(4)], 1);
            break;
        }
        default: store(file_, kVersionMinor.at, random_.below(5), 1); break;
        }
    }

    void setLaszipField() {
        if (layout_.laszipHeader == 0)
            return;
        // In the payload, the compressor is at +0, the chunk size at +12, the item count at +32,
        // and 6-byte items start at +34.
        const std::uint64_t payload = layout_.laszipHeader + kVlrHeaderSize;
        const std::uint64_t items = load(file_, payload + 32, 2);
        switch (random_.below(6)) {
        case 0: setField({layout_.laszipHeader + 20, 2}, layout_.laszipLength); break;
        // Compressor 0 to 4, so chunked and unchunked files swap.
        case 1: store(file_, payload, random_.below(5), 2); break;
        case 2: {
            // With no table this divides by 1, not 0.
            const std::uint64_t chunks = std::max<std::uint64_t>(layout_.chunks.size(), 1);
            const std::uint64_t even = layout_.tablePoints() / chunks;
            if (random_.oneIn(3))
                store(file_, payload + 12, random_.oneIn(2) ? 0xFFFFFFFFu : even, 4);
            else
                setField({payload + 12, 4}, even);
            break;
        }
        case 3: setField({payload + 32, 2}, items); break;
        default: {
            if (items == 0)
                return;
            // One item picked, then one of its three 2-byte fields, each with its own related
            // value.
            const std::uint64_t item = payload + 34 + 6 * random_.below(items);
            const unsigned part = static_cast<unsigned>(random_.below(3));
            const std::uint64_t related[] = {random_.below(15), 20, 1 + random_.below(3)};
            setField({item + 2 * part, 2}, related[part]);
            break;
        }
        }
    }

    void setTablePointer() {
        if (!layout_.chunked)
            return;
        // Offset of a trailing pointer, if the file has one.
        const std::uint64_t end = file_.size() >= 8 ? file_.size() - 8 : 0;
        if (layout_.tableStart != 0 && random_.oneIn(3)) {
            // The other of the two places a writer leaves the pointer in.
            if (layout_.tableAtEnd) {
                // Drops the trailing pointer and writes the table offset at the start of the point
                // data instead.
                file_.resize(end);
                store(file_, layout_.offsetToPoints, layout_.tableStart, 8);
            } else {
                // Marks the pointer as trailing and appends the table offset as the file's last 8
                // bytes.
                store(file_, layout_.offsetToPoints, kNoPointer, 8);
                file_.resize(file_.size() + 8);
                store(file_, file_.size() - 8, layout_.tableStart, 8);
            }
            return;
        }
        if (layout_.tableAtEnd)
            setField({end, 8}, layout_.tableStart);
        else
            setField({layout_.offsetToPoints, 8}, layout_.tableStart != 0 ? layout_.tableStart : end);
    }

    void setTableHeader() {
        if (layout_.tableStart == 0)
            return;
        // The version, which the reader requires to be 0, a third of the time; otherwise the entry
        // count, measured against the real number of entries.
        if (random_.oneIn(3))
            setField({layout_.tableStart, 4}, 0);
        else
            setField({layout_.tableStart + 4, 4}, layout_.chunks.size());
    }

    // New entries for the chunks as they lie: counts that say more or less than the chunks hold,
    // sizes that cut a chunk or run into the next, entries missing or repeated.
    void changeTableEntries() {
        if (layout_.tableStart == 0)
            return;
        std::vector<LazChunk> entries = layout_.chunks;
        // A nonzero tableStart means decodeTable returned at least one entry, so below gets a
        // nonzero bound.
        const std::size_t pick = static_cast<std::size_t>(random_.below(entries.size()));
        switch (random_.below(5)) {
        case 0:
            entries[pick].points = fieldValue(random_, entries[pick].points, layout_.chunkSize, 4);
            // A changed point count reaches the table only if the chunks are variable, so fixed
            // chunks are switched first.
            storeVariableChunks();
            break;
        case 1: {
            // The last entry takes the first one as its neighbour.
            const std::uint64_t neighbour = entries[pick + 1 < entries.size() ? pick + 1 : 0].bytes;
            entries[pick].bytes = fieldValue(random_, entries[pick].bytes, neighbour, 4);
            break;
        }
        case 2:
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(pick));
            break;
        case 3: {
            const LazChunk entry = entries[pick];
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(pick), entry);
            break;
        }
        default:
            std::swap(entries[pick], entries[static_cast<std::size_t>(random_.below(entries.size()))]);
            break;
        }
        // The chunk bytes stay as they lie, so the new entries disagree with them.
        replaceChunks(chunkBytes(file_, layout_), entries);
    }

    // Compressed bytes changed inside one chunk, which then has the size the table gives it: the
    // decoders meet damage that the reader cannot tell from the table.
    void mutateChunk() {
        // Without a table, the point data is damaged as a whole, within the room left under
        // maxSize.
        if (layout_.tableStart == 0) {
            const std::uint64_t from = std::min<std::uint64_t>(layout_.offsetToPoints, file_.size());
            mutateRange(file_, static_cast<std::size_t>(from), file_.size() - static_cast<std::size_t>(from),
                        room());
            return;
        }
        std::vector<std::vector<std::uint8_t>> chunks = chunkBytes(file_, layout_);
        std::vector<LazChunk> entries = layout_.chunks;
        const std::size_t pick = static_cast<std::size_t>(random_.below(chunks.size()));
        std::vector<std::uint8_t>& chunk = chunks[pick];
        // Mostly a small stretch, so that the chunk decodes up to it: libFuzzer's mutation of a
        // whole chunk mostly changes its first bytes.
        const std::size_t from = random_.oneIn(8) ? 0 : static_cast<std::size_t>(random_.below(chunk.size()));
        const std::size_t length = random_.oneIn(8) ? chunk.size() - from
                                                    : std::min<std::size_t>(chunk.size() - from, 1 + random_.below(64));
        mutateRange(chunk, from, length, std::min<std::size_t>(room(), 64));
        // A chunk emptied by the mutation would give a zero-size entry, and decodeTable would
        // refuse the whole rebuilt table on the next read.
        if (chunk.empty())
            chunk.push_back(0);
        // The entry follows the chunk's new size, so the table agrees with the damaged bytes.
        entries[pick].bytes = chunk.size();
        replaceChunks(chunks, entries);
    }

    // Whole chunks dropped, repeated or moved, each with its entry: a table and chunks that agree
    // with each other and not with the header.
    void spliceChunks() {
        if (layout_.tableStart == 0)
            return;
        std::vector<std::vector<std::uint8_t>> chunks = chunkBytes(file_, layout_);
        std::vector<LazChunk> entries = layout_.chunks;
        const auto pick = static_cast<std::ptrdiff_t>(random_.below(chunks.size()));
        const auto other = static_cast<std::ptrdiff_t>(random_.below(chunks.size()));
        switch (random_.below(3)) {
        case 0:
            // At least one chunk is kept, since a count of 0 makes the table unusable.
            if (chunks.size() > 1) {
                chunks.erase(chunks.begin() + pick);
                entries.erase(entries.begin() + pick);
            }
            break;
        case 1: {
            std::vector<std::uint8_t> copy = chunks[static_cast<std::size_t>(other)];
            // The copy is skipped when it would take the file past maxSize.
            if (file_.size() + copy.size() > maxSize_)
                return;
            const LazChunk entry = entries[static_cast<std::size_t>(other)];
            chunks.insert(chunks.begin() + pick, std::move(copy));
            entries.insert(entries.begin() + pick, entry);
            break;
        }
        default:
            std::swap(chunks[static_cast<std::size_t>(pick)], chunks[static_cast<std::size_t>(other)]);
            std::swap(entries[static_cast<std::size_t>(pick)], entries[static_cast<std::size_t>(other)]);
            break;
        }
        replaceChunks(chunks, entries);
    }

    // Point counts are written into the table only for chunks of variable size.
    void storeVariableChunks() {
        // Sets both the laszip record and layout_'s copy, so that rebuildLaz encodes point counts
        // for each entry.
        if (layout_.laszipHeader != 0 && !layout_.variableChunks()) {
            store(file_, layout_.laszipHeader + kVlrHeaderSize + 12, 0xFFFFFFFFu, 4);
            layout_.chunkSize = 0xFFFFFFFFu;
        }
    }

    void replaceChunks(const std::vector<std::vector<std::uint8_t>>& chunks, std::span<const LazChunk> entries) {
        // A rebuild that is empty (no table) or over maxSize leaves the file unchanged.
        std::vector<std::uint8_t> rebuilt = rebuildLaz(file_, layout_, chunks, entries);
        if (!rebuilt.empty() && rebuilt.size() <= maxSize_)
            file_ = std::move(rebuilt);
    }

    std::size_t room() const { return maxSize_ > file_.size() ? maxSize_ - file_.size() : 0; }

    std::vector<std::uint8_t>& file_;
    std::size_t maxSize_;
    Random& random_;
    LazLayout layout_;
};

} // namespace

std::uint64_t LazLayout::tablePoints() const noexcept {
    std::uint64_t points = 0;
    for (const LazChunk& chunk : chunks)
        points += chunk.points;
    return points;
}

// An index past the last entry gives the offset just after the last chunk.
std::uint64_t LazLayout::chunkStart(std::size_t index) const noexcept {
    std::uint64_t at = firstChunk();
    for (std::size_t i = 0; i < index && i < chunks.size(); ++i)
        at += chunks[i].bytes;
    return at;
}

LazLayout readLazLayout(std::span<const std::uint8_t> file) {
    LazLayout layout;
    if (file.size() < kMinHeaderSize || std::memcmp(file.data(), "LASF", 4) != 0)
        return layout;
    layout.las = true;
    layout.headerSize = load(file, kHeaderSize.at, kHeaderSize.bytes);
    layout.offsetToPoints = load(file, kOffsetToPoints.at, kOffsetToPoints.bytes);
    findLaszip(file, layout);
    if (layout.laszipHeader != 0) {
        const std::uint64_t payload = layout.laszipHeader + kVlrHeaderSize;
        const std::uint64_t compressor = load(file, payload, 2);
        // The chunk size is kept even for unchunked compressors, where nothing reads it.
        layout.chunkSize = static_cast<std::uint32_t>(load(file, payload + 12, 4));
        layout.chunked = compressor == 2 || compressor == 3;
        findChunkTable(file, layout);
    }
    return layout;
}

// The encoding side of decodeTable: the same 32-bit compressor with two contexts, and each value
// predicted from the previous entry. Its output is the table header (version, then entry count)
// followed by the coded bytes.
std::vector<std::uint8_t> encodeChunkTable(std::span<const LazChunk> chunks, bool variable, std::uint32_t version) {
    laz_testing::TestEncoder encoder;
    laz_testing::TestIntegerCompressor integers(encoder, 32, 2);
    std::int32_t points = 0;
    std::int32_t bytes = 0;
    for (const LazChunk& chunk : chunks) {
        if (variable) {
            integers.compress(points, static_cast<std::int32_t>(chunk.points), 0);
            points = static_cast<std::int32_t>(chunk.points);
        }
        integers.compress(bytes, static_cast<std::int32_t>(chunk.bytes), 1);
        bytes = static_cast<std::int32_t>(chunk.bytes);
    }
    const std::vector<std::uint8_t> coded = encoder.finish();
    std::vector<std::uint8_t> table(8 + coded.size());
    storeLittle(table.data(), version, 4);
    storeLittle(table.data() + 4, chunks.size(), 4);
    std::copy(coded.begin(), coded.end(), table.begin() + 8);
    return table;
}

std::vector<std::uint8_t> rebuildLaz(std::span<const std::uint8_t> file, const LazLayout& layout,
                                     const std::vector<std::vector<std::uint8_t>>& chunks,
                                     std::span<const LazChunk> entries) {
    if (layout.tableStart == 0)
        return {};
    // Everything before the first chunk is kept as it was, header and records included.
    std::vector<std::uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(layout.firstChunk()));
    for (const std::vector<std::uint8_t>& chunk : chunks)
        out.insert(out.end(), chunk.begin(), chunk.end());
    // The new table follows the last chunk directly, so the chunks and entries always lie where
    // decodeTable expects them.
    const std::uint64_t tableStart = out.size();
    const std::vector<std::uint8_t> table = encodeChunkTable(entries, layout.variableChunks());
    out.insert(out.end(), table.begin(), table.end());
    // The pointer goes back where it was found: a trailing 8 bytes, or the start of the point
    // data.
    if (layout.tableAtEnd) {
        out.resize(out.size() + 8);
        storeLittle(out.data() + out.size() - 8, tableStart, 8);
    } else {
        storeLittle(out.data() + layout.offsetToPoints, tableStart, 8);
    }
    return out;
}

std::size_t mutateLaz(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed) {
    Random random(seed);
    // libFuzzer's own mutation now and then: damage anywhere, which the decoders must survive too.
    if (random.oneIn(3))
        return LLVMFuzzerMutate(data, size, maxSize);
    std::vector<std::uint8_t> file(data, data + size);
    LazMutation(file, maxSize, random).run();
    // When no move changed anything, for example because the input is not LAS or every move
    // returned early, the plain mutation still changes the input.
    if (file == std::vector<std::uint8_t>(data, data + size))
        return LLVMFuzzerMutate(data, size, maxSize);
    return deliver(file, data, size, maxSize);
}

} // namespace fuzzing
