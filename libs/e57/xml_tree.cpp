// Parsing with expat: it is a streaming parser, so a hostile XML section costs no more memory
// than the tree it describes, and it guards against entity expansion itself.
#include "e57/detail/xml_tree.h"

#if SELVOX_E57_XML_PARSER
#include <expat.h>
#endif

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace e57 {

const Node* Node::child(std::string_view childName) const noexcept {
    for (const auto& c : children)
        if (c->name == childName)
            return c.get();
    return nullptr;
}

const Node* Node::find(std::string_view path) const noexcept {
    const Node* node = this;
    while (node && !path.empty()) {
        const std::size_t slash = path.find('/');
        node = node->child(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return node;
}

double Node::number() const noexcept {
    switch (type) {
    case NodeType::Integer:
        return static_cast<double>(integer);
    case NodeType::ScaledInteger:
        return static_cast<double>(integer) * scale + offset;
    case NodeType::Float:
        return real;
    default:
        return 0;
    }
}

Node& Node::add(std::unique_ptr<Node> node) {
    children.push_back(std::move(node));
    return *children.back();
}

namespace detail {

namespace {

// Deeper trees than any E57 file has; the limit keeps recursion over the tree bounded.
constexpr int kMaxDepth = 64;

std::string_view trimmed(std::string_view text) {
    const char* blank = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blank);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

struct Builder {
    std::string fileName;
    std::unique_ptr<Node> root;
    std::vector<Node*> open;
    std::string text;
    std::string failure; // the context of the first fault
    std::string failureCode;
    int skipDepth = 0;

    [[noreturn]] void badElement(const Node& node, const std::string& what) const {
        throw Error(std::string(kBadElement), "fileName=" + fileName + " element=" + node.name + " " + what);
    }

    template <typename T>
    T parseNumber(const Node& node, std::string_view number, const char* what) const {
        std::string_view digits = trimmed(number);
        if (!digits.empty() && digits.front() == '+')
            digits.remove_prefix(1);
        T value{};
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
            badElement(node, std::string(what) + "=\"" + std::string(digits) + "\" is not a number");
        return value;
    }

    void start(const char* elementName, const char** attributes) {
        if (static_cast<int>(open.size()) >= kMaxDepth)
            throw Error(std::string(kBadXml), "fileName=" + fileName + " elements nested too deeply");
        auto node = std::make_unique<Node>();
        node->name = elementName;
        const char* type = nullptr;
        for (const char** a = attributes; a[0]; a += 2)
            if (std::strcmp(a[0], "type") == 0)
                type = a[1];
        if (!type)
            badElement(*node, "has no type");
        const std::string_view t(type);
        if (t == "Structure")
            node->type = NodeType::Structure;
        else if (t == "Vector")
            node->type = NodeType::Vector;
        else if (t == "CompressedVector")
            node->type = NodeType::CompressedVector;
        else if (t == "Integer")
            node->type = NodeType::Integer;
        else if (t == "ScaledInteger")
            node->type = NodeType::ScaledInteger;
        else if (t == "Float")
            node->type = NodeType::Float;
        else if (t == "String")
            node->type = NodeType::String;
        else if (t == "Blob")
            node->type = NodeType::Blob;
        else
            badElement(*node, "has the unknown type " + std::string(t));
        bool hasMinimum = false;
        bool hasMaximum = false;
        for (const char** a = attributes; a[0]; a += 2) {
            const std::string_view key(a[0]);
            const std::string_view value(a[1]);
            switch (node->type) {
            case NodeType::Integer:
            case NodeType::ScaledInteger:
                if (key == "minimum")
                    node->minimum = parseNumber<std::int64_t>(*node, value, a[0]);
                else if (key == "maximum")
                    node->maximum = parseNumber<std::int64_t>(*node, value, a[0]);
                else if (key == "scale" && node->type == NodeType::ScaledInteger)
                    node->scale = parseNumber<double>(*node, value, a[0]);
                else if (key == "offset" && node->type == NodeType::ScaledInteger)
                    node->offset = parseNumber<double>(*node, value, a[0]);
                break;
            case NodeType::Float:
                if (key == "precision") {
                    if (value != "single" && value != "double")
                        badElement(*node, "has the unknown precision " + std::string(value));
                    node->singlePrecision = value == "single";
                } else if (key == "minimum") {
                    node->realMinimum = parseNumber<double>(*node, value, a[0]);
                    hasMinimum = true;
                } else if (key == "maximum") {
                    node->realMaximum = parseNumber<double>(*node, value, a[0]);
                    hasMaximum = true;
                }
                break;
            case NodeType::CompressedVector:
                if (key == "fileOffset")
                    node->fileOffset = parseNumber<std::uint64_t>(*node, value, a[0]);
                else if (key == "recordCount")
                    node->recordCount = parseNumber<std::uint64_t>(*node, value, a[0]);
                break;
            case NodeType::Blob:
                if (key == "fileOffset")
                    node->fileOffset = parseNumber<std::uint64_t>(*node, value, a[0]);
                else if (key == "length")
                    node->blobLength = parseNumber<std::uint64_t>(*node, value, a[0]);
                break;
            case NodeType::Vector:
                if (key == "allowHeterogeneousChildren")
                    node->heterogeneous = parseNumber<int>(*node, value, a[0]) != 0;
                break;
            default:
                break;
            }
        }
        if (node->type == NodeType::Float && node->singlePrecision) {
            if (!hasMinimum)
                node->realMinimum = std::numeric_limits<float>::lowest();
            if (!hasMaximum)
                node->realMaximum = std::numeric_limits<float>::max();
        }
        if ((node->type == NodeType::Integer || node->type == NodeType::ScaledInteger) && node->minimum > node->maximum)
            badElement(*node, "has a minimum above its maximum");
        if (node->type == NodeType::ScaledInteger && !(node->scale != 0))
            badElement(*node, "has a scale of 0");
        Node* raw = node.get();
        if (open.empty()) {
            if (root)
                throw Error(std::string(kBadXml), "fileName=" + fileName + " more than one root element");
            root = std::move(node);
        } else {
            Node& parent = *open.back();
            if (parent.type != NodeType::Structure && parent.type != NodeType::Vector &&
                parent.type != NodeType::CompressedVector)
                badElement(parent, "cannot have child elements");
            parent.add(std::move(node));
        }
        open.push_back(raw);
        text.clear();
    }

    void end() {
        Node& node = *open.back();
        switch (node.type) {
        case NodeType::Integer:
        case NodeType::ScaledInteger:
            if (!trimmed(text).empty())
                node.integer = parseNumber<std::int64_t>(node, text, "value");
            break;
        case NodeType::Float:
            if (!trimmed(text).empty())
                node.real = parseNumber<double>(node, text, "value");
            break;
        case NodeType::String:
            node.text = text;
            break;
        default:
            break;
        }
        open.pop_back();
        text.clear();
    }
};

#if SELVOX_E57_XML_PARSER
void XMLCALL onStart(void* data, const char* name, const char** attributes) {
    auto* builder = static_cast<Builder*>(data);
    if (!builder->failureCode.empty())
        return;
    try {
        builder->start(name, attributes);
    } catch (const Error& e) {
        builder->failureCode = e.code();
        builder->failure = e.context();
    }
}

void XMLCALL onEnd(void* data, const char*) {
    auto* builder = static_cast<Builder*>(data);
    if (!builder->failureCode.empty())
        return;
    try {
        builder->end();
    } catch (const Error& e) {
        builder->failureCode = e.code();
        builder->failure = e.context();
    }
}

void XMLCALL onText(void* data, const char* text, int length) {
    auto* builder = static_cast<Builder*>(data);
    if (builder->failureCode.empty())
        builder->text.append(text, static_cast<std::size_t>(length));
}

struct ParserFree {
    void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

} // namespace

std::unique_ptr<Node> parseXmlTree(std::string_view xml, const std::string& fileName) {
    const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser)
        throw Error(std::string(kBadXml), "fileName=" + fileName + " cannot create the XML parser");
    Builder builder;
    builder.fileName = fileName;
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    // Parsed in pieces so that no length has to fit expat's int.
    constexpr std::size_t kPiece = 1 << 20;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kPiece, xml.size() - at);
        const bool last = at + n == xml.size();
        if (XML_Parse(parser.get(), xml.data() + at, static_cast<int>(n), last) != XML_STATUS_OK &&
            builder.failureCode.empty())
            throw Error(std::string(kBadXml), "fileName=" + fileName + " line=" +
                                                  std::to_string(XML_GetCurrentLineNumber(parser.get())) + " " +
                                                  XML_ErrorString(XML_GetErrorCode(parser.get())));
        if (!builder.failureCode.empty())
            throw Error(builder.failureCode, builder.failure);
        at += n;
    } while (at < xml.size());
    if (!builder.root || builder.root->type != NodeType::Structure)
        throw Error(std::string(kBadXml), "fileName=" + fileName + " the root is not a structure");
    return std::move(builder.root);
}
#else
} // namespace

// A Windows build made without a Windows expat reads no E57 XML section; writing needs none.
std::unique_ptr<Node> parseXmlTree(std::string_view, const std::string& fileName) {
    throw Error(std::string(kBadXml), "fileName=" + fileName + " this build has no XML parser");
}
#endif

namespace {

void appendEscaped(std::string& out, std::string_view text) {
    // CDATA cannot hold "]]>", so such text is split into two sections there.
    out += "<![CDATA[";
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find("]]>", at);
        if (end == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, end + 2 - at));
        out += "]]><![CDATA[";
        at = end + 2;
    }
    out += "]]>";
}

