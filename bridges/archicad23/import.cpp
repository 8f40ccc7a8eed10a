// Turns every layer of a bridge package into native clouds in a fresh asset revision folder:
// native layers are linked or copied, E57 layers go through the host's Point Cloud Importer.
#include "archicad23/detail/commands.h"

#include "input_limits/input_limits.h"
#include "package/package.h"
#include "platform/files.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace ac23 {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A native cloud is a 32-byte header followed by 15-byte records, so a valid file is exactly 32 +
// 15 × count bytes; for 1000 points that is 15032 bytes.
constexpr std::size_t kHeaderSize = 32;
constexpr std::uint64_t kRecordSize = 15;
// The largest 32-bit unsigned value. Capping the count here also keeps 15 × count far below the
// 64-bit limit, so the size product in checkNativeCloud cannot wrap.
constexpr std::uint64_t kMaxCount = 4294967295u;
// The importer module and its command are named the same way in the availability check and in the
// call itself.
constexpr SvxModuleId kPointCloudImporter = {1198731108u, 797613762u};
constexpr uint32_t kImportCommand = SVX_FOURCC('P', 'C', 'I', 'N');

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Produces names like "selvox-<revision folder name>-<position>.gspc", so "selvox-r7-3.gspc" for
// the third asset in a folder named r7. Callers pass assets.size() + 1, so positions start at 1
// and follow asset order.
std::string assetFileName(const fs::path& assetFolder, std::size_t position) {
    return "selvox-" + platform::utf8FromPath(assetFolder.filename()) + "-" + std::to_string(position) + ".gspc";
}

// What is read of a native cloud before it is accepted: its size and its header.
struct NativeCloudHead {
    std::uintmax_t size = 0;
    std::array<char, kHeaderSize> header{};
    // The number of header bytes actually read. A file shorter than 32 bytes leaves this below
    // kHeaderSize, and checkNativeCloud then refuses it.
    std::size_t headerRead = 0;
};

// A failed open and an unreadable size raise the same error. A short header is not an error here;
// it is only recorded.
NativeCloudHead readNativeCloudHead(const fs::path& source) {
    platform::InputFile in = platform::openRegularFile(source);
    NativeCloudHead head;
    std::error_code code;
    head.size = fs::file_size(source, code);
    if (!in || code)
        throw std::runtime_error("Cannot read native cloud");
    in.read(head.header.data(), head.header.size());
    head.headerRead = static_cast<std::size_t>(in.gcount());
    return head;
}

// Only the header and the size are checked: the bridge wrote the file, and reading billions of
// points to validate them would make every import as slow as the transfer.
void checkNativeCloud(const NativeCloudHead& head, std::uint64_t count) {
    std::uint32_t version = 0;
    // The format version sits in bytes 4 to 7, right after the four-byte tag.
    std::memcpy(&version, head.header.data() + 4, sizeof version); // little-endian hosts only
    // For example, a layer with count 2 passes only if the tag and version match and the file is
    // exactly 32 + 30 = 62 bytes. A count of 0 is refused before the size is compared.
    const bool valid = head.headerRead == kHeaderSize && std::memcmp(head.header.data(), "GSPC", 4) == 0 &&
                       version == 2 && count >= 1 && count <= kMaxCount &&
                       head.size == kHeaderSize + kRecordSize * count;
    if (!valid)
        throw std::runtime_error("Invalid GSPC v2 cloud; use the E57 transfer fallback");
}

// A count that is no count (negative, beyond 64 bits) reads as 0, which the size check refuses.
std::uint64_t layerCount(const json& layer) { return quelmar::readCount(layer.at("count")).value_or(0); }

// "anchor_m" must be an array of at least three numbers: at() raises on a shorter array and get()
// raises on a non-number. NaN or infinite coordinates are then refused.
Anchor layerAnchor(const json& layer) {
    const json& anchor = layer.at("anchor_m");
    if (!anchor.is_array())
        anchor.get<std::vector<double>>(); // raises the JSON library's type error
    const Anchor result{anchor.at(0).get<double>(), anchor.at(1).get<double>(), anchor.at(2).get<double>()};
    if (!std::isfinite(result.x) || !std::isfinite(result.y) || !std::isfinite(result.z))
        throw std::runtime_error("Invalid native cloud anchor");
    return result;
}

