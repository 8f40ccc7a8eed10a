// The add-on compares element GUIDs as text, so each GUID must come to it in one spelling,
// whatever spelling Archicad gave it.
#include "archicad23_adapter/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace ac23adapter;

// The field is zeroed first, so shorter text stays terminated; text that fills the field is copied
// with no terminator. This builds an add-on GUID directly, without going through svxGuid.
SvxGuid guidOf(std::string_view text) {
    SvxGuid guid{};
    std::memcpy(guid.text, text.data(), std::min(text.size(), sizeof guid.text));
    return guid;
}

// The one spelling the add-on sees: 36 characters, upper-case digits, dashes, no braces.
constexpr std::string_view kCanonical = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";

// Upper, lower and mixed case, with or without a single pair of braces, must all come out as
// kCanonical.
TEST(Guids, ArchicadsSpellingsBecomeOne) {
    constexpr std::string_view kSpellings[] = {
        "0A1B2C3D-4E5F-6789-ABCD-EF0123456789",
        "0a1b2c3d-4e5f-6789-abcd-ef0123456789",
        "{0a1B2c3D-4E5f-6789-aBcD-eF0123456789}",
        "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}",
    };
    for (const std::string_view text : kSpellings) {
        SCOPED_TRACE(text);
        const std::optional<SvxGuid> guid = svxGuid(text);
        ASSERT_TRUE(guid);
        EXPECT_EQ(std::string_view(guid->text), kCanonical);
        // Terminated, and nothing after the terminator.
        for (std::size_t i = kCanonical.size(); i < sizeof guid->text; ++i)
            EXPECT_EQ(guid->text[i], '\0') << i;
    }
}

// Only the 8-4-4-4-12 pattern of hexadecimal digits is accepted, optionally inside exactly one
// matching pair of braces; spaces, other brackets, doubled braces and misplaced dashes are
// refused.
TEST(Guids, RefusesWhatIsNoGuid) {
    constexpr std::string_view kNotGuids[] = {
        "",
        "{}",
        "0A1B2C3D-4E5F-6789-ABCD-EF012345678",    // one digit short
        "0A1B2C3D-4E5F-6789-ABCD-EF01234567890",  // one digit too many
        "0A1B2C3D4E5F6789ABCDEF0123456789",       // no dashes
        "0A1B2C3D4-E5F-6789-ABCD-EF012345678",    // a dash out of place
        "0A1B2C3D-4E5F-6789-ABCD_EF0123456789",
        "0A1B2C3D-4E5F-6789-ABCD-EF012345678G",   // no hexadecimal digit
        "0A1B2C3D-4E5F-6789-ABCD-EF012345678 ",
        " 0A1B2C3D-4E5F-6789-ABCD-EF0123456789",
        "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789",  // one brace
        "0A1B2C3D-4E5F-6789-ABCD-EF0123456789}",
        "}0A1B2C3D-4E5F-6789-ABCD-EF0123456789{",
        "(0A1B2C3D-4E5F-6789-ABCD-EF0123456789)",
        "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789)",
        "[0A1B2C3D-4E5F-6789-ABCD-EF0123456789}",
        "{{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}}",
        "0A1B2C3D-4E5F-6789-ABCD-EF012345\0" "789",
    };
    // PrintToString makes the embedded terminator in the last case visible in the failure message;
    // that case has 36 characters, so svxGuid must check every character rather than stop at a
    // terminator.
    for (const std::string_view text : kNotGuids)
        EXPECT_EQ(svxGuid(text), std::nullopt) << ::testing::PrintToString(std::string(text));
}

// archicadGuidText writes upper-case without braces, whether the add-on's text was lower-case or
// came through svxGuid.
TEST(Guids, AddOnGuidsGoBackAsArchicadReadsThem) {
    EXPECT_EQ(archicadGuidText(guidOf(kCanonical)), std::string(kCanonical));
    EXPECT_EQ(archicadGuidText(guidOf("0a1b2c3d-4e5f-6789-abcd-ef0123456789")), std::string(kCanonical));
    EXPECT_EQ(archicadGuidText(guidOf("00000000-0000-0000-0000-000000000000")),
              "00000000-0000-0000-0000-000000000000");

    const std::optional<SvxGuid> parsed = svxGuid("{0a1b2c3d-4e5f-6789-abcd-ef0123456789}");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(archicadGuidText(*parsed), std::string(kCanonical));
}

TEST(Guids, AnAddOnGuidThatIsNoGuidIsRefused) {
    // A GUID's digits with no terminator anywhere in the field.
    SvxGuid unterminated{};
    // Every byte of the field is 'A' apart from the canonical digits, so no terminator exists
    // anywhere in it.
    std::memset(unterminated.text, 'A', sizeof unterminated.text);
    std::memcpy(unterminated.text, kCanonical.data(), kCanonical.size());
    EXPECT_EQ(archicadGuidText(unterminated), std::nullopt);

    // Braces and trailing characters are refused here although svxGuid accepts braces: the add-on
    // side must already hold the canonical form.
    for (const std::string_view text : {std::string_view(""), std::string_view("0A1B2C3D-4E5F-6789-ABCD-EF012345678"),
                                        std::string_view("{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}"),
                                        std::string_view("0A1B2C3D-4E5F-6789-ABCD-EF0123456789X")})
        EXPECT_EQ(archicadGuidText(guidOf(text)), std::nullopt) << text;
}

} // namespace