// The shortest text that reads back as the same double; a single-precision value is a double
// that a float holds, so it reads back exactly too.
std::string formatDouble(double value) {
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The declared range, left out where it is the default full 64-bit range.
std::string integerRange(const Node& node) {
    std::string range;
    if (node.minimum != std::numeric_limits<std::int64_t>::min())
        range += " minimum=\"" + std::to_string(node.minimum) + '"';
    if (node.maximum != std::numeric_limits<std::int64_t>::max())
        range += " maximum=\"" + std::to_string(node.maximum) + '"';
    return range;
}

void formatNode(std::string& out, const Node& node, int depth) {
    out.append(static_cast<std::size_t>(2 * depth), ' ');
    out += '<';
    out += node.name;
    out += " type=\"";
    switch (node.type) {
    case NodeType::Structure:
        out += "Structure\"";
        break;
    case NodeType::Vector:
        out += "Vector\" allowHeterogeneousChildren=\"";
        out += node.heterogeneous ? "1\"" : "0\"";
        break;
    case NodeType::CompressedVector:
        out += "CompressedVector\" fileOffset=\"" + std::to_string(node.fileOffset) + "\" recordCount=\"" +
               std::to_string(node.recordCount) + '"';
        break;
    case NodeType::Integer:
        out += "Integer\"" + integerRange(node) + ">" + std::to_string(node.integer) + "</" + node.name + ">\n";
        return;
    case NodeType::ScaledInteger:
        out += "ScaledInteger\"" + integerRange(node) + " scale=\"" + formatDouble(node.scale) + "\" offset=\"" +
               formatDouble(node.offset) + "\">" + std::to_string(node.integer) + "</" + node.name + ">\n";
        return;
    case NodeType::Float:
        out += std::string("Float\" precision=\"") + (node.singlePrecision ? "single" : "double") + "\" minimum=\"" +
               formatDouble(node.realMinimum) + "\" maximum=\"" +
               formatDouble(node.realMaximum) + "\">" +
               formatDouble(node.real) + "</" + node.name + ">\n";
        return;
    case NodeType::String:
        out += "String\">";
        appendEscaped(out, node.text);
        out += "</" + node.name + ">\n";
        return;
    case NodeType::Blob:
        out += "Blob\" fileOffset=\"" + std::to_string(node.fileOffset) + "\" length=\"" +
               std::to_string(node.blobLength) + "\"/>\n";
        return;
    }
    out += ">\n";
    for (const auto& child : node.children)
        formatNode(out, *child, depth + 1);
    out.append(static_cast<std::size_t>(2 * depth), ' ');
    out += "</" + node.name + ">\n";
}

} // namespace

std::string formatXmlTree(const Node& root) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // The root carries the namespace of the standard.
    std::string body;
    formatNode(body, root, 0);
    const std::size_t type = body.find(" type=\"Structure\"");
    body.insert(type + 17, " xmlns=\"http://www.astm.org/COMMIT/E57/2010-e57-v1.0\"");
    return out + body;
}

} // namespace detail
} // namespace e57
