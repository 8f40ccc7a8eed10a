// The XML section as an element tree.
#pragma once

#include "e57/e57.h"

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace e57::detail {

// Parses the XML section; fails with kBadXml or kBadElement, naming the element.
std::unique_ptr<Node> parseXmlTree(std::string_view xml, const std::string& fileName);

// The tree as the XML section of a file this library writes.
std::string formatXmlTree(const Node& root);

// The bits each value of an Integer or ScaledInteger element takes in its bytestream: just enough
// for the span of its declared range, none for a constant.
inline unsigned bitsForRange(const Node& node) noexcept {
    const std::uint64_t range = static_cast<std::uint64_t>(node.maximum) - static_cast<std::uint64_t>(node.minimum);
    return static_cast<unsigned>(std::bit_width(range));
}

} // namespace e57::detail
