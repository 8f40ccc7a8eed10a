// The pure parts of inserting point files: the dialog's pattern, the origin shift, the bridge's
// options and the report of what was read.
#include "archicad23/archicad23.h"

#include "input_limits/input_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <sstream>

namespace ac23 {

namespace {

using nlohmann::json;

// Origin shifts are rounded to multiples of this many metres, so shifted coordinates keep round
// numbers.
constexpr double kKilometre = 1000;

// Rounds to the nearest multiple of 1000. For example, 523417.8 gives 523000 and 523600 gives
// 524000. Halves round away from zero, so -1500 gives -2000.
double wholeKilometres(double metres) {
    return std::round(metres / kKilometre) * kKilometre;
}

// Gives an empty string when the member is missing or is not a string, so a layer without a name
// still produces a report line.
std::string textOf(const json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Gives nullopt for a missing or non-numeric member. Integer members come back as double.
std::optional<double> numberOf(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number())
        return std::nullopt;
    return found->get<double>();
}

// A point count as text; counts beyond what a double holds exactly do not occur in a package.
std::string countText(const json& object, const char* name) {
    // The cast truncates any fraction. A missing count shows as "?" instead of stopping the
    // report.
    const std::optional<double> count = numberOf(object, name);
    return count ? std::to_string(static_cast<std::uint64_t>(*count)) : std::string("?");
}

// Three known values get their own wording. Any other value is appended after "barvy " as written.
std::string colourSource(const std::string& colour) {
    if (colour == "rgb")
        return "barvy RGB";
    if (colour == "intensity")
        return "barvy z intenzity";
    if (colour == "uniform")
        return "jednotná barva";
    return "barvy " + colour;
}

// A length in millimetres as people write it: at most six significant digits, a full stop.
std::string millimetres(double metres) {
    std::ostringstream text;
    // With the classic locale the decimal separator is a full stop whatever the global locale is.
    // With the default float format, 0.0125 m prints as "12.5" and 1.23456789 m prints as
    // "1234.57".
    text.imbue(std::locale::classic());
    text << std::setprecision(6) << metres * 1000;
    return text.str();
}

// "milimetry, " for a unit of the add-on's list, nothing for another.
std::string unitName(double metres) {
    // The comparison is exact, so a scale matches only a list entry with exactly the same metres
    // value.
    for (const FileUnit& unit : kFileUnits)
        if (unit.metres == metres)
            return std::string(unit.name) + ", ";
    return {};
}

// The layer's largest extent along an axis, in metres; 0 when its bounds are missing.
double layerWidth(const json& layer) {
    // Takes the largest (max - min) over up to three axes and skips non-numeric entries. Arrays
    // shorter than three limit the axes checked. For example, min [0,0,0] and max [120,80,5] give
    // 120.
    const auto bounds = layer.find("bounds");
    if (bounds == layer.end() || !bounds->is_object() || !bounds->contains("min") || !bounds->contains("max"))
        return 0;
    const json& low = (*bounds)["min"];
    const json& high = (*bounds)["max"];
    double width = 0;
    if (!low.is_array() || !high.is_array())
        return 0;
    for (std::size_t axis = 0; axis < 3 && axis < low.size() && axis < high.size(); ++axis)
        if (low[axis].is_number() && high[axis].is_number())
            width = std::max(width, high[axis].get<double>() - low[axis].get<double>());
    return width;
}

// Builds "name: count z source_count bodů, spacing, colour". A spacing that is missing, zero or
// negative reads "bez ředění".
std::string layerLine(const json& layer) {
    std::string line = "Selvox Bridge: " + textOf(layer, "name") + ": " + countText(layer, "count") + " z " +
                       countText(layer, "source_count") + " bodů, ";
    const std::optional<double> spacing = numberOf(layer, "spacing_m");
    line += spacing && *spacing > 0 ? "rozestup " + millimetres(*spacing) + " mm" : std::string("bez ředění");
    return line + ", " + colourSource(textOf(layer, "color"));
}

} // namespace

// Joins the extensions with ';', each prefixed by "*.". For example, "las" and "e57" give
// "*.las;*.e57".
std::string pointFilePattern() {
    std::string pattern;
    for (std::string_view extension : kPointFileExtensions) {
        if (!pattern.empty())
            pattern += ';';
        pattern += "*.";
        pattern += extension;
    }
    return pattern;
}

// Returns no shift while the anchor's 3D distance from the origin is within kFarFromOrigin.
// Otherwise x and y are rounded to whole kilometres. z is rounded only if |z| alone exceeds
// kFarFromOrigin, so a far anchor at an ordinary height is shifted in plan only.
Anchor originShiftFor(const Anchor& anchor) {
    if (std::hypot(anchor.x, anchor.y, anchor.z) <= kFarFromOrigin)
        return {};
    return {wholeKilometres(anchor.x), wholeKilometres(anchor.y),
            std::abs(anchor.z) > kFarFromOrigin ? wholeKilometres(anchor.z) : 0.0};
}

// The near-origin test comes first, so a project shift is ignored for an anchor close to the
// origin. A far anchor takes the project's shift as given, unrounded, and computes its own shift
// only when there is none.
Anchor chooseOriginShift(const Anchor& anchor, const std::optional<Anchor>& projectShift) {
    if (std::hypot(anchor.x, anchor.y, anchor.z) <= kFarFromOrigin)
        return {};
    return projectShift ? *projectShift : originShiftFor(anchor);
}

namespace {

// Only a numeric max_points is looked at. Whatever quelmar::readCount returns for it, possibly
// nullopt, is passed on.
std::optional<std::uint64_t> budgetOf(const json& options) {
    if (const auto budget = options.find("max_points"); budget != options.end() && budget->is_number())
        return quelmar::readCount(*budget);
    return std::nullopt;
}

} // namespace

// Returns an empty list unless the manifest is an object whose "options" object yields a budget.
// Only --max-points is carried over.
std::vector<std::string> transferOptions(const json& manifest) {
    if (!manifest.is_object() || !manifest.contains("options") || !manifest["options"].is_object())
        return {};
    if (const std::optional<std::uint64_t> count = budgetOf(manifest["options"]))
        return {"--max-points", std::to_string(*count)};
    return {};
}

// Arguments come in a fixed order: unit scale, point budget, spacing. Each is added only when its
// member is a number. gdlNumber writes 17 significant digits, so the values pass through
// unrounded.
std::vector<std::string> fileImportOptions(const json& options) {
    std::vector<std::string> arguments;
    if (!options.is_object())
        return arguments;
    if (const std::optional<double> scale = numberOf(options, "unit_scale"))
        arguments.insert(arguments.end(), {"--unit-scale", gdlNumber(*scale)});
    if (const std::optional<std::uint64_t> count = budgetOf(options))
        arguments.insert(arguments.end(), {"--max-points", std::to_string(*count)});
    if (const std::optional<double> spacing = numberOf(options, "spacing"))
        arguments.insert(arguments.end(), {"--spacing", gdlNumber(*spacing)});
    return arguments;
}

// From the layers flagged unit_in_doubt, picks the widest one. The first flagged layer is taken
// even at width 0, and ties keep the earlier layer. The width is rounded to whole metres. Returns
// nullopt when no layer is flagged.
std::optional<std::string> unitQuestion(const json& manifest) {
    const json layers = manifest.value("layers", json::array());
    const json* widest = nullptr;
    double widestMetres = 0;
    for (const json& layer : layers) {
        // A non-object layer yields its own end(), so it is skipped without a lookup.
        const auto doubt = layer.is_object() ? layer.find("unit_in_doubt") : layer.end();
        // Only a JSON boolean true counts; 1 or "true" do not.
        if (doubt == layer.end() || *doubt != true)
            continue;
        const double width = layerWidth(layer);
        if (widest == nullptr || width > widestMetres) {
            widest = &layer;
            widestMetres = width;
        }
    }
    if (widest == nullptr)
        return std::nullopt;
    return "Vrstva „" + textOf(*widest, "name") + "“ má na šířku " + std::to_string(std::llround(widestMetres)) +
           " m, byla-li načtena v metrech. Souřadnice souboru jsou nejspíš v jiných jednotkách.\n\n"
           "V jakých jednotkách jsou? Obnovení objektu volbu zopakuje.";
}

// Lines come in a fixed order: one per object layer, then each string warning, then the unit line
// if unit_scale is a number other than 1, then the shift line. unitName adds a unit's name only
// for scales in kFileUnits.
std::vector<std::string> fileImportReport(const json& manifest, const Anchor& originShift) {
    std::vector<std::string> lines;
    for (const json& layer : manifest.value("layers", json::array()))
        if (layer.is_object())
            lines.push_back(layerLine(layer));
    for (const json& warning : manifest.value("warnings", json::array()))
        if (warning.is_string())
            lines.push_back("Selvox Bridge: upozornění: " + warning.get<std::string>());
    const std::optional<double> unit = numberOf(manifest.value("options", json::object()), "unit_scale");
    if (unit && *unit != 1)
        lines.push_back("Selvox Bridge: souřadnice souborů v jednotkách " + unitName(*unit) + quelmar::shortestText(*unit) + " m");
    // A shift of all zeros means none was applied, so no line is written.
    if (originShift.x != 0 || originShift.y != 0 || originShift.z != 0)
        lines.push_back("Selvox Bridge: posun počátku " + gdlNumber(originShift.x) + ", " + gdlNumber(originShift.y) +
                        ", " + gdlNumber(originShift.z) + " m (souřadnice mračna minus posun = poloha v projektu)");
    return lines;
}

} // namespace ac23
