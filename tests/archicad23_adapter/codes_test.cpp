// Every code the add-on hands Archicad names the same thing on both sides. Most of the add-on's
// numbers are also valid Archicad numbers of something else, so a code passed through unchanged
// would be accepted by Archicad and mean the wrong thing.
#include "archicad23_adapter/adapter.h"

#include <gtest/gtest.h>

namespace {

using namespace ac23adapter;

struct Pair {
    int32_t svx;
    int32_t archicad;
};

TEST(ElementTypes, MapBothWaysByName) {
    constexpr Pair kPairs[] = {
        {SVX_ELEMENT_OBJECT, archicad::kObjectId},
        {SVX_ELEMENT_WALL, archicad::kWallId},
    };
    for (const Pair& p : kPairs) {
        SCOPED_TRACE(p.svx);
        EXPECT_EQ(archicadElementType(p.svx), p.archicad);
        EXPECT_EQ(svxElementType(p.archicad), p.svx);
    }
}

TEST(ElementTypes, UnknownTypesHaveNoCounterpart) {
    // Archicad's 2 and 3 are not the add-on's wall and object, whatever the numbers suggest.
    for (const int32_t archicadType : {0, 2, 3, 5, 7, -1})
        EXPECT_EQ(svxElementType(archicadType), kSvxElementOther) << archicadType;
    for (const int32_t svxType : {0, 3, 6, -1})
        EXPECT_EQ(archicadElementType(svxType), std::nullopt) << svxType;
}

TEST(ParameterTypes, MapBothWaysByName) {
    constexpr Pair kPairs[] = {
        {SVX_PARAM_LENGTH, archicad::kParLength},
        {SVX_PARAM_REAL, archicad::kParRealNum},
        {SVX_PARAM_BOOLEAN, archicad::kParBoolean},
    };
    for (const Pair& p : kPairs) {
        SCOPED_TRACE(p.svx);
        EXPECT_EQ(archicadParameterType(p.svx), p.archicad);
        EXPECT_EQ(svxParameterType(p.archicad), p.svx);
    }
    // The trap the table exists for: the add-on's real number is Archicad's angle.
    EXPECT_NE(archicadParameterType(SVX_PARAM_REAL), archicad::kParAngle);
}

TEST(ParameterTypes, TypesTheAddOnDoesNotKnowStayOther) {
    for (const int32_t archicadType : {archicad::kParAngle, archicad::kParInteger, archicad::kParLightSw,
                                       archicad::kParColRGB, archicad::kParIntens, archicad::kParCString, 0, 99})
        EXPECT_EQ(svxParameterType(archicadType), kSvxParamOther) << archicadType;
    for (const int32_t svxType : {0, 1, SVX_PARAM_POINTER, 12, -1})
        EXPECT_EQ(archicadParameterType(svxType), std::nullopt) << svxType;
}

TEST(PartAndCommandParameterTypes, OnlyTheKnownOnesMap) {
    EXPECT_EQ(archicadPartType(SVX_PART_OBJECT), archicad::kLibObjectId);
    EXPECT_EQ(archicadCommandParameterType(SVX_PARAM_POINTER), archicad::kMdclParPointer);
    for (const int32_t other : {0, 1, 3, 5, -1}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(archicadPartType(other), std::nullopt);
        EXPECT_EQ(archicadCommandParameterType(other), std::nullopt);
    }
}

TEST(SectionTypes, GsmByteOrderBecomesArchicadsConstant) {
    struct Section {
        uint32_t svx;
        uint32_t archicad;
    };
    // Spelt out as characters here, so that the header's hexadecimal constants are checked too.
    constexpr Section kSections[] = {
        {SVX_FOURCC('T', 'X', 'T', 'C'), SVX_FOURCC('C', 'T', 'X', 'T')},
        {SVX_FOURCC('C', 'S', 'D', '3'), SVX_FOURCC('3', 'D', 'S', 'C')},
        {SVX_FOURCC('C', 'S', 'D', '2'), SVX_FOURCC('2', 'D', 'S', 'C')},
        {SVX_FOURCC('C', 'S', 'L', 'V'), SVX_FOURCC('V', 'L', 'S', 'C')},
        {SVX_FOURCC('D', 'R', 'A', 'P'), SVX_FOURCC('P', 'A', 'R', 'D')},
    };
    for (const Section& s : kSections) {
        SCOPED_TRACE(s.svx);
        EXPECT_EQ(archicadSectionType(s.svx), s.archicad);
        // Archicad's spelling is not the add-on's: it must not be translated a second time.
        EXPECT_EQ(archicadSectionType(s.archicad), std::nullopt);
    }
    for (const uint32_t other : {0u, SVX_FOURCC('P', 'C', 'I', 'N'), SVX_FOURCC('C', 'S', 'I', 'U')})
        EXPECT_EQ(archicadSectionType(other), std::nullopt) << other;
}

TEST(Menus, TheAddOnsDefaultIsNoSeparator) {
    EXPECT_EQ(archicadMenuFlags(1), archicad::kMenuFlagDefault);
    EXPECT_NE(archicadMenuFlags(1), archicad::kMenuFlagSeparatorBefore);
    EXPECT_EQ(archicadMenuFlags(0), archicad::kMenuFlagDefault);
    for (const int32_t unknown : {2, 3, 4, -1})
        EXPECT_EQ(archicadMenuFlags(unknown), std::nullopt) << unknown;

    EXPECT_EQ(archicadMenuPosition(0), archicad::kMenuCodeUserDef);
    for (const int32_t unknown : {1, 2, -1})
        EXPECT_EQ(archicadMenuPosition(unknown), std::nullopt) << unknown;
}

TEST(AddOnType, OnlyANormalAddOnIsRegistered) {
    constexpr Pair kPairs[] = {
        {SVX_ADDON_TYPE_NORMAL, archicad::kAddonNormal},
        {0, archicad::kAddonDontRegister},
        {2, archicad::kAddonDontRegister},
        {-1, archicad::kAddonDontRegister},
    };
    for (const Pair& p : kPairs)
        EXPECT_EQ(archicadAddOnType(p.svx), p.archicad) << p.svx;
}

} // namespace
