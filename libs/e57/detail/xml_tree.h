// The XML section as an element tree.
#pragma once

#include "e57.h"

#include <memory>
#include <string>
#include <string_view>

namespace e57::detail {

// Parses the XML section; fails with kBadXml or kBadElement, naming the element.
std::unique_ptr<Node> parseXmlTree(std::string_view xml, const std::string& fileName);

// The tree as the XML section of a file this library writes.
std::string formatXmlTree(const Node& root);

} // namespace e57::detail
