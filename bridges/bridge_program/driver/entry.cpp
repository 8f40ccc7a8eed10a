#include "driver/detail/driver.h"

#include "applink/applink.h"
#include "input_limits/input_limits.h"
#include "platform/system.h"
#include "platform/text.h"
#include "e57out/e57out.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace quelmar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "Selvox Archicad Bridge\n"
    "--output NEW_DIRECTORY [--scope selected|visible] [--pid PID] [--previous FILE.svxbridge] "
    "[--session-dir DIRECTORY] [--format auto|gspc|e57] [--max-points N]\n"
    "--import-files --output NEW_DIRECTORY [--unit-scale METRES_PER_UNIT] [--max-points N | --spacing METRES] "
    "[--max-memory-mb MIB] [--] FILE...\n";

// The transfer format the environment asks for: "e57" only for exactly that text.
bool environmentAsksForE57() {
    return platform::environmentVariable("SELVOX_BRIDGE_TRANSFER") == "e57";
}

// Decimal process id, read as the C library reads an unsigned long: leading white space skipped,
// trailing characters ignored, a minus sign negating modulo 2^32; it must fit 32 bits.
std::uint32_t parsePid(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str())
        throw std::invalid_argument("invalid stoul argument");
    const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
    const bool negative = first != std::string::npos && text[first] == '-';
    const unsigned long long magnitude = negative ? 0 - value : value;
    if (errno == ERANGE || magnitude > std::numeric_limits<std::uint32_t>::max())
        throw std::out_of_range("stoul argument out of range");
    return static_cast<std::uint32_t>(negative ? 0 - magnitude : magnitude);
}

double parseScale(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const double scale = std::strtod(text.c_str(), &end);
    if (end == text.c_str())
        throw std::invalid_argument("invalid stod argument");
    if (errno == ERANGE)
        throw std::out_of_range("stod argument out of range");
    if (end != text.c_str() + text.size())
        throw std::invalid_argument("Invalid normalization scale");
    return scale;
}

// A whole positive number of points, in decimal digits only.
std::uint64_t parseMaxPoints(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0)
        throw std::runtime_error("Invalid --max-points; use a whole number of points greater than 0");
    return value;
}

// A whole positive number of mebibytes, in decimal digits only, at most a pebibyte.
std::uint64_t parseMaxMemory(std::string_view text) {
    constexpr std::uint64_t kMostMiB = std::uint64_t{1} << 30;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > kMostMiB)
        throw std::runtime_error("Invalid --max-memory-mb; use a whole number of mebibytes greater than 0");
    return value;
}

// A finite length greater than zero and at most the limit, in the whole text.
double parseLength(std::string_view text, double limit, const char* message) {
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value) || !(value > 0) || value > limit)
        throw std::runtime_error(message);
    return value;
}

bool isAbsoluteDirectory(const fs::path& path) { return !path.empty() && path.is_absolute(); }

// The directory a path names, without the separators that may follow it: "/x/rev-1/" is the
// directory rev-1, which must be new, not an empty name inside it.
fs::path withoutTrailingSeparators(fs::path path) {
    while (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    return path;
}

// Returns true when the options are complete, false when the usage was printed instead.
bool readOptions(std::span<const std::string_view> arguments, BridgeOptions& options) {
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string_view name = arguments[i];
        if (name == "--help") {
            std::cout << kUsage << std::flush;
            return false;
        }
        if (i + 1 >= arguments.size())
            throw std::runtime_error("Missing option value");
        const std::string value(arguments[i + 1]);
        if (name == "--output")
            options.outputDirectory = withoutTrailingSeparators(platform::pathFromUtf8(value));
        else if (name == "--previous")
            options.previousManifest = platform::pathFromUtf8(value);
        else if (name == "--session-dir")
            options.sessionDirectory = platform::pathFromUtf8(value);
        else if (name == "--format")
            options.transferFormat = value;
        else if (name == "--scope")
            options.scope = value;
        else if (name == "--pid")
            options.pid = parsePid(value);
        else if (name == "--max-points")
            options.maxPoints = parseMaxPoints(value);
        else
            throw std::runtime_error("Unknown bridge option");
    }
    return true;
}

void checkOptions(BridgeOptions& options) {
    const std::string& format = options.transferFormat;
    if (format != "auto" && format != "gspc" && format != "e57")
        throw std::runtime_error("Invalid transfer format");
    if (format == "auto" && environmentAsksForE57())
        options.transferFormat = "e57";
    if (options.maxPoints && options.transferFormat == "e57")
        throw std::runtime_error(std::string(kMaxPointsNeedNative));
    if (!isAbsoluteDirectory(options.outputDirectory) ||
        (options.scope != "selected" && options.scope != "visible"))
        throw std::runtime_error("Use --output with an absolute NEW directory and --scope selected|visible");
}

