#include "driver/detail/driver.h"

#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

#include <fstream>

namespace quelmar {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path cacheFolder(const fs::path& revisionDirectory) {
    return revisionDirectory.parent_path() / ".selvox-bridge-cache";
}

fs::path cacheEntry(const fs::path& revisionDirectory, const std::string& digest) {
    return cacheFolder(revisionDirectory) / platform::pathFromUtf8(digest);
}

// Whether the entry holds a complete cloud for exactly this fingerprint source. Anything that
// cannot be read makes the entry invalid; nothing is reported.
std::optional<json> validRecord(const fs::path& entry, const json& source) {
    try {
        json record = readJsonFile(entry / "complete.json");
        if (record.at("fingerprint") != source)
            return std::nullopt;
        std::error_code code;
        const fs::path cloud = entry / "cloud.gspc";
        if (!fs::is_regular_file(cloud, code))
            return std::nullopt;
        const std::uintmax_t size = fs::file_size(cloud, code);
        const json& bytes = record.at("bytes");
        if (code || !bytes.is_number_unsigned() || bytes.get<std::uint64_t>() != size)
            return std::nullopt;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// How many names the file has; 0 when it cannot be examined.
std::uint64_t linksOf(const fs::path& file) {
    try {
        return platform::fileStamp(file).links;
    } catch (const fs::filesystem_error&) {
        return 0;
    }
}

// Whether the run's own clouds show that this volume links cached clouds and counts the links.
// Where clouds are copied instead, every entry has one name, and an entry that no revision uses
// cannot be told from one that a revision's copy does.
bool linksCounted(const fs::path& revisionDirectory) {
    std::error_code code;
    for (const fs::directory_entry& file : fs::directory_iterator(revisionDirectory, code))
        if (file.path().extension() == ".gspc" && linksOf(file.path()) >= 2)
            return true;
    return false;
}

} // namespace

std::string sha256Hex(std::string_view bytes) {
    const platform::Sha256Digest digest = platform::sha256(std::as_bytes(std::span(bytes.data(), bytes.size())));
    return platform::hexText(std::as_bytes(std::span(digest)));
}

Fingerprint computeFingerprint(const json& project, const json& layer, const json& exportKey,
                               double metresPerUnit, const json& editState,
                               std::optional<std::uint64_t> maxPoints) {
    json source = {{"appearance", exportKey},      {"bounds", layer.at("bounds")},
                   {"count", layer.at("count")},   {"edits", editState},
                   {"layer", layer.at("id")},      {"project", project},
                   {"scale", metresPerUnit},       {"schema", kCloudSchema}};
    if (maxPoints)
        source["max_points"] = *maxPoints;
    return fingerprintOf(std::move(source));
}

Fingerprint fingerprintOf(json source) {
    std::string digest = sha256Hex(source.dump());
    return {std::move(source), std::move(digest)};
}

// An entry can go between its check and its link (another run drops it): the layer is then
// converted as if there had been none.
std::optional<json> lookupCachedCloud(const fs::path& revisionDirectory, const Fingerprint& fingerprint,
                                      const fs::path& outputFile) {
    const fs::path entry = cacheEntry(revisionDirectory, fingerprint.digest);
    std::optional<json> record = validRecord(entry, fingerprint.source);
    if (!record)
        return std::nullopt;
    try {
        platform::linkOrCopy(entry / "cloud.gspc", outputFile);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    return record;
}

void pruneTransferCache(const fs::path& revisionDirectory) noexcept {
    try {
        if (!linksCounted(revisionDirectory))
            return;
        std::error_code code;
        for (const fs::directory_entry& entry : fs::directory_iterator(cacheFolder(revisionDirectory), code)) {
            // An entry still being filled has no record yet; it belongs to the run that claimed it.
            if (!fs::exists(entry.path() / "complete.json", code) || linksOf(entry.path() / "cloud.gspc") != 1)
                continue;
            // Without its record the entry is a miss for every later run, whatever is left of it.
            if (fs::remove(entry.path() / "complete.json", code))
                fs::remove_all(entry.path(), code);
        }
    } catch (...) {
        // An entry that cannot be dropped now is dropped by a later run.
    }
}

void storeCachedCloud(const fs::path& revisionDirectory, const std::string& digest,
                      const fs::path& outputFile, const json& record) noexcept {
    try {
        const fs::path entry = cacheEntry(revisionDirectory, digest);
        std::error_code code;
        fs::create_directories(entry.parent_path(), code);
        // Creating the entry directory is the claim: only the run that creates it fills it.
        if (code || !fs::create_directory(entry, code) || code)
            return;
        platform::linkOrCopy(outputFile, entry / "cloud.gspc");
        const std::string text = record.dump();
        std::ofstream out(entry / "complete.json", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
    } catch (...) {
        // A cache entry that could not be stored stays incomplete and is never used.
    }
}

} // namespace quelmar
