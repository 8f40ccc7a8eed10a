// The add-on names element, part, parameter and section kinds with numbers of its own; Archicad's
// differ for most of them, so every code crosses through a table by name and nothing is cast.
#include "archicad23_adapter/adapter.h"

namespace ac23adapter {
namespace {

template <class From, class To>
struct CodePair {
    From svx;
    To archicad;
};

constexpr CodePair<int32_t, int32_t> kElementTypes[] = {
    {SVX_ELEMENT_OBJECT, archicad::kObjectId},
    {SVX_ELEMENT_WALL, archicad::kWallId},
};

// SVX_PARAM_REAL is 3, which in Archicad is an angle: passed through, a real number would be
// shown and scaled as degrees.
constexpr CodePair<int32_t, int32_t> kParameterTypes[] = {
    {SVX_PARAM_LENGTH, archicad::kParLength},
    {SVX_PARAM_REAL, archicad::kParRealNum},
    {SVX_PARAM_BOOLEAN, archicad::kParBoolean},
};

// The add-on writes a section code as the four bytes of a .gsm file; Archicad's constants are
// the same four characters read the other way round.
constexpr CodePair<uint32_t, uint32_t> kSectionTypes[] = {
    {SVX_FOURCC('T', 'X', 'T', 'C'), archicad::kSectComText},
    {SVX_FOURCC('C', 'S', 'D', '3'), archicad::kSect3DScript},
    {SVX_FOURCC('C', 'S', 'D', '2'), archicad::kSect2DScript},
    {SVX_FOURCC('C', 'S', 'L', 'V'), archicad::kSectVLScript},
    {SVX_FOURCC('D', 'R', 'A', 'P'), archicad::kSectParamDef},
};

// The add-on knows one placement of its menu, Archicad's default one; it asks for it with 1 (and
// 0 asks for nothing else). Archicad's 1 would put a separator before the menu instead.
constexpr CodePair<int32_t, int32_t> kMenuFlags[] = {
    {0, archicad::kMenuFlagDefault},
    {1, archicad::kMenuFlagDefault},
};

template <class From, class To, std::size_t N>
std::optional<To> toArchicad(const CodePair<From, To> (&table)[N], From svx) {
    for (const CodePair<From, To>& pair : table)
        if (pair.svx == svx)
            return pair.archicad;
    return std::nullopt;
}

template <class From, class To, std::size_t N>
std::optional<From> toSvx(const CodePair<From, To> (&table)[N], To archicadCode) {
    for (const CodePair<From, To>& pair : table)
        if (pair.archicad == archicadCode)
            return pair.svx;
    return std::nullopt;
}

} // namespace

std::optional<int32_t> archicadElementType(int32_t svxType) {
    return toArchicad(kElementTypes, svxType);
}

int32_t svxElementType(int32_t archicadType) {
    return toSvx(kElementTypes, archicadType).value_or(kSvxElementOther);
}

std::optional<int32_t> archicadPartType(int32_t svxType) {
    if (svxType == SVX_PART_OBJECT)
        return archicad::kLibObjectId;
    return std::nullopt;
}

std::optional<int32_t> archicadParameterType(int32_t svxType) {
    return toArchicad(kParameterTypes, svxType);
}

int32_t svxParameterType(int32_t archicadType) {
    return toSvx(kParameterTypes, archicadType).value_or(kSvxParamOther);
}

std::optional<int32_t> archicadCommandParameterType(int32_t svxType) {
    if (svxType == SVX_PARAM_POINTER)
        return archicad::kMdclParPointer;
    return std::nullopt;
}

std::optional<uint32_t> archicadSectionType(uint32_t svxCode) {
    return toArchicad(kSectionTypes, svxCode);
}

std::optional<int32_t> archicadMenuFlags(int32_t svxFlags) {
    return toArchicad(kMenuFlags, svxFlags);
}

std::optional<int32_t> archicadMenuPosition(int32_t svxPosition) {
    if (svxPosition == 0)
        return archicad::kMenuCodeUserDef;
    return std::nullopt;
}

// An answer the adapter does not know registers nothing: an add-on that cannot say plainly that
// it is usable is not loaded into Archicad's menus.
int32_t archicadAddOnType(int32_t svxType) {
    return svxType == SVX_ADDON_TYPE_NORMAL ? archicad::kAddonNormal : archicad::kAddonDontRegister;
}

} // namespace ac23adapter
