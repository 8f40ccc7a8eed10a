/*
 * Tests the text helpers: UTF-8 and UTF-16 conversion both ways, path conversion, hex and identity
 * strings, and quoting of a single command-line argument. The strict conversions throw
 * std::runtime_error carrying exactly the message the caller passed, and failureOf turns that into
 * a string to compare. utf16ToUtf8Replacing is the lenient form used for text shown to a person.
 * Quoting is checked against splitOne, a local model of the Windows splitting rules, and on
 * Windows also against CommandLineToArgvW applied to a whole joined line.
 */
#include "platform/text.h"

#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

// Returns what() of a std::runtime_error that call throws, or "no failure" if it returns. Any
// other exception escapes and fails the test.
std::string failureOf(auto call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no failure";
}

TEST(Utf16, RoundTripsEveryPlane) {
    // Holds a two-byte, a three-byte and a four-byte UTF-8 sequence; the last becomes a surrogate
    // pair in UTF-16.
    const std::string text = "Local\\selvox-mcp-Zürich-\u20ac-🏗";
    const std::u16string wide = platform::utf8ToUtf16(text, "bad");
    EXPECT_EQ(wide, u"Local\\selvox-mcp-Zürich-\u20ac-🏗");
    EXPECT_EQ(platform::utf16ToUtf8(wide, "bad"), text);
    EXPECT_EQ(platform::utf8ToUtf16("", "bad"), u"");
    EXPECT_EQ(platform::utf16ToUtf8(u"", "bad"), "");
}

TEST(Utf16, InvalidUtf8FailsWithTheCallersMessage) {
    const std::string kCases[] = {
        "\xff",             // never a lead byte
        "a\xc0\xaf",        // overlong slash
        "\xed\xa0\x80",     // an encoded surrogate
        "\xe2\x82",         // cut short
        "\xf4\x90\x80\x80", // beyond U+10FFFF
        "\x80",             // a continuation byte alone
    };
    for (const std::string& text : kCases) {
        SCOPED_TRACE(testing::PrintToString(text));
        // The message must be exactly the caller's, with nothing added.
        EXPECT_EQ(failureOf([&] { platform::utf8ToUtf16(text, "Invalid UTF-8 path"); }), "Invalid UTF-8 path");
    }
}

TEST(Utf16, LoneSurrogatesNeverPassThrough) {
    // The cases are a lone high surrogate, a lone low one after text, a high one followed by a
    // non-surrogate, and a low one placed before a high one.
    const std::u16string kCases[] = {std::u16string(1, char16_t(0xD800)), u"a" + std::u16string(1, char16_t(0xDC00)),
                                     std::u16string{char16_t(0xDBFF), u'x'}, std::u16string{char16_t(0xDC00), char16_t(0xD800)}};
    for (const std::u16string& text : kCases)
        EXPECT_EQ(failureOf([&] { platform::utf16ToUtf8(text, "Invalid UTF-16 text"); }), "Invalid UTF-16 text");
    // Text only shown to a person gets U+FFFD for each lone surrogate, and keeps the rest.
    const std::string kShown[] = {"\uFFFD", "a\uFFFD", "\uFFFDx", "\uFFFD\uFFFD"};
    // kShown lines up with kCases by index: each lone surrogate becomes one U+FFFD.
    for (std::size_t i = 0; i < std::size(kCases); ++i)
        EXPECT_EQ(platform::utf16ToUtf8Replacing(kCases[i]), kShown[i]);
    EXPECT_EQ(platform::utf16ToUtf8Replacing(u"Zürich \U0001F3D7"), "Zürich \U0001F3D7");
}

TEST(Utf8Paths, NonAsciiPathsKeepTheirText) {
    const std::string text = "/tmp/Zürich/čtvrť/🏗 rev-1";
    // The filename and parent_path checks show that the path splits at the right separators around
    // non-ASCII parts.
    const std::filesystem::path path = platform::pathFromUtf8(text);
    EXPECT_EQ(platform::utf8FromPath(path), text);
    EXPECT_EQ(platform::utf8FromPath(path.filename()), "🏗 rev-1");
    EXPECT_EQ(platform::utf8FromPath(path.parent_path()), "/tmp/Zürich/čtvrť");
}

TEST(Identities, HexTextIsLowerCaseTwoDigitsPerByte) {
    const std::byte bytes[] = {std::byte{0x00}, std::byte{0x0f}, std::byte{0xa5}, std::byte{0xff}};
    // Each byte gives two lower-case digits with its leading zero kept, so 0x0f gives 0f.
    EXPECT_EQ(platform::hexText(bytes), "000fa5ff");
    EXPECT_EQ(platform::hexText({}), "");
}

TEST(Identities, NewIdentityIsFresh32DigitLowercaseHex) {
    const std::string first = platform::newIdentity();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two calls differing shows that each identity is freshly drawn.
    EXPECT_NE(first, platform::newIdentity());
}

