// bridge-demo: the bridge program's main job on a generated sample project. It writes a Quelmar
// project, starts selvox-sim on it, transfers the visible layers twice (the second run takes
// them from the cache), prints what the package holds, then runs the Archicad add-on in
// archicad-sim on stories that match the house's floors: it inserts the visible layers, sets the
// object's ground floor on story 0, draws both floor plans and the 3D view, lowers the cut,
// refreshes the object from Selvox, adds the floor-plan cut settings, draws the ground floor
// again, prints what the project holds and puts the four pictures on one contact sheet. Last it
// inserts a point file through the add-on's file command, as a surveyor's delivery comes in: the
// house's scan written as a LAS file in a national grid, or the point file given. It reads the
// floors' levels from the placed scan's heights, sets the project's stories to them, inserts the
// file again on those stories and draws each story's plan and the 3D view on a second contact
// sheet. Then it stops the simulator.
//
// Usage: bridge-demo WORK_DIRECTORY [POINTS [POINT_FILE]]   (a new folder, or one an earlier run
// made: it is emptied first)
#include "demo_house.h"
#include "gdl_render.h"
#include "levels.h"
#include "render.h"
#include "selvox_sim.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a program with this process's standard streams (its output discarded when quiet) and
// returns its exit code.
int run(const fs::path& program, const std::vector<std::string>& arguments, bool quiet = false) {
    std::cout << std::flush;
    platform::ChildOptions options;
    if (quiet)
        options.standardOutput = "/dev/null";
    platform::SystemResult<platform::ChildProcess> child = platform::ChildProcess::start(program, arguments, options);
    if (child.error != 0)
        throw std::runtime_error("cannot start " + program.string());
    return child.value.wait();
}

// The marker that says a folder is the demo's own, so that it may be emptied for a new run.
constexpr const char* kMarker = ".bridge-demo";

// Empties the work folder for a new run, but only one that the demo made (or an empty one):
// anything else is the user's and is left alone.
void prepareWorkFolder(const fs::path& work) {
    if (fs::exists(work) && !fs::is_empty(work) && !fs::exists(work / kMarker))
        throw std::runtime_error("refusing to empty " + work.string() +
                                 ": it is not empty and was not made by bridge-demo; give a new folder");
    fs::remove_all(work);
    fs::create_directories(work / "pipes");
    std::ofstream(work / kMarker) << "made by bridge-demo; emptied by its next run\n";
}

