/*
 * Maps logical offsets, which count only the data bytes of each page, onto the file's physical
 * pages of kPageSize bytes, whose first kPageData bytes are data covered by the page's checksum.
 * readLogical and writeLogical fetch every page under a range in one file read. writeLogical
 * merges the new bytes into those pages, recomputes each page's checksum and writes them back in
 * one write. PageReader serves sequential reads from a window of up to kWindowPages pages and
 * checks each page's checksum the first time a read uses it, with one bit per window slot
 * recording the pages that passed; loading a new window clears those bits.
 */
#include "e57/detail/pages.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace e57 {

// what() reads as the code, " | " and the context, and both parts are also kept apart for code()
// and context().
Error::Error(std::string code, std::string context)
    : std::runtime_error(code + " | " + context), code_(std::move(code)), context_(std::move(context)) {}

namespace {

// The whole pages under a logical range: the first of them and how many.
struct PageSpan {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// Needs a nonzero length: with 0, logical + length - 1 falls before logical, or wraps at logical
// 0, and the count comes out wrong; both callers return early on empty ranges.
PageSpan pagesUnder(std::uint64_t logical, std::size_t length) noexcept {
    const std::uint64_t first = logical / kPageData;
    // Example: logical = kPageData - 2 and length 5 end at logical kPageData + 2, which is on page
    // 1, so first = 0 and count = 2.
    return {first, (logical + length - 1) / kPageData - first + 1};
}

std::string pagesText(PageSpan pages) {
    return "page=" + std::to_string(pages.first) + " count=" + std::to_string(pages.count);
}

std::vector<std::byte> readPages(std::istream& file, PageSpan pages) {
    // Whole physical pages, checksums included, so the buffer is count * kPageSize bytes.
    std::vector<std::byte> raw(static_cast<std::size_t>(pages.count * kPageSize));
    // Clears eof or fail bits left by earlier use, which would otherwise make the seek and the
    // read fail.
    file.clear();
    file.seekg(static_cast<std::streamoff>(pages.first * kPageSize));
    // A range reaching past the last whole page of the file makes the read come up short, and that
    // throws.
    if (!file.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size())))
        throw Error(std::string(kReadFailed), pagesText(pages));
    return raw;
}

// Calls copy(at, done, n) for each stretch of a logical range that lies on one page: n bytes at
// offset at of the pages read for the range, done bytes into the range.
template <class Copy>
void forEachStretch(std::uint64_t logical, std::size_t length, Copy copy) {
    const std::uint64_t first = logical / kPageData;
    for (std::size_t done = 0; done < length;) {
        const std::uint64_t at = logical + done;
        const std::size_t from = static_cast<std::size_t>(at % kPageData);
        // Each stretch ends at the end of a page's data or at the end of the range, whichever
        // comes first.
        const std::size_t n = std::min<std::size_t>(length - done, kPageData - from);
        // The offset into the read buffer skips the checksum bytes of every earlier page: for
        // logical kPageData - 2 and length 5, the first stretch is 2 bytes at offset kPageData - 2
        // and the second is 3 bytes at offset kPageSize, the start of the second page read.
        copy(static_cast<std::size_t>((at / kPageData - first) * kPageSize) + from, done, n);
        done += n;
    }
}

} // namespace

void readLogical(std::istream& file, std::uint64_t logical, std::span<std::byte> out) {
    if (out.empty())
        return;
    // One read covers every page under out; the stretches then pull out only the data bytes.
    const std::vector<std::byte> raw = readPages(file, pagesUnder(logical, out.size()));
    forEachStretch(logical, out.size(), [&](std::size_t at, std::size_t done, std::size_t n) {
        std::memcpy(out.data() + done, raw.data() + at, n);
    });
}

