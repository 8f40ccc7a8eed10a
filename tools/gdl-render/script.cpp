// Parsing the GDL subset: one statement a line, block IF, the transformations, cut planes and
// POINTCLOUD that the generated library part uses, and the expressions they take.
#include "detail/program.h"
#include "gdl_render.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace gdl_render {

namespace detail {

// Every parse error has the form "<title> line N: what", where N counts every line of the text,
// including blank ones.
void throwScriptError(const std::string& title, int line, const std::string& what) {
    throw std::runtime_error(title + " line " + std::to_string(line) + ": " + what);
}

} // namespace detail

namespace {

using detail::Expression;
using detail::Statement;
using ExpressionPointer = std::unique_ptr<Expression>;

// Kind::End marks the end of a line; a default-constructed token is an End token.
struct Token {
    enum class Kind { Name, Number, Text, Symbol, End };
    Kind kind = Kind::End;
    std::string text; // names in upper case, symbols as written
    double number = 0;
};

// GDL names are case-insensitive, so a name token is compared only in its upper-case form.
std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

// A name may start with a letter, an underscore or a tilde. Digits are allowed only after the
// first character.
bool isNameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '~';
}

bool isNamePart(char c) {
    return isNameStart(c) || std::isdigit(static_cast<unsigned char>(c));
}

// The tokens of one line; "!" starts a comment.
class Lexer {
public:
    Lexer(std::string_view line, const std::string& title, int number) : line_(line), title_(title), number_(number) {}

    // The list always ends with an End token, so peek never reads past the vector even on an empty
    // or comment-only line.
    std::vector<Token> tokens() {
        std::vector<Token> result;
        while (true) {
            while (position_ < line_.size() && std::isspace(static_cast<unsigned char>(line_[position_])))
                ++position_;
            // A "!" ends the line only where a token could start; one inside quoted text is
            // consumed by next() as part of the text.
            if (position_ >= line_.size() || line_[position_] == '!')
                break;
            result.push_back(next());
        }
        result.push_back({});
        return result;
    }

private:
    Token next() {
        const char c = line_[position_];
        if (isNameStart(c)) {
            const std::size_t start = position_;
            while (position_ < line_.size() && isNamePart(line_[position_]))
                ++position_;
            // Names are upper-cased here, which lets later comparisons such as "IF" or "MAX" match
            // any spelling.
            return {Token::Kind::Name, upper(line_.substr(start, position_ - start)), 0};
        }
        // A leading dot also starts a number, so ".5" is read as 0.5, while a lone "." fails as an
        // invalid number.
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.')
            return number();
        // Text may be quoted with either quote mark and ends at the next mark of the same kind.
        // There is no escape, but the other mark may appear inside.
        if (c == '"' || c == '\'') {
            const std::size_t end = line_.find(c, position_ + 1);
            if (end == std::string_view::npos)
                detail::throwScriptError(title_, number_, "Unterminated text");
            Token token{Token::Kind::Text, std::string(line_.substr(position_ + 1, end - position_ - 1)), 0};
            position_ = end + 1;
            return token;
        }
        // Two-character symbols come first, so "<=" is taken whole rather than as "<" followed by
        // "=".
        for (std::string_view symbol : {"<>", "<=", ">=", "=", "<", ">", "+", "-", "*", "/", "(", ")", ","}) {
            if (line_.substr(position_, symbol.size()) == symbol) {
                position_ += symbol.size();
                return {Token::Kind::Symbol, std::string(symbol), 0};
            }
        }
        detail::throwScriptError(title_, number_, "Unexpected character '" + std::string(1, c) + "'");
    }

    // A number directly followed by a name character, as in "2X", is rejected instead of being
    // split into two tokens.
    Token number() {
        double value = 0;
        const char* begin = line_.data() + position_;
        const auto [end, error] = std::from_chars(begin, line_.data() + line_.size(), value);
        if (error != std::errc() || (end < line_.data() + line_.size() && isNamePart(*end)))
            detail::throwScriptError(title_, number_, "Invalid number");
        position_ += static_cast<std::size_t>(end - begin);
        return {Token::Kind::Number, {}, value};
    }

    std::string_view line_;
    const std::string& title_;
    int number_;
    std::size_t position_ = 0;
};

// Recursive descent over one line's tokens, loosest binding first: OR, AND, comparisons, sums,
// products, signs.
class LineParser {
public:
    LineParser(std::vector<Token> tokens, const std::string& title, int line)
        : tokens_(std::move(tokens)), title_(title), line_(line) {}

    const Token& peek() const { return tokens_[position_]; }
    bool atEnd() const { return peek().kind == Token::Kind::End; }
    // At the end, take returns the End token without advancing, so repeated calls stay at the end.
    Token take() { return atEnd() ? peek() : tokens_[position_++]; }

    // Names match too, which is how the keywords THEN, AND and OR are accepted.
    bool accept(std::string_view symbol) {
        const Token& token = peek();
        if ((token.kind == Token::Kind::Symbol || token.kind == Token::Kind::Name) && token.text == symbol) {
            ++position_;
            return true;
        }
        return false;
    }

