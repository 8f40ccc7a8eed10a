// Text crosses between the add-on's UTF-8 and Archicad's UTF-16 exactly or not at all, and a text
// cut to fit a buffer loses whole characters only.
#include "archicad23_adapter/adapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ac23adapter;
using namespace std::string_view_literals;

struct Encoded {
    std::string_view utf8;
    std::u16string_view utf16;
};

// The expected UTF-16 is the compiler's own encoding of each character.
constexpr Encoded kTexts[] = {
    {"", u""},
    {"Selvox", u"Selvox"},
    {"a\0b"sv, u"a\0b"sv},
    {"\x7F", u"\u007F"},
    {"\xC2\x80", u"\u0080"},
    {"\xDF\xBF", u"\u07FF"},
    {"\xE0\xA0\x80", u"\u0800"},
    {"\xED\x9F\xBF", u"\uD7FF"},
    {"\xEE\x80\x80", u"\uE000"},
    {"\xEF\xBF\xBF", u"\uFFFF"},
    {"\xF0\x90\x80\x80", u"\U00010000"},
    {"\xF0\x9F\x98\x80", u"\U0001F600"},
    {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"V\xC3\xBD\xC5\xA1ka \xC5\x99" "ezu 100 \xE2\x82\xAC", u"Výška řezu 100 €"},
};

TEST(Text, ConvertsBothWaysExactly) {
    for (const Encoded& t : kTexts) {
        SCOPED_TRACE(std::string(t.utf8));
        EXPECT_EQ(utf16FromUtf8(t.utf8), std::u16string(t.utf16));
        EXPECT_EQ(utf8FromUtf16(t.utf16), std::string(t.utf8));
    }
}

TEST(Text, RefusesWhatIsNotUtf8) {
    constexpr std::string_view kInvalid[] = {
        "\xC0\x80",         // overlong NUL
        "\xC1\xBF",         // overlong ASCII
        "\xE0\x80\x80",     // overlong in three bytes
        "\xE0\x9F\xBF",     // U+07FF in three bytes
        "\xF0\x8F\xBF\xBF", // U+FFFF in four bytes
        "\xED\xA0\x80",     // a high surrogate
        "\xED\xBF\xBF",     // a low surrogate
        "\xED\xA0\xBD\xED\xB8\x80", // a surrogate pair spelt as two characters (CESU-8)
        "\xF4\x90\x80\x80", // beyond U+10FFFF
        "\xF5\x80\x80\x80",
        "\xF8\x88\x80\x80\x80",
        "\xFF",
        "\x80",             // a continuation with no lead
        "a\xBF",
        "\xC3",             // cut short
        "\xE2\x82",
        "\xF0\x9F\x98",
        "\xC3(",            // a lead followed by no continuation
        "\xE2(\xAC",
        "\xF0\x9F(\x80",
    };
    for (const std::string_view text : kInvalid) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_EQ(utf16FromUtf8(text), std::nullopt);
    }
}