void createOutputDirectory(const fs::path& output) {
    std::error_code code;
    fs::create_directories(output.parent_path(), code);
    if (code)
        throw fs::filesystem_error("create_directories", output.parent_path(), code);
    if (!fs::create_directory(output, code)) {
        if (code && code != std::errc::file_exists)
            throw fs::filesystem_error("create_directory", output, code);
        throw std::runtime_error("Output directory already exists; choose a new revision directory");
    }
}

// The one visible report of a failure: standard error always, "error.txt" where given.
void reportFailure(const char* message, const std::optional<fs::path>& errorFile) {
    // Messages may carry text from files and from Selvox; a terminal must not take it as commands.
    const std::string shown = printableText(message);
    std::cerr << shown << '\n' << std::flush;
    if (errorFile) {
        std::ofstream out(*errorFile, std::ios::binary | std::ios::trunc);
        out << shown;
    }
}

// The file mode's arguments: name and value pairs among the files; after "--" only files.
// Returns nothing when the usage was printed instead ("--help" where an option name may stand).
std::optional<FileImportOptions> readFileImportOptions(std::span<const std::string_view> arguments) {
    FileImportOptions options;
    bool filesOnly = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (filesOnly || !argument.starts_with("--")) {
            options.files.push_back(fs::absolute(platform::pathFromUtf8(std::string(argument))));
            continue;
        }
        if (argument == "--") {
            filesOnly = true;
            continue;
        }
        if (argument == "--help") {
            std::cout << kUsage << std::flush;
            return std::nullopt;
        }
        if (i + 1 >= arguments.size())
            throw std::runtime_error("Missing option value");
        const std::string_view value = arguments[++i];
        if (argument == "--output")
            options.outputDirectory = withoutTrailingSeparators(platform::pathFromUtf8(std::string(value)));
        else if (argument == "--unit-scale")
            options.unitScale = parseLength(
                value, 1000, "Invalid --unit-scale; use the metres of one coordinate unit, more than 0 and at most 1000");
        else if (argument == "--spacing")
            options.spacingMetres = parseLength(value, std::numeric_limits<double>::max(),
                                                "Invalid --spacing; use a length in metres greater than 0");
        else if (argument == "--max-memory-mb")
            options.maxMemoryMiB = parseMaxMemory(value);
        else if (argument == "--max-points")
            options.maxPoints = parseMaxPoints(value);
        else
            throw std::runtime_error("Unknown bridge option");
    }
    if (!isAbsoluteDirectory(options.outputDirectory))
        throw std::runtime_error("Use --output with an absolute NEW directory");
    if (options.files.empty())
        throw std::runtime_error("Name at least one point file to import");
    if (options.maxPoints && options.spacingMetres)
        throw std::runtime_error("Use --max-points or --spacing, not both");
    return options;
}

// Runs a mode that fills a new output directory and returns the exit code. prepare reads the
// options and returns the directory, or nothing when there is nothing more to do (--help); fill
// does the work once the directory exists. A failure goes to standard error, and once the
// directory exists also to its "error.txt".
int runIntoNewDirectory(const std::function<std::optional<fs::path>()>& prepare, const std::function<void()>& fill) {
    std::optional<fs::path> errorFile;
    try {
        const std::optional<fs::path> output = prepare();
        if (!output)
            return 0;
        createOutputDirectory(*output);
        errorFile = *output / "error.txt";
        fill();
        pruneTransferCache(*output);
        return 0;
    } catch (const std::exception& failure) {
        reportFailure(failure.what(), errorFile);
        return 1;
    }
}

int runFileImportMode(std::span<const std::string_view> arguments) {
    FileImportOptions options;
    return runIntoNewDirectory(
        [&]() -> std::optional<fs::path> {
            std::optional<FileImportOptions> read = readFileImportOptions(arguments);
            if (!read)
                return std::nullopt;
            options = std::move(*read);
            return options.outputDirectory;
        },
        [&] { runFileImport(options); });
}

int runNormalization(std::span<const std::string_view> arguments) {
    const fs::path target = platform::pathFromUtf8(arguments[3]);
    try {
        const double scale = parseScale(std::string(arguments[2]));
        normalizeE57(platform::pathFromUtf8(arguments[1]), scale, target);
        return 0;
    } catch (const std::exception& failure) {
        reportFailure(failure.what(), target.parent_path() / "error.txt");
        return 1;
    }
}

int runTransferMode(std::span<const std::string_view> arguments) {
    BridgeOptions options;
    return runIntoNewDirectory(
        [&]() -> std::optional<fs::path> {
            options.sessionDirectory = mcp::defaultSessionDirectory();
            if (!readOptions(arguments, options))
                return std::nullopt;
            checkOptions(options);
            return options.outputDirectory;
        },
        [&] { runTransfer(options); });
}

} // namespace

int runBridge(std::span<const std::string_view> arguments) {
    if (arguments.size() == 4 && arguments[0] == "--normalize-e57")
        return runNormalization(arguments);
    if (!arguments.empty() && arguments[0] == "--import-files")
        return runFileImportMode(arguments.subspan(1));
    return runTransferMode(arguments);
}

} // namespace quelmar
