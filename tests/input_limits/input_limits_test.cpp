// JSON from outside the program: nesting that would exhaust a stack fails as a parse error before
// anything is built, and parse errors quote little of the input. Messages show input escaped.
#include "input_limits/input_limits.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using quelmar::kMaxJsonDepth;

// Depth copies of open, then inner, then depth copies of close. For example, nested(2, "[", "1",
// "]") is "[[1]]".
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

// Returns the parse_error text, or "no failure" when parsing succeeds.
std::string parseFailure(std::string_view text) {
    try {
        quelmar::parseUntrustedJson(text);
    } catch (const json::parse_error& error) {
        return error.what();
    }
    return "no failure";
}

// nlohmann's dump throws type_error on invalid UTF-8, which makes it usable as a UTF-8 check.
bool isValidUtf8(const std::string& text) {
    try {
        const std::string ignored = json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

TEST(UntrustedJson, NestingUpToTheLimitParsesAndOneLevelMoreIsAParseError) {
    const std::string deepest = nested(kMaxJsonDepth, "[", "1", "]");
    // At exactly the limit, the result must equal the library's own parse.
    EXPECT_EQ(quelmar::parseUntrustedJson(deepest), json::parse(deepest));
    // One bracket more fails at column 257, the position of the bracket that crosses the limit.
    // Because the inner value is empty, the test does not rely on what comes after it.
    EXPECT_EQ(parseFailure(nested(kMaxJsonDepth + 1, "[", "", "]")),
              "[json.exception.parse_error.101] parse error at line 1, column 257: syntax error while parsing "
              "value - nesting deeper than 256 levels");
}

TEST(UntrustedJson, HostileNestingFailsWhereItCrossesTheLimit) {
    struct Case {
        std::string name;
        std::string text;
        std::string position;
    };
    // The prefix opens several objects itself, so the reported column counts those levels together
    // with the nested ones.
    const std::string key = "{\"ok\":true,\"value\":{\"bridge_export_key\":{\"schema\":1,\"x\":";
    const std::vector<Case> cases = {
        {"70,000 levels inside the export key", key + nested(70000, "{\"a\":", "1", "}") + "}}}",
         "line 1, column 1322"},
        {"30,000 levels in error details",
         "{\"ok\":false,\"details\":{\"details\":" + nested(30000, "[", "", "]") + "}}", "line 1, column 288"},
        {"32 MiB of open brackets", std::string(33554432, '['), "line 1, column 257"},
        {"brackets after line breaks", "\n\n" + nested(300, "[\n", "", "]"), "line 259, column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(parseFailure(c.text).find("parse error at " + c.position + ": syntax error while parsing value - "
                                            "nesting deeper than 256 levels"),
                  std::string::npos)
            << parseFailure(c.text);
    }
}

// Appends item until one more would reach size. Every item ends in a comma, so a final value and
// the closing bracket or brace are appended to keep the document otherwise valid.
std::string repeated(std::string_view open, std::string_view item, std::size_t size) {
    std::string text(open);
    while (text.size() + item.size() + 1 < size)
        text += item;
    text += open == "[" ? "0]" : "\"z\":0}";
    return text;
}

// A 32 MiB reply of tiny values would cost about a gigabyte once parsed.
TEST(UntrustedJson, DocumentsOfManyTinyValuesAreRefusedBeforeTheyAreBuilt) {
    // Each item is a tiny value, or a small nested one, repeated to fill 32 MiB. The limit must
    // trip on the number of values, not on depth.
    for (const std::string item : {"{},", "[],", "{\"a\":{}},", "[[[[[[[[[[]]]]]]]]]],"}) {
        SCOPED_TRACE(item);
        const std::string message = parseFailure(repeated("[", item, 33554432));
        EXPECT_NE(message.find("syntax error while parsing value - too many values for a document of "),
                  std::string::npos)
            << message;
    }
}

TEST(UntrustedJson, RealisticDocumentsOfAnySizeParse) {
    json layers = json::array();
    for (int i = 0; i < 20000; ++i)
        layers.push_back({{"id", std::to_string(i)},
                          {"name", "Sken " + std::to_string(i)},
                          {"count", 1200},
                          {"bounds", {{"min", {0, 0, 0}}, {"max", {10.5, 4, 3}}}},
                          {"visible", true}});
    const json state = {{"ok", true}, {"value", {{"busy", false}, {"layers", layers}}}};
    EXPECT_EQ(quelmar::parseUntrustedJson(state.dump()), state);
    EXPECT_EQ(quelmar::parseUntrustedJson("{\"busy\":false}"), json({{"busy", false}}));
    // A 32 MiB document made mostly of one string parses, so the value limit does not trip on size
    // alone.
    const std::string padding = "{\"padding\":\"" + std::string(33554400, ' ') + "\"}";
    EXPECT_EQ(quelmar::parseUntrustedJson(padding).at("padding").get_ref<const std::string&>().size(), 33554400u);
}

TEST(UntrustedJson, BracketsInsideStringsDoNotCountAsNesting) {
    // 5000 brackets inside a string, followed by an escaped quote and braces, must not count
    // toward depth, and the string must not end at the escaped quote.
    const std::string text = "{\"a\":\"" + std::string(5000, '[') + "\\\"{{{\",\"b\":[1]}";
    EXPECT_EQ(quelmar::parseUntrustedJson(text), json::parse(text));
}

TEST(UntrustedJson, OrdinaryParseErrorsKeepTheLibrarysWords) {
    // Includes empty input. For these errors the message must equal exactly what json::parse
    // reports.
    for (const std::string text : {"{\"ok\": true,", "[1,]", "\n {\"a\" 1}", "tru", "\"\\u12\"", ""}) {
        SCOPED_TRACE(text);
        std::string expected;
        try {
            const json ignored = json::parse(text);
        } catch (const json::parse_error& error) {
            expected = error.what();
        }
        EXPECT_EQ(parseFailure(text), expected);
    }
}

TEST(UntrustedJson, ParseErrorsQuoteABoundedEscapedPieceOfTheInput) {
    // An invalid byte after 1 MiB of text, and a string of control bytes that ends in an
    // incomplete sequence. Both must give a short message.
    const std::string hugeString = "[\"" + std::string(1 << 20, 'a') + "\xFF\"]";
    const std::string terminal = "[\"\x1B]0;owned\x07\r" + std::string(10, 'b') + "\xC3";
    for (const std::string& text : {hugeString, terminal}) {
        const std::string message = parseFailure(text);
        EXPECT_LT(message.size(), 600u);
        EXPECT_TRUE(isValidUtf8(message));
        // None of these control bytes may reach the message unescaped.
        EXPECT_EQ(message.find_first_of("\x1B\x07\r"), std::string::npos) << message;
        EXPECT_NE(message.find("syntax error while parsing value - invalid string"), std::string::npos) << message;
    }
}

TEST(QuotedInput, ControlCharactersAndInvalidUtf8AreEscapedAndLongInputIsCut) {
    struct Case {
        std::string input;
        std::string quoted;
    };
    // Valid multibyte UTF-8 passes unchanged. Control bytes, C1 controls, invalid bytes and
    // truncated sequences become \xHH per byte. Input over 256 bytes is cut with "...", and a
    // character that would cross byte 256 is dropped whole, as the last case shows with 255 bytes
    // plus a three-byte character.
    const std::vector<Case> cases = {
        {"plain 12.5e3", "plain 12.5e3"},
        {"Fa\xC3\xA7" "ade \xE2\x82\xAC \xF0\x9F\x98\x80", "Fa\xC3\xA7" "ade \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\x1B[2J\x07\r\n\t\x7F", "\\x1B[2J\\x07\\x0D\\x0A\\x09\\x7F"},
        {"\xC2\x9B" "31m", "\\xC2\\x9B31m"},               // C1 control sequence introducer
        {"\xFF\xC0\xAF\xED\xA0\x80", "\\xFF\\xC0\\xAF\\xED\\xA0\\x80"}, // not UTF-8, overlong, surrogate
        {"cut \xE2\x82", "cut \\xE2\\x82"},
        {std::string(300, 'x'), std::string(256, 'x') + "..."},
        {std::string(255, 'x') + "\xE2\x82\xAC", std::string(255, 'x') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(quelmar::quoteInput(c.input), c.quoted);
    }
}

TEST(PrintableText, MessagesPassUnchangedAndOnlyInputBytesAreEscapedOrCut) {
    // Plain text passes unchanged, while control and invalid bytes are escaped.
    EXPECT_EQ(quelmar::printableText("Cannot create native cloud"), "Cannot create native cloud");
    EXPECT_EQ(quelmar::printableText("Disk \x1B[31mfull\x07 \xFE"), "Disk \\x1B[31mfull\\x07 \\xFE");
    const std::string shown = quelmar::printableText("Selvox: " + std::string(50'000'000, 'z'));
    // A long message is cut to kMaxMessageBytes, followed by three dots.
    EXPECT_EQ(shown.size(), quelmar::kMaxMessageBytes + 3);
    EXPECT_TRUE(shown.starts_with("Selvox: zzz"));
    EXPECT_TRUE(shown.ends_with("z..."));
}

} // namespace
