// What a Reader and its compressed-vector readers hold.
#pragma once

#include "e57/detail/pages.h"
#include "e57/e57.h"

#include <memory>
#include <vector>

namespace e57 {

class Reader::Impl {
public:
    explicit Impl(detail::PageReader file);
    detail::PageReader pages;
    std::unique_ptr<Node> root;
};

class CompressedVectorReader::Impl {
public:
    Impl(detail::PageReader& pages, const Node& compressedVector, std::vector<Buffer> buffers);
    std::size_t read();

private:
    // One bound field: the bytes of its bytestream not yet decoded, and where decoding stands.
    struct Stream {
        std::size_t index = 0; // the bytestream's place in every data packet
        const Node* node = nullptr;
        unsigned bits = 0;     // Integer and ScaledInteger: bits a value; Float: 32 or 64
        BufferSpan buffer;
        std::vector<std::byte> bytes;
        std::size_t size = 0;
        std::uint64_t bitPosition = 0;
    };

    std::uint64_t available(const Stream& stream) const noexcept;
    void decode(Stream& stream, std::size_t first, std::size_t count);
    bool nextDataPacket();
    [[noreturn]] void fail(std::string_view code, const std::string& what) const;

    detail::PageReader& pages_;
    std::string fieldPath_;
    std::vector<Stream> streams_;
    std::size_t streamCount_ = 0; // bytestreams in a data packet: every field of the prototype
    std::size_t capacity_ = 0;
    std::uint64_t remaining_ = 0;
    std::uint64_t position_ = 0;   // logical offset of the next packet
    std::uint64_t sectionEnd_ = 0; // logical
    std::vector<std::byte> packet_;
    std::vector<std::size_t> starts_; // where each bytestream begins in the current packet
};

} // namespace e57
