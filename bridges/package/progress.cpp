/*
 * Writes and reads the progress document: progressDocument turns a report into one compact JSON
 * line, writeProgressFile replaces the file through a partial file and a rename, and the readers
 * turn text or a file back into a report. Both readers return nothing instead of throwing on any
 * failure. Writer and reader share one set of member names.
 */
#include "package/package.h"

#include "input_limits/input_limits.h"
#include "platform/files.h"

#include <fstream>

namespace quelmar {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The names of the members, each said once for the writer and the reader.
constexpr const char* kLayer = "layer";
constexpr const char* kLayers = "layers";
constexpr const char* kLayerDone = "layer_done";
constexpr const char* kLayerTotal = "layer_total";
constexpr const char* kDone = "done";
constexpr const char* kTotal = "total";
constexpr const char* kPass = "pass";

// A missing member throws, which parseProgressDocument turns into no report; a negative or too
// large count reads as 0.
std::uint64_t countOf(const json& document, const char* name) {
    return readCount(document.at(name)).value_or(0);
}

// Only absence yields 0 without reading; a member that is no number still throws and gives no
// report.
std::uint64_t countOrZero(const json& document, const char* name) {
    const auto member = document.find(name);
    return member == document.end() ? 0 : readCount(*member).value_or(0);
}

} // namespace

std::string progressDocument(const ProgressReport& report) {
    // An object keeps its members sorted by name, so the text does not depend on this order.
    const json document = {{kLayer, report.layer}, {kLayers, report.layers},
                           {kLayerDone, report.layerDone}, {kLayerTotal, report.layerTotal},
                           {kDone, report.done}, {kTotal, report.total}, {kPass, report.pass}};
    // dump() without an indent writes the whole object on one line.
    return document.dump();
}

bool writeProgressFile(const fs::path& directory, const ProgressReport& report) {
    const std::string text = progressDocument(report);
    const fs::path partial = directory / kPartialProgressName;
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        // A failed write leaves no new report and may leave the partial file, which
        // removeProgressFiles also deletes.
        if (!out)
            return false;
    }
    std::error_code code;
    fs::rename(partial, directory / kProgressFileName, code);
    return !code;
}

void removeProgressFiles(const fs::path& directory) noexcept {
    std::error_code ignored;
    fs::remove(directory / kProgressFileName, ignored);
    fs::remove(directory / kPartialProgressName, ignored);
}

std::optional<ProgressReport> parseProgressDocument(std::string_view text) {
    // Refused before parsing, so large text never reaches the parser.
    if (text.size() > kMaxProgressBytes)
        return std::nullopt;
    try {
        const json document = parseUntrustedJson(text);
        // The values are given in the order of ProgressReport's members.
        return ProgressReport{countOf(document, kLayer),        countOf(document, kLayers),
                              countOrZero(document, kLayerDone), countOrZero(document, kLayerTotal),
                              countOf(document, kDone),         countOf(document, kTotal),
                              countOf(document, kPass)};
    } catch (const std::exception&) {
        // The library's parse, type and out_of_range errors all derive from std::exception; an
        // array instead of an object fails at its first at() this way.
        return std::nullopt;
    }
}

std::optional<ProgressReport> readProgressFile(const fs::path& file) {
    try {
        platform::InputFile in = platform::openRegularFile(file);
        if (!in)
            return std::nullopt;
        // One byte more than a document may hold tells a larger file from one at the limit.
        std::string text(kMaxProgressBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // gcount gives the bytes actually read: a 5000-byte file yields 4097, which
        // parseProgressDocument refuses as too large.
        text.resize(static_cast<std::size_t>(in.gcount()));
        return parseProgressDocument(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace quelmar