void writeLogical(std::iostream& file, std::uint64_t logical, std::span<const std::byte> bytes) {
    if (bytes.empty())
        return;
    const PageSpan pages = pagesUnder(logical, bytes.size());
    // The existing pages are read first so that their bytes outside the range survive the rewrite;
    // every page under the range must therefore already exist in the file.
    std::vector<std::byte> raw = readPages(file, pages);
    forEachStretch(logical, bytes.size(), [&](std::size_t at, std::size_t done, std::size_t n) {
        std::memcpy(raw.data() + at, bytes.data() + done, n);
    });
    // Each page in the span holds changed bytes, so each one gets its checksum recomputed over its
    // new data.
    for (std::uint64_t page = 0; page < pages.count; ++page)
        detail::storeChecksum(raw.data() + page * kPageSize);
    file.clear();
    file.seekp(static_cast<std::streamoff>(pages.first * kPageSize));
    if (!file.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size())))
        throw Error(std::string(kWriteFailed), pagesText(pages));
}

namespace detail {

namespace {

// Sequential reads of compressed vectors go through this many pages per file read.
constexpr std::uint64_t kWindowPages = 64; // one bit each in the verified mask

// A directory gives null, which the constructor reports as an open failure instead of leaving it
// to fail later on a read.
std::unique_ptr<std::istream> openByName(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        return nullptr;
    return std::make_unique<std::ifstream>(path, std::ios::binary);
}

} // namespace

PageReader::PageReader(const std::filesystem::path& path) : PageReader(openByName(path), pathText(path)) {}

PageReader::PageReader(std::unique_ptr<std::istream> file, std::string fileName)
    : file_(std::move(file)), fileName_(std::move(fileName)) {
    // A null stream, or one already in a failed state, counts as a failed open.
    if (!file_ || !*file_)
        throw Error(std::string(kOpenFailed), "fileName=" + fileName_);
    // The size comes from seeking to the end; tellg gives -1 when the stream cannot report a
    // position.
    file_->seekg(0, std::ios::end);
    const std::streamoff size = file_->tellg();
    if (size < 0)
        throw Error(std::string(kReadFailed), "fileName=" + fileName_);
    // A trailing partial page is not counted, so reads never reach it.
    pageCount_ = static_cast<std::uint64_t>(size) / kPageSize;
    // The buffer is sized once for a full window and is reused by every load.
    raw_.resize(kWindowPages * kPageSize);
}

void PageReader::load(std::uint64_t page) {
    // Needs page < pageCount_, which read checks first. The window starts at the requested page
    // and is cut short at the end of the file, so a window loaded for the last page holds just
    // that page.
    const std::uint64_t count = std::min(kWindowPages, pageCount_ - page);
    file_->clear();
    file_->seekg(static_cast<std::streamoff>(page * kPageSize));
    file_->read(reinterpret_cast<char*>(raw_.data()), static_cast<std::streamsize>(count * kPageSize));
    if (!*file_)
        throw Error(std::string(kReadFailed), "fileName=" + fileName_ + " page=" + std::to_string(page));
    windowFirst_ = page;
    windowPages_ = count;
    // The buffer now holds new bytes, so no slot counts as verified.
    verified_ = 0;
}

void PageReader::read(std::uint64_t logical, std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = logical + done;
        // Each pass copies from one page, up to the end of its data or of out.
        const std::uint64_t page = at / kPageData;
        if (page >= pageCount_)
            throw Error(std::string(kReadFailed), "fileName=" + fileName_ + " page=" + std::to_string(page) +
                                                      " is beyond the end of the file");
        // A page outside the window moves the window so that it starts at that page.
        if (page < windowFirst_ || page >= windowFirst_ + windowPages_)
            load(page);
        // A page is verified when it is first read, so a bad page fails only the reads that need it.
        const std::uint64_t slot = page - windowFirst_;
        const std::byte* raw = raw_.data() + slot * kPageSize;
        // A set bit in verified_ records a passed check, so later reads of the same page skip the
        // checksum.
        if (!(verified_ >> slot & 1)) {
            if (crc32c({raw, kPageData}) != storedChecksum(raw))
                throw Error(std::string(kBadChecksum), "fileName=" + fileName_ + " page=" + std::to_string(page));
            verified_ |= std::uint64_t{1} << slot;
        }
        const std::size_t from = static_cast<std::size_t>(at % kPageData);
        const std::size_t n = std::min<std::size_t>(out.size() - done, kPageData - from);
        std::memcpy(out.data() + done, raw + from, n);
        done += n;
    }
}

} // namespace detail
} // namespace e57