// Size, header and anchor are all checked before anything is linked, so a refused layer leaves
// nothing in the asset folder. Every link or copy failure is reported under one message.
void linkNativeLayer(const json& layer, const std::string& fileName, const fs::path& packageFolder,
                     const fs::path& assetFolder, std::vector<NativeAsset>& assets) {
    const fs::path source = packageFolder / platform::pathFromUtf8(fileName);
    const NativeCloudHead head = readNativeCloudHead(source);
    checkNativeCloud(head, layerCount(layer));
    const Anchor anchor = layerAnchor(layer);
    const std::string name = assetFileName(assetFolder, assets.size() + 1);
    try {
        platform::linkOrCopy(source, assetFolder / platform::pathFromUtf8(name));
    } catch (const std::exception&) {
        throw std::runtime_error("Cannot link native cloud asset");
    }
    assets.push_back({name, anchor.x, anchor.y, anchor.z});
}

// The parameter list of the importer's command, freed on every path.
class ImporterParameters {
public:
    // If creation fails, the constructor throws and the destructor never runs, so a list that was
    // never made is never freed.
    explicit ImporterParameters(const Host& host) : host_(host) {
        throwOnHostError(host_.call(&SvxHostTable::paramListCreate, &list_), "Initialize converter");
    }
    // Copying is disabled so that each list is freed exactly once.
    ImporterParameters(const ImporterParameters&) = delete;
    ImporterParameters& operator=(const ImporterParameters&) = delete;
    ~ImporterParameters() { host_.call(&SvxHostTable::paramListFree, list_); }

    SvxParamList* get() const noexcept { return list_; }

private:
    const Host& host_;
    SvxParamList* list_ = nullptr;
};

// First checks that the importer is available and makes part-N. A package not in metres is
// rewritten by the bridge into metres-N.e57 first. The importer then writes native clouds into
// part-N, and each one is moved up into the asset folder under the next asset name.
void convertE57Layer(const Host& host, const json& manifest, const std::string& fileName, std::size_t& layerCounter,
                     const fs::path& packageFolder, const fs::path& assetFolder, std::vector<NativeAsset>& assets) {
    throwOnHostError(host.call(&SvxHostTable::addOnCommandAvailable, &kPointCloudImporter, kImportCommand, 1),
                     "Point Cloud Importer is unavailable");
    // The counter is shared with native layers, so part folders follow layer position. For layers
    // [a.gspc, b.e57], b converts into part-2.
    const std::string n = std::to_string(++layerCounter);
    const fs::path partFolder = assetFolder / platform::pathFromUtf8("part-" + n);
    std::error_code ignored;
    // The error is ignored, and an existing folder is reused as it is.
    fs::create_directory(partFolder, ignored);
    fs::path source = packageFolder / platform::pathFromUtf8(fileName);
    const double scale = manifest.at("metres_per_unit").get<double>();
    // The comparison is exact, so only a package already in metres imports its E57 directly. Any
    // other scale sends the normalised copy to the importer in place of the original.
    if (scale != 1.0) {
        const fs::path target = assetFolder / platform::pathFromUtf8("metres-" + n + ".e57");
        runBridge(host,
                  {"--normalize-e57", platform::utf8FromPath(source), gdlNumber(scale), platform::utf8FromPath(target)},
                  assetFolder / quelmar::kErrorFileName, kTransferJob);
        source = target;
    }
    const HostLocation sourceLocation(host, platform::utf8FromPath(source), "Convert E57 to native point cloud");
    const HostLocation targetLocation(host, platform::utf8FromPath(partFolder), "Convert E57 to native point cloud");
    // The importer's answer starts with the anchor's three coordinates. Nothing says how much more
    // it may write, so it gets room to spare rather than the stack behind three doubles.
    std::array<double, 64> result{};
    {
        // The block frees the parameter list as soon as the importer returns, before any files are
        // moved.
        const ImporterParameters parameters(host);
        SvxError code = host.call(&SvxHostTable::paramListAddPointer, parameters.get(), "PCToImportLoc",
                                  SVX_PARAM_POINTER, static_cast<void*>(sourceLocation.get()));
        // Each step runs only if the previous one returned 0. The first non-zero code is what
        // throwOnHostError reports.
        if (code == 0)
            code = host.call(&SvxHostTable::paramListAddPointer, parameters.get(), "PCTargetLoc", SVX_PARAM_POINTER,
                             static_cast<void*>(targetLocation.get()));
        if (code == 0)
            code = host.call(&SvxHostTable::addOnCommandCall, &kPointCloudImporter, kImportCommand, 1,
                             parameters.get(), static_cast<void*>(result.data()), 1);
        throwOnHostError(code, "Convert E57 to native point cloud");
    }
    // The clouds come back sorted, so asset numbering does not depend on directory order. Every
    // cloud from one E57 gets the same anchor: the first three values of the importer's answer.
    for (const fs::path& cloud : findNativeClouds(partFolder)) {
        const std::string name = assetFileName(assetFolder, assets.size() + 1);
        std::error_code code;
        // An asset name already present in the folder is refused rather than overwritten.
        // Otherwise the comma expression runs the rename and then tests its error code, so a
        // failed move throws.
        if (fs::exists(assetFolder / platform::pathFromUtf8(name), code) || (fs::rename(cloud, assetFolder / platform::pathFromUtf8(name), code), code))
            throw std::runtime_error("Cannot prepare native cloud asset");
        assets.push_back({name, result[0], result[1], result[2]});
    }
}