    void expect(std::string_view symbol) {
        if (!accept(symbol))
            fail("Expected " + std::string(symbol));
    }

    void expectEnd() {
        if (!atEnd())
            fail("Unexpected " + describe(peek()));
    }

    [[noreturn]] void fail(const std::string& what) const { detail::throwScriptError(title_, line_, what); }

    // OR binds loosest and groups to the left: "A OR B OR C" becomes Or(Or(A, B), C).
    ExpressionPointer expression() {
        ExpressionPointer left = conjunction();
        while (accept("OR"))
            left = binary(Expression::Kind::Or, std::move(left), conjunction());
        return left;
    }

    // Requires exactly count comma-separated expressions and then the end of the line. For
    // example, ADD with "1, 2" fails at the missing comma, and with "1, 2, 3, 4" it fails at the
    // extra comma. All of these mistakes get the same message.
    std::vector<ExpressionPointer> arguments(std::size_t count, std::string_view command) {
        std::vector<ExpressionPointer> result;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0 && !accept(","))
                fail(std::string(command) + " takes " + std::to_string(count) + " values");
            if (atEnd())
                fail(std::string(command) + " takes " + std::to_string(count) + " values");
            result.push_back(expression());
        }
        if (accept(","))
            fail(std::string(command) + " takes " + std::to_string(count) + " values");
        expectEnd();
        return result;
    }

private:
    static std::string describe(const Token& token) {
        switch (token.kind) {
        case Token::Kind::Number: return "number";
        case Token::Kind::Text: return "text";
        case Token::Kind::End: return "end of line";
        default: return token.text;
        }
    }

    static ExpressionPointer binary(Expression::Kind kind, ExpressionPointer left, ExpressionPointer right) {
        auto node = std::make_unique<Expression>();
        node->kind = kind;
        node->operands.push_back(std::move(left));
        node->operands.push_back(std::move(right));
        return node;
    }

    ExpressionPointer conjunction() {
        ExpressionPointer left = comparison();
        while (accept("AND"))
            left = binary(Expression::Kind::And, std::move(left), comparison());
        return left;
    }

    // Comparisons chain left to right, so "a < b = c" becomes Equal(Less(a, b), c). Each operand
    // is a full sum.
    ExpressionPointer comparison() {
        ExpressionPointer left = sum();
        static const std::pair<std::string_view, Expression::Kind> kComparisons[] = {
            {"=", Expression::Kind::Equal},     {"<>", Expression::Kind::NotEqual},
            {"<", Expression::Kind::Less},      {"<=", Expression::Kind::LessEqual},
            {">", Expression::Kind::Greater},   {">=", Expression::Kind::GreaterEqual}};
        for (bool found = true; found;) {
            found = false;
            for (const auto& [symbol, kind] : kComparisons)
                if (peek().kind == Token::Kind::Symbol && accept(symbol)) {
                    left = binary(kind, std::move(left), sum());
                    found = true;
                    break;
                }
        }
        return left;
    }

    ExpressionPointer sum() {
        ExpressionPointer left = product();
        while (true) {
            if (peek().kind == Token::Kind::Symbol && accept("+"))
                left = binary(Expression::Kind::Add, std::move(left), product());
            else if (peek().kind == Token::Kind::Symbol && accept("-"))
                left = binary(Expression::Kind::Subtract, std::move(left), product());
            else
                return left;
        }
    }

    ExpressionPointer product() {
        ExpressionPointer left = sign();
        while (true) {
            if (peek().kind == Token::Kind::Symbol && accept("*"))
                left = binary(Expression::Kind::Multiply, std::move(left), sign());
            else if (peek().kind == Token::Kind::Symbol && accept("/"))
                left = binary(Expression::Kind::Divide, std::move(left), sign());
            else
                return left;
        }
    }

    // Signs bind tighter than products, so "-a * b" is Multiply(Negate(a), b), and "2 * -3"
    // parses. A unary plus leaves no node.
    ExpressionPointer sign() {
        if (peek().kind == Token::Kind::Symbol && accept("+"))
            return sign();
        if (peek().kind == Token::Kind::Symbol && accept("-")) {
            auto node = std::make_unique<Expression>();
            node->kind = Expression::Kind::Negate;
            node->operands.push_back(sign());
            return node;
        }
        return primary();
    }

    // A primary is one of four things: a number, a parenthesised expression, a MAX call or a
    // variable.
    ExpressionPointer primary() {
        Token token = take();
        auto node = std::make_unique<Expression>();
        if (token.kind == Token::Kind::Number) {
            node->number = token.number;
            return node;
        }
        if (token.kind == Token::Kind::Symbol && token.text == "(") {
            node = expression();
            expect(")");
            return node;
        }
        if (token.kind != Token::Kind::Name)
            fail("Unexpected " + describe(token));
        // A name directly followed by "(" is a call. Only MAX is accepted, and it takes one or
        // more comma-separated expressions.
        if (peek().kind == Token::Kind::Symbol && peek().text == "(") {
            if (token.text != "MAX")
                fail("Unsupported function " + token.text);
            take();
            node->kind = Expression::Kind::Max;
            do
                node->operands.push_back(expression());
            while (accept(","));
            expect(")");
            return node;
        }
        // NOT is reserved but has no operator, so any NOT in an expression is rejected.
        static const std::string_view kReserved[] = {"AND", "OR", "THEN", "IF", "ENDIF", "ELSE", "NOT"};
        for (std::string_view word : kReserved)
            if (token.text == word)
                fail("Unexpected " + token.text);
        node->kind = Expression::Kind::Variable;
        node->name = token.text;
        return node;
    }

    std::vector<Token> tokens_;
    const std::string& title_;
    int line_;
    std::size_t position_ = 0;
};

