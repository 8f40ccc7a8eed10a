// Running a parsed script the way the host builds a view: variables, the stack of coordinate
// transformations, the cut planes in force, and the clouds drawn through them.
#include "detail/native_cloud.h"
#include "platform/text.h"
#include "detail/program.h"
#include "gdl_render.h"

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace gdl_render {

namespace {

using detail::Expression;
using detail::Statement;
namespace fs = std::filesystem;

using Vector = std::array<double, 3>;

// Maps a point of a local coordinate system into the object's: columns are the local axes, the
// last one the local origin.
struct Affine {
    // Row r holds the object coordinate r as a combination of the local x, y, z and 1, so the
    // default value is the identity and column 3 is the local origin.
    std::array<std::array<double, 4>, 3> m{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};

    Vector apply(double x, double y, double z) const {
        // The fourth column is added with an implied weight of 1, so a point picks up the origin
        // while a pure direction would need that column left out.
        return {m[0][0] * x + m[0][1] * y + m[0][2] * z + m[0][3], m[1][0] * x + m[1][1] * y + m[1][2] * z + m[1][3],
                m[2][0] * x + m[2][1] * y + m[2][2] * z + m[2][3]};
    }

    Vector column(int c) const { return {m[0][c], m[1][c], m[2][c]}; }

    // This system followed by a transformation written in it.
    Affine then(const Affine& local) const {
        Affine result;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                result.m[r][c] = m[r][0] * local.m[0][c] + m[r][1] * local.m[1][c] + m[r][2] * local.m[2][c] +
                                 (c == 3 ? m[r][3] : 0.0);
        return result;
    }
};

Vector cross(const Vector& a, const Vector& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const Vector& a, const Vector& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The plane z = 0 of a local system: a point of the object lies above it when its local z is
// positive; that is the side CUTPLANE without arguments removes.
struct CutPlane {
    // Dividing x cross y by the triple product means normal·(p − origin) equals p's local z
    // coordinate. With the identity system the normal is (0,0,1), the offset is 0, and a point at
    // z = 0.5 is removed while z = 0 stays.
    Vector normal; // the local z as a function of object coordinates, less the origin's share
    double offset = 0;

    // The tolerance keeps points that rounding leaves just above a plane they lie on.
    bool removes(const Vector& point) const { return dot(normal, point) + offset > kTolerance; }

    static constexpr double kTolerance = 1e-9;
};

// Points on a cut plane stay: a band's edge belongs to the band.
CutPlane cutPlaneOf(const Affine& system, const std::string& title, int line) {
    const Vector x = system.column(0), y = system.column(1), z = system.column(2), origin = system.column(3);
    const double determinant = dot(x, cross(y, z));
    // A zero or non-finite triple product means the local axes span no volume, so no local z can
    // be recovered.
    if (!std::isfinite(determinant) || std::abs(determinant) < 1e-300)
        detail::throwScriptError(title, line, "CUTPLANE in a flattened coordinate system");
    Vector normal = cross(x, y);
    for (double& value : normal)
        value /= determinant;
    return {normal, -dot(normal, origin)};
}

class Run {
public:
    Run(const detail::Program& program, const Environment& environment, std::vector<ModelPoint>& out)
        : program_(program), environment_(environment), out_(out) {
        // Parameter names are upper-cased to match the expression tree's names. The globals are
        // set afterwards, so they override a parameter of the same name.
        for (const auto& [name, value] : environment.parameters)
            variables_[upperName(name)] = value;
        variables_["GLOB_VIEW_TYPE"] = static_cast<double>(environment.view);
        variables_["GLOB_CSTORY_ELEV"] = environment.storyElevation;
        variables_["SYMB_POS_Z"] = environment.placement.z;
        const double angle = environment.placement.angle;
        // The mirror flips only the first column, so local x is reflected before the rotation is
        // applied. For example, with angle 0 and mirrored, local x = 2 lands at placement.x − 2.
        const double mirror = environment.placement.mirrored ? -1.0 : 1.0;
        placement_.m = {{{std::cos(angle) * mirror, -std::sin(angle), 0, environment.placement.x},
                         {std::sin(angle) * mirror, std::cos(angle), 0, environment.placement.y},
                         {0, 0, 1, environment.placement.z}}};
    }

    // Runs a 3D script, or a 2D script whose PROJECT2 runs the 3D one.
    void execute(const detail::Program* model3D) {
        const std::vector<Statement>& statements = program_.statements;
        // A false IF sets i to its ENDIF and the loop's ++i then moves past it. For example, with
        // IF at 3 and endIf 7, execution resumes at 8.
        for (std::size_t i = 0; i < statements.size(); ++i) {
            const Statement& statement = statements[i];
            line_ = statement.line;
            switch (statement.kind) {
            case Statement::Kind::Assign: variables_[statement.name] = value(*statement.arguments[0]); break;
            case Statement::Kind::If:
                if (value(*statement.arguments[0]) == 0)
                    i = statement.endIf;
                break;
            case Statement::Kind::EndIf: break;
            case Statement::Kind::Project2: project(statement, model3D); break;
            // A non-null model3D marks a 2D script, which may only assign, branch and PROJECT2.
            // Every modelling command there is rejected before it is run.
            default:
                if (model3D != nullptr)
                    fail("Not a 2D script command");
                model(statement);
            }
        }
    }

private:
    static std::string upperName(const std::string& name) {
        std::string result = name;
        for (char& c : result)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return result;
    }

    [[noreturn]] void fail(const std::string& what) const { detail::throwScriptError(program_.title, line_, what); }

    void model(const Statement& statement) {
        switch (statement.kind) {
        case Statement::Kind::Add:
            push(translation(value(*statement.arguments[0]), value(*statement.arguments[1]),
                             value(*statement.arguments[2])));
            break;
        // Each entry of systems_ is the full composition up to that point, so a push combines with
        // current() and DEL only has to truncate.
        case Statement::Kind::AddZ: push(translation(0, 0, value(*statement.arguments[0]))); break;
        case Statement::Kind::Mul: {
            Affine scale;
            for (int axis = 0; axis < 3; ++axis)
                scale.m[axis][axis] = value(*statement.arguments[axis]);
            push(scale);
            break;
        }
        case Statement::Kind::RotX: {
            // The script's angle is in degrees; the rotation turns about the local x axis.
            const double angle = value(*statement.arguments[0]) * std::numbers::pi / 180.0;
            Affine rotation;
            rotation.m[1][1] = std::cos(angle);
            rotation.m[1][2] = -std::sin(angle);
            rotation.m[2][1] = std::sin(angle);
            rotation.m[2][2] = std::cos(angle);
            push(rotation);
            break;
        }
        case Statement::Kind::Del: del(value(*statement.arguments[0])); break;
        // The plane is fixed from the system in force now; later transformations do not move it.
        case Statement::Kind::CutPlane: cuts_.push_back(cutPlaneOf(current(), program_.title, line_)); break;
        case Statement::Kind::CutEnd:
            // Cuts form a stack and CUTEND removes the most recent one.
            if (cuts_.empty())
                fail("CUTEND without CUTPLANE");
            cuts_.pop_back();
            break;
        case Statement::Kind::PointCloud: pointCloud(statement.name); break;
        default: fail("Not a 3D script command");
        }
    }

    static Affine translation(double x, double y, double z) {
        Affine result;
        result.m[0][3] = x;
        result.m[1][3] = y;
        result.m[2][3] = z;
        return result;
    }

    // With nothing pushed, the local system is the object's own.
    const Affine& current() const { return systems_.empty() ? identity_ : systems_.back(); }

    void push(const Affine& local) { systems_.push_back(current().then(local)); }

    void del(double count) {
        // Checked before the cast so a negative or fractional count never reaches size_t. For
        // example, DEL 2 with one transformation in force fails with "DEL 2 with only 1
        // transformations in force".
        if (count < 0 || count != std::floor(count))
            fail("DEL takes a whole number");
        if (count > static_cast<double>(systems_.size()))
            fail("DEL " + std::to_string(static_cast<long long>(count)) + " with only " +
                 std::to_string(systems_.size()) + " transformations in force");
        systems_.resize(systems_.size() - static_cast<std::size_t>(count));
    }

    void project(const Statement& statement, const detail::Program* model3D) {
        if (model3D == nullptr)
            fail("Not a 3D script command");
        // The second and third arguments are evaluated only so that their errors (unknown
        // variable, division by zero) are still reported. Their values are unused.
        const double code = value(*statement.arguments[0]);
        value(*statement.arguments[1]);
        value(*statement.arguments[2]);
        if (code != 3)
            fail("Only PROJECT2 of the top view (3) is supported");
        // The nested run starts from the environment's parameters alone, with its own
        // transformations and cuts. It does not see the 2D script's variables, but it appends to
        // the same out_. It runs with a null model3D, so a PROJECT2 inside the 3D script fails.
        Environment plan = environment_;
        plan.view = ViewType::FloorPlan;
        Run(*model3D, plan, out_).execute(nullptr);
    }

    fs::path libraryFile(const std::string& name) const {
        // Rejecting separators keeps the lookup to a file directly inside a library folder.
        if (name.empty() || name.find_first_of("/\\") != std::string::npos)
            fail("POINTCLOUD file not found in the library: " + name);
        // Folders are tried in order, and the first one holding a regular file wins. The
        // error_code makes a missing or unreadable folder count as "not here" rather than throw.
        for (const fs::path& folder : environment_.libraryFolders) {
            std::error_code code;
            if (fs::is_regular_file(folder / platform::pathFromUtf8(name), code))
                return folder / platform::pathFromUtf8(name);
        }
        fail("POINTCLOUD file not found in the library: " + name);
    }

    void pointCloud(const std::string& name) {
        const fs::path file = libraryFile(name);
        // Reader failures ("Invalid GSPC v2 cloud", "Cannot read native cloud") are rethrown as
        // script errors naming the file. libraryFile is called outside the try so that its own
        // error passes through unchanged.
        try {
            detail::NativeCloudReader reader(file);
            // current() cannot change while a cloud is drawn, so the product is built once per
            // cloud.
            const Affine toProject = placement_.then(current());
            // nextBatch refills one reused vector, so the reference is taken again for each batch.
            // An empty batch ends the loop.
            for (auto* batch = &reader.nextBatch(); !batch->empty(); batch = &reader.nextBatch())
                for (const detail::CloudRecord& record : *batch)
                    draw(toProject, record);
        } catch (const std::runtime_error& failure) {
            fail(std::string(failure.what()) + " " + name);
        }
    }

    void draw(const Affine& toProject, const detail::CloudRecord& record) {
        // Cuts were built in object coordinates, so they are tested before the placement is
        // applied. Every cut in force must keep the point.
        const Vector inObject = current().apply(record.x, record.y, record.z);
        for (const CutPlane& cut : cuts_)
            if (cut.removes(inObject))
                return;
        const Vector inProject = toProject.apply(record.x, record.y, record.z);
        out_.push_back({inProject[0], inProject[1], inProject[2], record.red, record.green, record.blue});
    }

    double value(const Expression& expression) const {
        const auto operand = [&](std::size_t i) { return value(*expression.operands[i]); };
        switch (expression.kind) {
        case Expression::Kind::Number: return expression.number;
        case Expression::Kind::Variable: {
            const auto found = variables_.find(expression.name);
            if (found == variables_.end())
                fail("Unknown variable " + expression.name);
            return found->second;
        }
        case Expression::Kind::Negate: return -operand(0);
        case Expression::Kind::Add: return operand(0) + operand(1);
        case Expression::Kind::Subtract: return operand(0) - operand(1);
        case Expression::Kind::Multiply: return operand(0) * operand(1);
        case Expression::Kind::Divide: {
            // The divisor is evaluated first and compared exactly with 0; a tiny nonzero divisor
            // still divides.
            const double divisor = operand(1);
            if (divisor == 0)
                fail("Division by zero");
            return operand(0) / divisor;
        }
        // Comparisons and logic yield 1 or 0, the same truth values IF tests against 0.
        case Expression::Kind::Equal: return operand(0) == operand(1) ? 1 : 0;
        case Expression::Kind::NotEqual: return operand(0) != operand(1) ? 1 : 0;
        case Expression::Kind::Less: return operand(0) < operand(1) ? 1 : 0;
        case Expression::Kind::LessEqual: return operand(0) <= operand(1) ? 1 : 0;
        case Expression::Kind::Greater: return operand(0) > operand(1) ? 1 : 0;
        case Expression::Kind::GreaterEqual: return operand(0) >= operand(1) ? 1 : 0;
        // && and || short-circuit, so the second operand is not evaluated, and cannot fail, when
        // the first decides the result.
        case Expression::Kind::And: return operand(0) != 0 && operand(1) != 0 ? 1 : 0;
        case Expression::Kind::Or: return operand(0) != 0 || operand(1) != 0 ? 1 : 0;
        case Expression::Kind::Max: {
            // MAX folds over any number of operands, starting from the first.
            double result = operand(0);
            for (std::size_t i = 1; i < expression.operands.size(); ++i)
                result = std::max(result, operand(i));
            return result;
        }
        }
        // Reached only for a kind outside the listed cases. It also keeps control from leaving the
        // function without a value.
        fail("Invalid expression");
    }

    // The program, the environment and the output are held by reference and must outlive the Run.
    const detail::Program& program_;
    const Environment& environment_;
    std::vector<ModelPoint>& out_;
    // Keys are upper-case names. The map is seeded by the constructor and extended by Assign.
    std::map<std::string, double> variables_;
    Affine placement_;
    Affine identity_;
    // A stack of cumulative systems, with the last one in force.
    std::vector<Affine> systems_;
    std::vector<CutPlane> cuts_;
    // The line of the statement being run, used in every failure message.
    int line_ = 0;
};

} // namespace

std::vector<ModelPoint> evaluateModel(const Script& script3D, const Environment& environment) {
    std::vector<ModelPoint> points;
    // A null model3D makes PROJECT2 in this script fail.
    Run(script3D.program(), environment, points).execute(nullptr);
    return points;
}

std::vector<ModelPoint> evaluateFloorPlan(const Script& script2D, const Script& script3D, Environment environment) {
    // The copy taken by value lets the view be forced without touching the caller's environment.
    // PROJECT2 then copies it again for the 3D run.
    environment.view = ViewType::FloorPlan;
    std::vector<ModelPoint> points;
    Run(script2D.program(), environment, points).execute(&script3D.program());
    return points;
}

Extent Extent::of(std::span<const ModelPoint> points) {
    Extent extent;
    for (const ModelPoint& p : points) {
        // The first point sets all six bounds and clears the empty flag. With no points the
        // default-constructed extent is returned unchanged.
        if (extent.empty) {
            extent = {p.x, p.y, p.z, p.x, p.y, p.z, false};
            continue;
        }
        extent.minX = std::min(extent.minX, p.x);
        extent.minY = std::min(extent.minY, p.y);
        extent.minZ = std::min(extent.minZ, p.z);
        extent.maxX = std::max(extent.maxX, p.x);
        extent.maxY = std::max(extent.maxY, p.y);
        extent.maxZ = std::max(extent.maxZ, p.z);
    }
    return extent;
}

} // namespace gdl_render
