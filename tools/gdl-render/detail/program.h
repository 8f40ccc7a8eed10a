// The parsed form of a script: statements with their line numbers and expression trees.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace gdl_render::detail {

struct Expression {
    enum class Kind { Number, Variable, Negate, Add, Subtract, Multiply, Divide, Equal, NotEqual, Less, LessEqual,
                      Greater, GreaterEqual, And, Or, Max };
    Kind kind = Kind::Number;
    double number = 0;
    std::string name; // a variable's name in upper case
    std::vector<std::unique_ptr<Expression>> operands;
};

struct Statement {
    enum class Kind { Assign, Add, AddZ, Mul, RotX, Del, CutPlane, CutEnd, If, EndIf, PointCloud, Project2 };
    Kind kind = Kind::Assign;
    int line = 0;
    std::string name; // the assigned variable (upper case) or the POINTCLOUD file
    std::vector<std::unique_ptr<Expression>> arguments;
    std::size_t endIf = 0; // for IF: the index of its ENDIF
};

struct Program {
    std::string title;
    std::vector<Statement> statements;
};

// "<title> line N: <what>", the one form of every script failure.
[[noreturn]] void throwScriptError(const std::string& title, int line, const std::string& what);

} // namespace gdl_render::detail