TEST(Identities, NewGuidIsAnUpperCaseVersion4Uuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string guid = platform::newGuid();
        ASSERT_EQ(guid.size(), 36u);
        for (std::size_t at = 0; at < guid.size(); ++at) {
            // Dashes at 8, 13, 18 and 23 give the 8-4-4-4-12 layout.
            if (at == 8 || at == 13 || at == 18 || at == 23)
                EXPECT_EQ(guid[at], '-') << guid;
            else
                EXPECT_NE(std::string_view("0123456789ABCDEF").find(guid[at]), std::string_view::npos) << guid;
        }
        // Position 14 is the version digit. Position 19 carries the variant, whose top bits 10
        // allow only 8, 9, A or B.
        EXPECT_EQ(guid[14], '4') << guid;
        EXPECT_NE(std::string_view("89AB").find(guid[19]), std::string_view::npos) << guid;
        seen.insert(guid);
    }
    // All 64 draws must be distinct.
    EXPECT_EQ(seen.size(), 64u);
}

// What the standard Windows argument splitting makes of one quoted argument: inside quotes, 2n
// backslashes before a quote are n backslashes and the quote ends the argument; 2n+1 are n
// backslashes and a literal quote; backslashes elsewhere are literal.
std::string splitOne(std::string_view line) {
    // Only an argument wrapped in quotes is modelled; the loop starts after the opening quote.
    EXPECT_TRUE(line.size() >= 2 && line.front() == '"' && line.back() == '"') << line;
    std::string text;
    // Backslashes are counted, not copied, until the next character decides what they mean.
    std::size_t backslashes = 0;
    for (std::size_t i = 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // For example, three backslashes then a quote give one backslash and a literal quote,
            // while two then a quote give one backslash and end the argument.
            text.append(backslashes / 2, '\\');
            if (backslashes % 2 == 0) {
                // An even run may come only before the final quote; anywhere else, quoting left
                // text outside the argument.
                EXPECT_EQ(i + 1, line.size()) << "the argument ends early: " << line;
                return text;
            }
            text.push_back('"');
        } else {
            // A run not followed by a quote is copied as it stands.
            text.append(backslashes, '\\');
            text.push_back(c);
        }
        backslashes = 0;
    }
    // Reached only when no unescaped quote closes the line.
    ADD_FAILURE() << "no closing quote: " << line;
    return text;
}

TEST(QuoteArgument, QuotesSoThatSplittingGivesTheTextBack) {
    struct Case {
        std::string_view text;
        std::string_view quoted;
    };
    constexpr Case kCases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {R"(C:\out\)", R"("C:\out\\")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(with space)", R"("with space")"},
        {R"(\\server\share\rev-1)", R"("\\server\share\rev-1")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(\)", R"("\\")"},
        {"Zürich 🏗", "\"Zürich 🏗\""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const std::string quoted = platform::quoteArgument(c.text);
        EXPECT_EQ(quoted, c.quoted);
        // Both the exact quoted form and its split are checked, so a different but still valid
        // quoting fails the first check.
        EXPECT_EQ(splitOne(quoted), c.text);
    }
}

#ifdef _WIN32
// The system's own splitting, as the bridge's C runtime does it, of a whole command line joined from
// quoted arguments: every argument comes back unchanged and none runs into the next.
TEST(QuoteArgument, CommandLineToArgvWGivesEveryArgumentBack) {
    // Adds cases absent from the list above: a double backslash, an argument of two quotes, a tab,
    // a trailing quote, a spaced path ending in backslashes, and an option-like word.
    const std::vector<std::string> arguments = {
        "", "plain", R"(C:\out\)", R"(a\\"b)", "with space", R"(\\server\share\rev-1)", R"(say "hi")",
        R"(\)", R"(\\)", R"("")", "tab\there", R"(ends in quote")", R"(C:\Program Files\x\\)", "Zürich 🏗",
        "--output"};
    // The program path comes first, quoted the same way, and must come back as split[0].
    std::string line = platform::quoteArgument(R"(C:\add-on\selvox_archicad_bridge.exe)");
    for (const std::string& argument : arguments) {
        line.push_back(' ');
        line += platform::quoteArgument(argument);
    }
    const std::u16string wide = platform::utf8ToUtf16(line, "bad test text");
    int count = 0;
    // CommandLineToArgvW takes UTF-16, hence the conversion; the cast fits because wchar_t is 16
    // bits on Windows.
    LPWSTR* split = ::CommandLineToArgvW(reinterpret_cast<LPCWSTR>(wide.c_str()), &count);
    ASSERT_NE(split, nullptr);
    // One entry more than the arguments, for the program path.
    ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1);
    EXPECT_EQ(std::wstring(split[0]), LR"(C:\add-on\selvox_archicad_bridge.exe)");
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::wstring_view got(split[i + 1]);
        EXPECT_EQ(platform::utf16ToUtf8(std::u16string(got.begin(), got.end()), "bad test text"), arguments[i]);
    }
    ::LocalFree(split);
}
#endif

} // namespace