struct CommandShape {
    std::string_view name;
    Statement::Kind kind;
    std::size_t arguments;
};

// The number after each name is how many comma-separated values the command must have.
constexpr CommandShape kCommands[] = {
    {"ADD", Statement::Kind::Add, 3},       {"ADDZ", Statement::Kind::AddZ, 1},
    {"MUL", Statement::Kind::Mul, 3},       {"ROTX", Statement::Kind::RotX, 1},
    {"DEL", Statement::Kind::Del, 1},       {"CUTPLANE", Statement::Kind::CutPlane, 0},
    {"CUTEND", Statement::Kind::CutEnd, 0}, {"PROJECT2", Statement::Kind::Project2, 3},
};

// Keywords are tried before the command table, and the table before assignment. A variable named
// like a command, such as ADD, therefore cannot be assigned.
Statement parseStatement(LineParser& parser, const Token& first) {
    Statement statement;
    if (first.text == "IF") {
        statement.kind = Statement::Kind::If;
        statement.arguments.push_back(parser.expression());
        parser.expect("THEN");
        if (!parser.atEnd())
            parser.fail("Only the block form of IF is supported");
        return statement;
    }
    if (first.text == "ENDIF") {
        statement.kind = Statement::Kind::EndIf;
        parser.expectEnd();
        return statement;
    }
    if (first.text == "POINTCLOUD") {
        statement.kind = Statement::Kind::PointCloud;
        const Token file = parser.take();
        if (file.kind != Token::Kind::Text)
            parser.fail("POINTCLOUD takes one file name");
        parser.expectEnd();
        statement.name = file.text;
        return statement;
    }
    for (const CommandShape& command : kCommands)
        if (first.text == command.name) {
            statement.kind = command.kind;
            // Gives zero-argument commands a clearer message than arguments(0) would give for
            // trailing text.
            if (command.arguments == 0 && !parser.atEnd())
                parser.fail(std::string(command.name) + " with arguments is not supported");
            statement.arguments = parser.arguments(command.arguments, command.name);
            return statement;
        }
    // Any other name counts as an assignment only when "=" follows it; everything else is an
    // unsupported command.
    if (parser.peek().kind == Token::Kind::Symbol && parser.accept("=")) {
        statement.kind = Statement::Kind::Assign;
        statement.name = first.text;
        statement.arguments.push_back(parser.expression());
        parser.expectEnd();
        return statement;
    }
    parser.fail("Unsupported command " + first.text);
}

} // namespace

// Blocks are matched with a stack of the indices of open IF statements. At an ENDIF, the innermost
// IF records the index the ENDIF is about to take. For example, with IF at 0 and ADD at 1, the
// ENDIF is stored at 2 and statements[0].endIf becomes 2.
Script Script::parse(std::string_view text, std::string_view title) {
    auto program = std::make_shared<detail::Program>();
    program->title = std::string(title);
    std::vector<std::size_t> openIfs;
    int lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed, and a trailing newline adds no empty
        // line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        LineParser parser(Lexer(line, program->title, lineNumber).tokens(), program->title, lineNumber);
        // Blank and comment-only lines are skipped but still counted, so error line numbers match
        // the text.
        if (parser.atEnd())
            continue;
        const Token first = parser.take();
        if (first.kind != Token::Kind::Name)
            parser.fail("A statement starts with a command or a variable");
        Statement statement = parseStatement(parser, first);
        statement.line = lineNumber;
        if (statement.kind == Statement::Kind::If) {
            openIfs.push_back(program->statements.size());
        } else if (statement.kind == Statement::Kind::EndIf) {
            if (openIfs.empty())
                parser.fail("ENDIF without IF");
            program->statements[openIfs.back()].endIf = program->statements.size();
            openIfs.pop_back();
        }
        program->statements.push_back(std::move(statement));
    }
    // The error points at the innermost IF still open when the text ends.
    if (!openIfs.empty())
        detail::throwScriptError(program->title, program->statements[openIfs.back()].line, "IF without ENDIF");
    return Script(std::move(program));
}

} // namespace gdl_render