json readJson(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// What Selvox would report for the project: its layers, all but the last visible, and display
// settings that are not neutral, so the native clouds carry the colours as Selvox shows them.
json scenarioFor(const json& written) {
    json layers = written.at("layers");
    for (std::size_t i = 0; i < layers.size(); ++i)
        layers[i]["visible"] = i + 1 < layers.size();
    const json exportKey = {{"schema", 1},      {"color", 0},     {"brightness", 1.1}, {"contrast", 1.05},
                            {"gamma", 1.2},     {"invert", false}, {"uniform", {1.0, 0.745, 0.055, 1.0}},
                            {"bounds", nullptr}};
    return {{"state",
             {{"busy", false},
              {"project", written.at("project")},
              {"layers", layers},
              {"selected_layer_id", layers[0].at("id")},
              {"source_unit", "m"},
              {"bridge_export_key", exportKey},
              {"meta", {{"revision", 1}}}}}};
}

// A count as a reader takes it in at a glance: 4,465,262.
std::string withThousands(std::uint64_t count) {
    const std::string digits = std::to_string(count);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int transfer(const fs::path& revision) {
    std::cout << "\n== selvox_archicad_bridge --output " << revision.string() << " --scope visible\n" << std::flush;
    const auto start = std::chrono::steady_clock::now();
    const int code = run(BRIDGE_PROGRAM, {"--output", revision.string(), "--scope", "visible"});
    std::cout << "(exit code " << code << ", " << std::fixed << std::setprecision(2) << secondsSince(start) << " s)\n";
    return code;
}

void describe(const fs::path& revision) {
    const json manifest = readJson(revision / "bridge.svxbridge");
    std::cout << "\n== the package " << revision.string() << "\n"
              << "format " << manifest.at("transfer_format").get<std::string>() << ", unit "
              << manifest.at("source_unit").get<std::string>() << ", project "
              << manifest.at("project").get<std::string>() << "\n";
    for (const json& layer : manifest.at("layers")) {
        const fs::path file = revision / layer.at("file").get<std::string>();
        std::cout << "  " << std::left << std::setw(14) << layer.at("file").get<std::string>() << std::setw(12)
                  << layer.at("name").get<std::string>() << std::right << std::setw(10)
                  << layer.at("count").get<std::uint64_t>() << " points " << std::setw(12) << fs::file_size(file)
                  << " bytes, links " << fs::hard_link_count(file) << ", anchor_m " << layer.at("anchor_m").dump()
                  << "\n";
    }
}

// Runs the add-on in archicad-sim on the state with the script and returns the state it wrote.
json runArchicad(const fs::path& work, const std::string& name, const json& state, const json& script) {
    std::ofstream(work / (name + "-state.json")) << state.dump(2);
    std::ofstream(work / (name + "-script.json")) << script.dump(2);
    std::cout << "\n== archicad-sim " << name << ": " << script.dump() << "\n" << std::flush;
    if (run(ARCHICAD_SIM, {"--addon", ADDON_MODULE, "--state", (work / (name + "-state.json")).string(), "--script",
             (work / (name + "-script.json")).string(), "--out", (work / (name + "-result.json")).string()}) != 0)
        throw std::runtime_error("archicad-sim failed");
    const json result = readJson(work / (name + "-result.json"));
    for (const json& line : result.at("report"))
        std::cout << "report: " << line.get<std::string>() << "\n";
    return result;
}

std::string linkText(const json& element) {
    const std::string hex = element.at("user_data").at("data_hex").get<std::string>();
    std::string text;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return text;
}

void describeProject(const json& state, const fs::path& packages) {
    std::cout << "\n== what the Archicad project holds\n";
    for (const json& element : state.at("elements")) {
        std::cout << "object " << element.at("guid").get<std::string>() << " on story " << element.at("story")
                  << " at x " << element.at("x") << ", y " << element.at("y") << ", elevation "
                  << element.at("elevation") << ", library part " << element.at("library_part") << "\n";
        for (const json& parameter : element.at("parameters"))
            std::cout << "  " << parameter.at("name").get<std::string>() << " = " << parameter.at("value") << "\n";
        std::cout << "link: " << linkText(element) << "\n";
        for (const json& part : state.at("library_parts")) {
            if (part.at("index") != element.at("library_part"))
                continue;
            std::cout << "library part \"" << part.at("name").get<std::string>() << "\", 3D script head:\n";
            for (const json& section : part.at("sections")) {
                if (section.at("code") != "CSD3")
                    continue;
                std::istringstream script(section.at("text").get<std::string>());
                std::string line;
                for (int i = 0; i < 8 && std::getline(script, line); ++i)
                    std::cout << "  " << line << "\n";
            }
        }
    }
    std::cout << "asset folders:\n";
    std::vector<fs::path> folders;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(packages))
        if (entry.is_directory() && entry.path().filename().string().starts_with("ac23-"))
            folders.push_back(entry.path());
    std::sort(folders.begin(), folders.end());
    for (const fs::path& folder : folders) {
        std::size_t clouds = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            clouds += entry.path().extension() == ".gspc" ? 1 : 0;
        std::cout << "  " << fs::relative(folder, packages).string() << " (" << clouds << " clouds)\n";
    }
}

// The house's storeys as Archicad stories: the ground floor is story 0 at level 0, the others
// at their height above it, so that a floor plan's cut lands where it does in the house.
json storiesOf(const json& storeys) {
    const double ground = storeys.at(0).at("level").get<double>();
    json stories = json::array();
    for (std::size_t i = 0; i < storeys.size(); ++i)
        stories.push_back({{"index", i}, {"level", std::round((storeys[i].at("level").get<double>() - ground) * 1000) / 1000}});
    return stories;
}

constexpr double kLoweredCut = 0.6; // below the window sills: windows close, furniture shows

// The file of the first picture, from the given record on, of the view and story.
std::string pictureOf(const json& state, std::size_t first, const std::string& view, int story) {
    const json& renders = state.at("renders");
    for (std::size_t i = first; i < renders.size(); ++i)
        if (renders[i].at("view") == view && renders[i].at("story") == story)
            return renders[i].at("file").get<std::string>();
    throw std::runtime_error("no " + view + " picture of story " + std::to_string(story));
}

// The pictures of a placed object, printed one a line.
void listPictures(const json& state) {
    for (const json& picture : state.at("renders"))
        std::cout << "  " << std::left << std::setw(11) << picture.at("view").get<std::string>() << " story "
                  << picture.at("story") << std::right << std::setw(10) << picture.at("points").get<std::uint64_t>()
                  << " points  " << picture.at("file").get<std::string>() << "\n";
}

void writeSheet(const std::vector<std::string>& files, const std::vector<std::string>& captions,
                const std::string& title, const fs::path& file) {
    std::vector<gdl_render::Image> pictures;
    for (const std::string& picture : files)
        pictures.push_back(gdl_render::readPng(picture));
    const gdl_render::Image sheet = gdl_render::contactSheet(pictures, captions, title, 440);
    gdl_render::writePng(sheet, file);
    std::cout << "contact sheet \"" << title << "\" (" << sheet.width << " x " << sheet.height
              << " pixels): " << file.string() << "\n";
}

// The four pictures an architect looks at first, side by side: both floor plans at the default
// cut, the 3D view, and the ground floor once more with its cut lowered. The title counts every
// point the object holds, and each layer's.
void contactSheet(const json& state, const fs::path& file, const json& manifest) {
    const std::size_t lowered = state.at("renders").size() - 2;
    const std::vector<std::string> files = {pictureOf(state, 0, "floor_plan", 0), pictureOf(state, 0, "floor_plan", 1),
                                            pictureOf(state, 0, "3d", 0), pictureOf(state, lowered, "floor_plan", 0)};
    std::ostringstream cut;
    cut << kLoweredCut;
    const std::vector<std::string> captions = {"Ground floor, cut 1.2 m", "Upper floor, cut 1.2 m",
                                               "3D view from south-west", "Ground floor, cut " + cut.str() + " m"};
    std::uint64_t total = 0;
    std::string layers;
    for (const json& layer : manifest.at("layers")) {
        const std::uint64_t count = layer.at("count").get<std::uint64_t>();
        total += count;
        std::string name = layer.at("name").get<std::string>();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        layers += (layers.empty() ? "" : ", ") + name + " " + withThousands(count);
    }
    std::cout << "\n== pictures of the placed object\n";
    listPictures(state);
    writeSheet(files, captions, "Scanned house placed in Archicad: " + withThousands(total) + " points (" + layers + ")",
               file);
}

// The floor plans' frame in project coordinates: the house's outline with room around it for
// the ground just outside, moved as the object is (a site point less the anchor, plus where the
// object stands).
json planFrame(const json& outline, const json& element) {
    constexpr double kRoom = 1.5;
    const json anchor = json::parse(linkText(element)).at("anchor_m");
    const double dx = element.at("x").get<double>() - anchor[0].get<double>();
    const double dy = element.at("y").get<double>() - anchor[1].get<double>();
    return {{"min", {outline.at("min")[0].get<double>() + dx - kRoom, outline.at("min")[1].get<double>() + dy - kRoom}},
            {"max", {outline.at("max")[0].get<double>() + dx + kRoom, outline.at("max")[1].get<double>() + dy + kRoom}}};
}

// The add-on in Archicad: insert the visible layers on stories matching the house's, set the
// object's ground floor on story 0 and move it aside, draw it (the plans framed on the house, the
// 3D view on the whole plot); then lower the cut, refresh it
// from Selvox (the cut the user set survives), add the floor-plan cut settings and draw the
// ground floor again.
void archicad(const fs::path& work, const fs::path& packages, const json& house) {
    const json& storeys = house.at("storeys");
    const json project = {{"stories", storiesOf(storeys)}, {"current_story", 0}};
    json state = runArchicad(work, "insert", project,
                             json::array({{{"dialog", (packages / "site.svxbridge").string()}}, {{"menu", 2}}}));
    if (state.at("elements").empty())
        throw std::runtime_error("the add-on placed nothing");
    const json& placed = state["elements"][0];
    const std::string guid = placed.at("guid");
    // Placed at its anchor, the object stands at the scan's heights above sea level; lowered by
    // the ground floor's level, its ground floor sits on story 0.
    const double elevation = placed.at("elevation").get<double>() - storeys.at(0).at("level").get<double>();
    json moved = placed;
    moved["x"] = placed.at("x").get<double>() + 2.0;
    const json frame = planFrame(house.at("outline"), moved);
    const auto render = [&](const char* folder, int story) {
        return json{{"render",
                     {{"folder", (work / "renders" / folder).string()}, {"story", story}, {"splats", true}, {"plan_frame", frame}}}};
    };
    state = runArchicad(
        work, "refresh", state,
        json::array({{{"move", {{"element", guid}, {"x", moved.at("x")}, {"elevation", elevation}}}},
                     render("ground-floor", 0),
                     render("upper-floor", 1),
                     {{"set_parameter", {{"element", guid}, {"name", "svx_cut_height"}, {"value", kLoweredCut}}}},
                     {{"select", {guid}}},
                     {{"menu", 3}},
                     {{"menu", 5}},
                     render("lowered-cut", 0)}));
    for (const json& box : state.at("message_boxes"))
        std::cout << "message box \"" << box.at("title").get<std::string>() << "\": " << box.at("text").get<std::string>() << "\n";
    describeProject(state, packages);
    const json link = json::parse(linkText(state.at("elements").at(0)));
    contactSheet(state, work / "renders" / "contact-sheet.png", readJson(link.at("manifest").get<std::string>()));
}

// The house's scan as a surveyor delivers it, when no point file is given: a LAS file in the
// national grid. For N terrain points in the project it holds N/12 of the ground, N/8 of the
// building and N/24 of the trees: N/4 in all, so that the demo takes little longer for it.
fs::path deliveredScan(const fs::path& work, std::uint64_t points) {
    const fs::path file = work / "scans" / "house-scan.las";
    fs::create_directories(file.parent_path());
    std::cout << "\n== writing the house's scan as a surveyor's LAS delivery\n" << std::flush;
    const auto start = std::chrono::steady_clock::now();
    const demo_house::House house = demo_house::demoHouse();
    const demo_house::Scan scan(house);
    const std::uint64_t written = demo_house::writeLas(
        scan, {std::max<std::uint64_t>(1, points / 12), points / 8, points / 24, demo_house::kNationalGrid}, file);
    std::cout << withThousands(written) << " points, " << withThousands(fs::file_size(file)) << " bytes: "
              << file.string() << " (" << std::fixed << std::setprecision(2) << secondsSince(start) << " s)\n";
    return file;
}

// The house's outline in the delivery's national grid, for plans framed on the building.
json deliveredOutline() {
    const demo_house::House house = demo_house::demoHouse();
    const demo_house::Vec3& grid = demo_house::kNationalGrid;
    const double x = house.origin[0] + grid[0], y = house.origin[1] + grid[1];
    return {{"min", {x, y}}, {"max", {x + house.width, y + house.depth}}};
}

// The heights, in the project, of every point of the placed bridge objects, as the 3D model
// draws them.
std::vector<double> heightsOfPlacedPoints(const json& state) {
    std::vector<double> heights;
    for (const archicad_sim::BridgeObjectView& view : archicad_sim::bridgeObjectViews(state, 0))
        for (const gdl_render::ModelPoint& point : gdl_render::evaluateModel(view.script3D, view.environment))
            heights.push_back(point.z);
    return heights;
}

std::string metres(double value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << value << " m";
    return text.str();
}

constexpr std::size_t kSheetPlans = 3; // stories whose plans the point file's contact sheet shows

// A point file inserted through the add-on's file command, as a surveyor's delivery comes in: the
// file goes into the work folder first (the demo writes its own there), so that its package lands
// beside it there. A
// georeferenced scan lies far from the origin: the add-on places it near the origin and reports
// the shift, and keeps its heights above sea level. The floors' levels are read from the placed
// scan's heights; a project whose stories stand at those levels takes the file again (from the
// cache beside it) and each story's plan is drawn, framed on the building's outline when one is
// known.
void insertPointFile(const fs::path& work, const fs::path& file, const std::optional<json>& outline) {
    const fs::path copy = work / "scans" / file.filename();
    fs::create_directories(copy.parent_path());
    if (file != copy)
        fs::copy_file(file, copy);
    const json survey = runArchicad(work, "survey-file",
                                    {{"stories", json::array({{{"index", 0}, {"level", 0}}})}, {"current_story", 0}},
                                    json::array({{{"dialog", copy.string()}}, {{"menu", 7}}}));
    if (survey.at("elements").empty())
        throw std::runtime_error("the add-on placed nothing from " + copy.string());
    const std::vector<double> heights = heightsOfPlacedPoints(survey);
    const bridge_demo::StoryLevels found = bridge_demo::storyLevels(heights);
    json stories = json::array();
    std::cout << "\n== the stories from the heights of the scan's " << withThousands(heights.size()) << " points"
              << (found.onFloors ? ": its floors\n" : ": no floor shows, story 0 on the ground\n");
    for (const double level : found.levels) {
        const double rounded = std::round(level * 100) / 100; // as a surveyor states a level
        std::cout << "story " << stories.size() << " at " << metres(rounded) << "\n";
        stories.push_back({{"index", stories.size()}, {"level", rounded}});
    }

    json state = runArchicad(work, "insert-file", {{"stories", stories}, {"current_story", 0}},
                             json::array({{{"dialog", copy.string()}}, {{"menu", 7}}}));
    if (state.at("elements").empty())
        throw std::runtime_error("the add-on placed nothing from " + copy.string());
    for (const json& box : state.at("message_boxes"))
        std::cout << "message box \"" << box.at("title").get<std::string>() << "\": " << box.at("text").get<std::string>() << "\n";
    const json placed = state.at("elements")[0];
    std::cout << "\n== the point file's object\nobject " << placed.at("guid").get<std::string>() << " on story "
              << placed.at("story") << " at x " << placed.at("x") << ", y " << placed.at("y") << ", elevation "
              << placed.at("elevation") << "\nlink: " << linkText(placed) << "\n";

    // A scan without floors is a site: its plan is drawn uncut, as an architect looks at a
    // terrain from above, since a cut just above its lowest ground would meet next to nothing.
    json script = json::array();
    if (!found.onFloors)
        script.push_back({{"set_parameter", {{"element", placed.at("guid")}, {"name", "svx_plan_clip"}, {"value", 0}}}});
    for (std::size_t story = 0; story < stories.size(); ++story) {
        json render = {{"folder", (work / "renders" / "point-file" / ("story-" + std::to_string(story))).string()},
                       {"story", story},
                       {"splats", true}};
        if (outline)
            render["plan_frame"] = planFrame(*outline, placed);
        script.push_back({{"render", render}});
    }
    // What the insert reported is printed above: the drawing starts with a clean report.
    state.erase("report");
    state.erase("message_boxes");
    state = runArchicad(work, "draw-file", state, script);
    listPictures(state);

    std::vector<std::string> files, captions;
    for (std::size_t story = 0; story < stories.size() && story < kSheetPlans; ++story) {
        files.push_back(pictureOf(state, 0, "floor_plan", static_cast<int>(story)));
        captions.push_back("Story " + std::to_string(story) + " at " + metres(stories[story].at("level").get<double>()) +
                           (found.onFloors ? ", cut 1.2 m" : ", not cut"));
    }
    files.push_back(pictureOf(state, 0, "3d", 0));
    captions.push_back("3D view from south-west");
    std::uint64_t points = 0;
    for (const json& picture : state.at("renders"))
        if (picture.at("view") == "3d")
            points = picture.at("points").get<std::uint64_t>();
    writeSheet(files, captions, copy.filename().string() + " placed in Archicad: " + withThousands(points) + " points",
               work / "renders" / "point-file-sheet.png");
}

int demo(const fs::path& work, const std::string& points, const std::optional<fs::path>& pointFile) {
    prepareWorkFolder(work);
    ::setenv("SELVOX_PIPE_DIR", (work / "pipes").c_str(), 1);
    ::setenv("LOCALAPPDATA", (work / "appdata").c_str(), 1);
    ::unsetenv("SELVOX_BRIDGE_TRANSFER");

    std::cout << "== writing a sample project (" << points << " points in its first layer)\n" << std::flush;
    const auto start = std::chrono::steady_clock::now();
    if (run(QUELMAR_WRITER, {"demo", (work / "Site.qmp").string(), "--points", points, "--json",
             (work / "layers.json").string()},
            true) != 0)
        return 1;
    std::cout << "(" << std::fixed << std::setprecision(2) << secondsSince(start) << " s)\n";

    const fs::path scenario = work / "scenario.json";
    std::ofstream(scenario) << scenarioFor(readJson(work / "layers.json")).dump(2);
    const fs::path sessions = work / "appdata" / "Selvox" / "mcp";
    selvox_sim::Process selvox({SELVOX_SIM, sessions, scenario, work / "selvox-requests.log", {}});
    std::cout << "\n== selvox-sim serves the project as window " << selvox.sessionPid() << "\n";

    const fs::path packages = work / "packages";
    if (transfer(packages / "revision-1") != 0 || transfer(packages / "revision-2") != 0)
        return 1;
    describe(packages / "revision-2");
    std::cout << "\nThe second revision's clouds are hard links into " << (packages / ".selvox-bridge-cache").string()
              << "\n" << std::flush;
    archicad(work, packages, readJson(work / "layers.json"));
    if (pointFile)
        insertPointFile(work, *pointFile, std::nullopt);
    else
        insertPointFile(work, deliveredScan(work, std::stoull(points)), deliveredOutline());
    return selvox.stop() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: bridge-demo WORK_DIRECTORY [POINTS [POINT_FILE]]\n";
        return 2;
    }
    try {
        std::optional<fs::path> pointFile;
        if (argc == 4)
            pointFile = fs::absolute(argv[3]);
        return demo(fs::absolute(argv[1]), argc >= 3 ? argv[2] : "3000000", pointFile);
    } catch (const std::exception& error) {
        std::cerr << "bridge-demo: " << error.what() << '\n';
        return 1;
    }
}
