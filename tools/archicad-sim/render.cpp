// The render step: bridge objects found by their link, evaluated and drawn in both views.
#include "render.h"

#include "platform/text.h"

#include <charconv>
#include <stdexcept>

namespace archicad_sim {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kBridgeMarker = "selvox-ac23-v1";

// Turns hex into bytes two digits at a time, so "7b7d" gives "{}"; a lone last digit is dropped.
std::string textOfHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Only objects that have user data qualify. The data is parsed without exceptions, so bytes that
// are not JSON give a discarded value, which is not an object, and the element is skipped instead
// of failing the render.
bool isBridgeObject(const json& element) {
    const json userData = element.value("user_data", json(nullptr));
    if (element.value("type", "object") != "object" || !userData.is_object())
        return false;
    const json link = json::parse(textOfHex(userData.value("data_hex", "")), nullptr, false);
    // The link must carry exactly this marker under "bridge"; a link with any other value, or
    // none, is not drawn.
    return link.is_object() && link.value("bridge", "") == kBridgeMarker;
}

// Level of the story with this index; a story missing from the document stops the render with an
// error.
double storyLevel(const json& state, int32_t index) {
    for (const json& story : state.value("stories", json::array()))
        if (story.at("index").get<int32_t>() == index)
            return story.at("level").get<double>();
    throw std::runtime_error("No story " + std::to_string(index));
}

// Throws when the part is missing, so an element pointing at an unknown part fails the whole
// render instead of being skipped.
const json& libraryPart(const json& state, int32_t index) {
    for (const json& part : state.at("library_parts"))
        if (part.at("index").get<int32_t>() == index)
            return part;
    throw std::runtime_error("No library part " + std::to_string(index));
}

// Text of the first section with this code, or empty when the part has no such section.
std::string sectionText(const json& part, std::string_view code) {
    for (const json& section : part.value("sections", json::array()))
        if (section.at("code").get<std::string>() == code)
            return section.value("text", "");
    return {};
}

// Later calls overwrite names set by earlier ones, so passing the part's list and then the
// element's lets the element's values win; a parameter without a value counts as 0.
void setParameters(std::map<std::string, double>& parameters, const json& list) {
    for (const json& parameter : list)
        parameters[parameter.at("name").get<std::string>()] = parameter.value("value", 0.0);
}

// Shortest text that reads back as the same double, so 3.0 prints as "3" and 0.25 as "0.25".
std::string number(double value) {
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

double parameter(const gdl_render::Environment& environment, const std::string& name, double fallback) {
    const auto found = environment.parameters.find(name);
    return found == environment.parameters.end() ? fallback : found->second;
}

// With svx_plan_clip absent the plan counts as cut. Story 1 at level 3 with cut height 1.1 and
// depth 0.5 gives "FLOOR PLAN, STORY 1 AT 3 M: CUT 1.1 M, DEPTH 0.5 M".
std::string planCaption(const BridgeObjectView& view, int32_t story) {
    std::string caption = "FLOOR PLAN, STORY " + std::to_string(story) + " AT " +
                          number(view.environment.storyElevation) + " M: ";
    if (parameter(view.environment, "svx_plan_clip", 1) == 0)
        return caption + "NOT CUT";
    return caption + "CUT " + number(parameter(view.environment, "svx_cut_height", 0)) + " M, DEPTH " +
           number(parameter(view.environment, "svx_projection_depth", 0)) + " M";
}

} // namespace

std::vector<BridgeObjectView> bridgeObjectViews(const json& state, int32_t story) {
    // Level of the viewed story, looked up once for every object; a missing story fails here even
    // when the document holds no bridge object.
    const double level = storyLevel(state, story);
    std::vector<BridgeObjectView> views;
    for (const json& element : state.value("elements", json::array())) {
        if (!isBridgeObject(element))
            continue;
        const json& part = libraryPart(state, element.value("library_part", 0));
        gdl_render::Environment environment;
        environment.storyElevation = level;
        setParameters(environment.parameters, part.value("parameters", json::array()));
        setParameters(environment.parameters, element.value("parameters", json::array()));
        // The element stands relative to its own story, found by index; an unknown story leaves 0
        // instead of failing, unlike the viewed story above. If several stories share the index,
        // the last one wins.
        double homeLevel = 0;
        for (const json& home : state.value("stories", json::array()))
            if (home.at("index") == element.value("story", 0))
                homeLevel = home.at("level").get<double>();
        environment.placement = {element.value("x", 0.0), element.value("y", 0.0),
                                 homeLevel + element.value("elevation", 0.0), element.value("angle", 0.0),
                                 element.value("mirrored", false)};
        // The part's own folder first: that is where the import put the clouds it names.
        environment.libraryFolders.push_back(platform::pathFromUtf8(part.value("location", "")));
        for (const json& folder : state.value("library_folders", json::array()))
            environment.libraryFolders.push_back(platform::pathFromUtf8(folder.get<std::string>()));
        const std::string guid = element.at("guid").get<std::string>();
        // Both scripts are parsed here, so a script that does not parse fails the whole call for
        // every object, not only this one.
        views.push_back({guid, gdl_render::Script::parse(sectionText(part, "CSD3"), "3D script of " + guid),
                         gdl_render::Script::parse(sectionText(part, "CSD2"), "2D script of " + guid),
                         std::move(environment)});
    }
    return views;
}

json renderBridgeObjects(const json& state, const fs::path& folder, int32_t story, gdl_render::PointStyle style,
                         const std::optional<gdl_render::Extent>& planFrame) {
    std::error_code code;
    // Creating a folder that already exists is not an error; only a failure reported through the
    // error code stops the render.
    fs::create_directories(folder, code);
    if (code)
        throw std::runtime_error("Cannot create " + platform::utf8FromPath(folder));
    json records = json::array();
    for (const BridgeObjectView& view : bridgeObjectViews(state, story)) {
        const std::vector<gdl_render::ModelPoint> model = gdl_render::evaluateModel(view.script3D, view.environment);
        const std::vector<gdl_render::ModelPoint> plan =
            gdl_render::evaluateFloorPlan(view.script2D, view.script3D, view.environment);
        // The model's extent frames the 3D picture and, without a plan frame, the floor plan too,
        // so plans of one object on different stories share a frame.
        const gdl_render::Extent whole = gdl_render::Extent::of(model);
        const gdl_render::Extent& planExtent = planFrame ? *planFrame : whole;

        // The story index is part of the plan's file name, so plans of different stories sit side
        // by side in one folder while the 3D picture has a single name per element.
        const fs::path planFile = folder / platform::pathFromUtf8(view.element + "-plan-story-" + std::to_string(story) + ".png");
        gdl_render::writePng(gdl_render::PlanView(planExtent).draw(plan, planCaption(view, story), style), planFile);
        records.push_back({{"element", view.element}, {"view", "floor_plan"}, {"story", story},
                           {"file", platform::utf8FromPath(planFile)}, {"points", plan.size()},
                           {"frame", {{"min", {planExtent.minX, planExtent.minY}}, {"max", {planExtent.maxX, planExtent.maxY}}}}});

        const fs::path modelFile = folder / platform::pathFromUtf8(view.element + "-3d.png");
        gdl_render::writePng(gdl_render::AxonometricView(whole).draw(model, "3D MODEL, AXONOMETRY FROM SOUTH-WEST", style),
                             modelFile);
        records.push_back({{"element", view.element}, {"view", "3d"}, {"story", story},
                           {"file", platform::utf8FromPath(modelFile)}, {"points", model.size()}});
    }
    return records;
}

} // namespace archicad_sim
