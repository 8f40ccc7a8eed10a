// Archicad's numbers as the portable part spells them (adapter.h), held against the kit's own
// names. The portable part is compiled and tested without the kit, so a number copied wrongly
// there would pass every test and fail only in Archicad; here it stops the build instead.
#include "state.h"

#include "APIdefs_Goodies.h"

namespace ac23adapter::archicad {

static_assert(kErrorStart == APIErrorStart);
static_assert(kErrGeneral == APIERR_GENERAL);
static_assert(kErrMemFull == APIERR_MEMFULL);
static_assert(kErrCancel == APIERR_CANCEL);
static_assert(kErrBadId == APIERR_BADID);
static_assert(kErrBadIndex == APIERR_BADINDEX);
static_assert(kErrBadName == APIERR_BADNAME);
static_assert(kErrBadPars == APIERR_BADPARS);
static_assert(kErrBadPlatformSign == APIERR_BADPLATFORMSIGN);
static_assert(kErrBadValue == APIERR_BADVALUE);
static_assert(kErrBadElementType == APIERR_BADELEMENTTYPE);
static_assert(kErrNoSel == APIERR_NOSEL);
static_assert(kErrNoUserData == APIERR_NOUSERDATA);
static_assert(kErrModulCmdVersNotSupported == APIERR_MODULCMDVERSNOTSUPPORTED);
static_assert(kErrNoModuleData == APIERR_NOMODULEDATA);
static_assert(kErrNotSupported == APIERR_NOTSUPPORTED);
// isArchicadError takes every code up to this one for Archicad's.
static_assert(kErrLastCode == APIERR_MISSINGDEF);

static_assert(kWallId == API_WallID);
static_assert(kObjectId == API_ObjectID);

static_assert(kLibObjectId == APILib_ObjectID);

static_assert(kParInteger == APIParT_Integer);
static_assert(kParLength == APIParT_Length);
static_assert(kParAngle == APIParT_Angle);
static_assert(kParRealNum == APIParT_RealNum);
static_assert(kParLightSw == APIParT_LightSw);
static_assert(kParColRGB == APIParT_ColRGB);
static_assert(kParIntens == APIParT_Intens);
static_assert(kParCString == APIParT_CString);
static_assert(kParBoolean == APIParT_Boolean);
static_assert(kParSimple == API_ParSimple);
static_assert(kParArray == API_ParArray);
static_assert(kParNameSize == sizeof(API_AddParType::name));

static_assert(kSectParamDef == static_cast<uint32_t>(API_SectParamDef));
static_assert(kSect2DScript == static_cast<uint32_t>(API_Sect2DScript));
static_assert(kSect3DScript == static_cast<uint32_t>(API_Sect3DScript));
static_assert(kSectVLScript == static_cast<uint32_t>(API_SectVLScript));
static_assert(kSectComText == static_cast<uint32_t>(API_SectComText));

static_assert(kMenuCodeUserDef == MenuCode_UserDef);
static_assert(kMenuFlagDefault == MenuFlag_Default);
static_assert(kMenuFlagSeparatorBefore == MenuFlag_SeparatorBefore);

static_assert(kAddonDontRegister == APIAddon_DontRegister);
static_assert(kAddonNormal == APIAddon_Normal);

static_assert(kMdclParPointer == MDCLPar_pointer);

static_assert(kWinPlatformSign == static_cast<uint16_t>(GS::Win_Platform_Sign));

} // namespace ac23adapter::archicad

namespace ac23adapter {

// The table's text types are read as the kit's: char16_t buffers are handed to GS::UniString
// and back unit by unit.
static_assert(sizeof(char16_t) == sizeof(GS::uchar_t));
// Archicad's codes cross the table unchanged.
static_assert(sizeof(SvxError) == sizeof(GSErrCode));

} // namespace ac23adapter