// A name needs more than five characters, so ".gspc" alone is refused. The suffix test ignores
// case: "Cloud.GSPC" is accepted.
bool isNativeCloudName(const std::string& name) {
    if (name.size() <= 5)
        return false;
    std::string tail = name.substr(name.size() - 5);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".gspc";
}

// Subfolders are searched recursively. A folder that cannot be opened is skipped without an error.
void collectNativeClouds(const fs::path& folder, std::vector<fs::path>& found) {
    std::error_code code;
    fs::directory_iterator entries(folder, code);
    if (code)
        return;
    for (const fs::directory_entry& entry : entries) {
        if (entry.is_directory(code))
            collectNativeClouds(entry.path(), found);
        else if (isNativeCloudName(platform::utf8FromPath(entry.path().filename())))
            found.push_back(entry.path());
    }
}

} // namespace

// Paths are sorted by their wide-text form, which gives a fixed order however the filesystem lists
// them.
std::vector<fs::path> findNativeClouds(const fs::path& folder) {
    std::vector<fs::path> found;
    collectNativeClouds(folder, found);
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return utf8ToWideLenient(platform::utf8FromPath(a)) < utf8ToWideLenient(platform::utf8FromPath(b));
    });
    return found;
}

std::vector<NativeAsset> buildNativeAssets(const Host& host, const json& manifest, const fs::path& packageFolder,
                                           const fs::path& assetFolder) {
    std::vector<NativeAsset> assets;
    std::size_t layerCounter = 0;
    for (const json& layer : manifest.at("layers")) {
        const std::string fileName = layer.at("file").get<std::string>();
        if (fileName.find_first_of("/\\:") != std::string::npos || fileName.size() < 5)
            throw std::runtime_error("Invalid cloud filename in manifest");
        if (fileName.size() >= 6 && endsWith(fileName, ".gspc")) {
            linkNativeLayer(layer, fileName, packageFolder, assetFolder, assets);
            // Counting native layers here keeps the part folder numbers of later E57 layers equal
            // to their layer position.
            ++layerCounter;
        } else if (endsWith(fileName, ".e57")) {
            convertE57Layer(host, manifest, fileName, layerCounter, packageFolder, assetFolder, assets);
        } else {
            throw std::runtime_error("Unsupported cloud filename in manifest");
        }
    }
    // An E57 import that yields no native cloud adds no asset, so this can trigger even though
    // every layer succeeded. Callers rely on at least one asset, because they read assets.front().
    if (assets.empty())
        throw std::runtime_error("The Archicad converter produced no GSPC cloud");
    return assets;
}

} // namespace ac23