TEST(Text, RefusesWhatIsNotUtf16) {
    const std::u16string kInvalid[] = {
        {char16_t(0xD800)},
        {char16_t(0xDBFF)},
        {char16_t(0xDC00)},
        {char16_t(0xDFFF)},
        {u'a', char16_t(0xD83D)},                   // a high surrogate at the end
        {char16_t(0xD83D), u'a'},                   // a high surrogate before no low one
        {char16_t(0xDE00), char16_t(0xD83D)},       // a pair the wrong way round
        {char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
    };
    for (const std::u16string& text : kInvalid) {
        SCOPED_TRACE(text.size());
        EXPECT_EQ(utf8FromUtf16(text), std::nullopt);
    }
}

TEST(Text, MeasuresTerminatedUtf16) {
    EXPECT_EQ(utf16Length(nullptr), 0u);
    EXPECT_EQ(utf16Length(u""), 0u);
    EXPECT_EQ(utf16Length(u"ab\U0001F600c"), 5u);
}

// A buffer larger than it says, so that a write past `size` shows.
constexpr std::size_t kSlack = 8;

// "a", then a character of two, three and four bytes: 10 bytes in all.
constexpr std::string_view kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

TEST(Text, CopyingUtf8CutsOnlyBetweenCharacters) {
    struct Cut {
        std::string_view text;
        std::size_t size;
        std::string_view copied;
    };
    constexpr Cut kCuts[] = {
        {"abc", 3, "ab"},
        {"abc", 4, "abc"},
        {kMixed, 1, ""},
        {kMixed, 2, "a"},
        {kMixed, 3, "a"},                                // the two-byte character does not fit
        {kMixed, 4, "a\xC3\xA9"},
        {kMixed, 5, "a\xC3\xA9"},                        // nor the three-byte one, by two bytes
        {kMixed, 6, "a\xC3\xA9"},                        // nor by one
        {kMixed, 7, "a\xC3\xA9\xE2\x82\xAC"},
        {kMixed, 8, "a\xC3\xA9\xE2\x82\xAC"},            // the four-byte one is cut after 1, 2, 3 bytes
        {kMixed, 9, "a\xC3\xA9\xE2\x82\xAC"},
        {kMixed, 10, "a\xC3\xA9\xE2\x82\xAC"},
        {kMixed, 11, kMixed},
        {kMixed, 64, kMixed},
        {"\xF0\x9F\x98\x80", 4, ""},
    };
    for (const Cut& c : kCuts) {
        SCOPED_TRACE(c.size);
        std::vector<char> buffer(c.size + kSlack, '#');
        const std::size_t written = copyUtf8(c.text, buffer.data(), c.size);
        EXPECT_EQ(std::string_view(buffer.data(), written), c.copied);
        EXPECT_EQ(buffer[written], '\0');
        for (std::size_t i = c.size; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#') << "written past the buffer at " << i;
    }
}

TEST(Text, CopyingUtf16NeverSplitsASurrogatePair) {
    constexpr std::u16string_view kText = u"a\U0001F600b";
    struct Cut {
        std::size_t size;
        std::u16string_view copied;
    };
    constexpr Cut kCuts[] = {
        {1, u""},
        {2, u"a"},
        {3, u"a"}, // the pair does not fit whole
        {4, u"a\U0001F600"},
        {5, kText},
        {40, kText},
    };
    for (const Cut& c : kCuts) {
        SCOPED_TRACE(c.size);
        std::vector<char16_t> buffer(c.size + kSlack, u'#');
        const std::size_t written = copyUtf16(kText, buffer.data(), c.size);
        EXPECT_EQ(std::u16string_view(buffer.data(), written), c.copied);
        EXPECT_EQ(buffer[written], u'\0');
        for (std::size_t i = c.size; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], u'#') << "written past the buffer at " << i;
    }
}

TEST(Text, CopyingIntoNoBufferWritesNothing) {
    char bytes[1] = {'#'};
    EXPECT_EQ(copyUtf8("abc", bytes, 0), 0u);
    EXPECT_EQ(bytes[0], '#');
    char16_t units[1] = {u'#'};
    EXPECT_EQ(copyUtf16(u"abc", units, 0), 0u);
    EXPECT_EQ(units[0], u'#');
    EXPECT_EQ(copyUtf8("abc", nullptr, 4), 0u);
    EXPECT_EQ(copyUtf16(u"abc", nullptr, 4), 0u);
}

TEST(Text, ReportLinesPrintThemselves) {
    struct Line {
        std::string_view text;
        std::string_view format;
    };
    constexpr Line kLines[] = {
        {"", ""},
        {"Import done", "Import done"},
        {"100%", "100%%"},
        {"%s%d%n", "%%s%%d%%n"},
        {"%%", "%%%%"},
    };
    for (const Line& l : kLines)
        EXPECT_EQ(literalFormat(l.text), l.format) << l.text;
}

TEST(Text, ParameterNamesFitArchicadsField) {
    const std::string longest(archicad::kParNameSize - 1, 'x');
    for (const std::string_view name : {"A"sv, "svx_plan_clip"sv, "ZZYZX"sv, std::string_view(longest)})
        EXPECT_EQ(archicadParameterName(name), std::string(name)) << name;

    const std::string tooLong(archicad::kParNameSize, 'x');
    for (const std::string_view name : {""sv, std::string_view(tooLong), "cut height"sv, "tab\t"sv, "v\xC3\xBD\xC5\xA1ka"sv,
                                        "del\x7F"sv, "nul\0"sv})
        EXPECT_EQ(archicadParameterName(name), std::nullopt) << ::testing::PrintToString(std::string(name));
}

} // namespace
