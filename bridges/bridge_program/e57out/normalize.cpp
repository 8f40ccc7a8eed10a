// One scan in metres from any point source, streamed through the scan writer's blocks: a few
// blocks of points are held, whatever the size of the source.
#include "e57out/e57out.h"

#include "e57out/detail/handoff.h"

#include "sources/sources.h"

#include <e57/e57.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quelmar {

namespace {

// Points per block handed from the reading thread to the writing one, and blocks in flight. A
// block of 128 KiB and the few in flight stay in a core's cache between their writing and their
// reading; blocks four times as large made the cache miss more and cost more time.
constexpr std::size_t kBlockPoints = 4096;
constexpr std::size_t kBlocksAhead = 4;

// Points in metres with the colours they keep.
using Block = std::vector<ScanPoint>;

// Ends the reader when the writing side has stopped taking blocks.
struct WriterGone {};

// Reads the whole source on the reading thread, scaling each point into metres, into blocks. The
// coordinate check stays in the sink so that the reader names the line or record at fault.
void readScaledBlocks(const std::filesystem::path& source, double scale, Handoff<Block>& blocks) {
    // The reader counts every point into its progress record. Nobody watches the counts of a
    // normalization, so the reading thread keeps a record of its own on its own stack: shared with
    // the writing thread, that counter's cache line would bounce between the cores at every point.
    Progress progress;
    Block block;
    const auto startBlock = [&] {
        block = blocks.reuse();
        block.clear();
        block.reserve(kBlockPoints);
    };
    const auto pushBlock = [&] {
        if (!blocks.push(std::move(block)))
            throw WriterGone();
    };
    startBlock();
    readPointSource(
        source,
        [&](const Point& point) {
            const ScanPoint scaled{scale * point.x, scale * point.y, scale * point.z, point.color};
            if (!std::isfinite(scaled.x) || !std::isfinite(scaled.y) || !std::isfinite(scaled.z))
                throw std::runtime_error("Invalid normalized coordinate");
            block.push_back(scaled);
            if (block.size() == kBlockPoints) {
                pushBlock();
                startBlock();
            }
        },
        progress);
    if (!block.empty())
        pushBlock();
}

// The output is created only where nothing is: a file that appeared after the check for an
// existing output is refused like one that was there before, never overwritten.
E57ScanWriter createMetresScan(const std::filesystem::path& target) {
    try {
        return E57ScanWriter(target, "Selvox Bridge - metres");
    } catch (const e57::Error& error) {
        if (error.code() == e57::kFileExists)
            throw std::runtime_error("Invalid normalization scale or existing output");
        throw;
    }
}

} // namespace

void normalizeE57(const std::filesystem::path& source, double scale, const std::filesystem::path& target) {
    if (!std::isfinite(scale) || !(scale > 0) || scale > 1000)
        throw std::runtime_error("Invalid normalization scale or existing output");
    std::error_code error;
    const bool exists = std::filesystem::exists(target, error);
    if (error)
        throw std::filesystem::filesystem_error("exists", target, error);
    if (exists)
        throw std::runtime_error("Invalid normalization scale or existing output");

    E57ScanWriter scan = createMetresScan(target);
    {
        // The source is read on a second thread while this one writes, in the source's order; a
        // failure on either side ends both, and the first one in point order is the one reported.
        ReadAhead<Block> blocks(kBlocksAhead,
                                [&](Handoff<Block>& out) { readScaledBlocks(source, scale, out); });
        while (std::optional<Block> block = blocks.next()) {
            scan.add(*block);
            blocks.giveBack(std::move(*block));
        }
    }
    scan.finish();
}

} // namespace quelmar
