// The Archicad 23 adapter's translations: everything between the host table of the add-on and
// Archicad's own API that can be decided without Archicad. The module Archicad loads (the thin
// part in acapi/, built with MSVC and Archicad's kit) calls ACAPI_* and hands values to these
// functions; here they are compiled and tested on every system.
//
// Archicad's own numbers appear below as constants named after the kit's names. They are not
// taken on trust: the thin part checks each one against the kit's headers with static_assert,
// and that check runs on every CI run.
//
// This header and its sources must also build as C++17 with MSVC v141 (Visual Studio 2017),
// the toolset of Archicad 23 add-ons.
#pragma once

#include "archicad23/host/host_api.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ac23adapter {

// ---- Archicad's values (checked against the kit by the thin part) -----------------------------

namespace archicad {

constexpr int32_t kErrorStart = static_cast<int32_t>(0x81060000u); // APIErrorStart
constexpr int32_t kErrGeneral = kErrorStart + 1;                      // APIERR_GENERAL
constexpr int32_t kErrMemFull = kErrorStart + 2;                      // APIERR_MEMFULL
constexpr int32_t kErrCancel = kErrorStart + 3;                       // APIERR_CANCEL
constexpr int32_t kErrBadId = kErrorStart + 101;                      // APIERR_BADID
constexpr int32_t kErrBadIndex = kErrorStart + 102;                   // APIERR_BADINDEX
constexpr int32_t kErrBadName = kErrorStart + 103;                    // APIERR_BADNAME
constexpr int32_t kErrBadPars = kErrorStart + 104;                    // APIERR_BADPARS
constexpr int32_t kErrBadPlatformSign = kErrorStart + 109;            // APIERR_BADPLATFORMSIGN
constexpr int32_t kErrBadValue = kErrorStart + 112;                   // APIERR_BADVALUE
constexpr int32_t kErrBadElementType = kErrorStart + 113;             // APIERR_BADELEMENTTYPE
constexpr int32_t kErrNoSel = kErrorStart + 206;                      // APIERR_NOSEL
constexpr int32_t kErrNoUserData = kErrorStart + 220;                 // APIERR_NOUSERDATA
constexpr int32_t kErrModulCmdVersNotSupported = kErrorStart + 404;   // APIERR_MODULCMDVERSNOTSUPPORTED
constexpr int32_t kErrNoModuleData = kErrorStart + 405;               // APIERR_NOMODULEDATA
constexpr int32_t kErrNotSupported = kErrorStart + 903;               // APIERR_NOTSUPPORTED
constexpr int32_t kErrLastCode = kErrorStart + 1002;                  // APIERR_MISSINGDEF, the last

constexpr int32_t kWallId = 1;   // API_WallID
constexpr int32_t kObjectId = 6; // API_ObjectID

constexpr int32_t kLibObjectId = 4; // APILib_ObjectID

constexpr int32_t kParInteger = 1;  // APIParT_Integer
constexpr int32_t kParLength = 2;   // APIParT_Length
constexpr int32_t kParAngle = 3;    // APIParT_Angle
constexpr int32_t kParRealNum = 4;  // APIParT_RealNum
constexpr int32_t kParLightSw = 5;  // APIParT_LightSw
constexpr int32_t kParColRGB = 6;   // APIParT_ColRGB
constexpr int32_t kParIntens = 7;   // APIParT_Intens
constexpr int32_t kParCString = 12; // APIParT_CString
constexpr int32_t kParBoolean = 13; // APIParT_Boolean
constexpr int32_t kParSimple = 0;   // API_ParSimple
constexpr int32_t kParArray = 2;    // API_ParArray
constexpr std::size_t kParNameSize = 32; // sizeof API_AddParType::name, terminating zero included

constexpr uint32_t kSectParamDef = 0x50415244u;  // API_SectParamDef 'PARD'
constexpr uint32_t kSect2DScript = 0x32445343u;  // API_Sect2DScript '2DSC'
constexpr uint32_t kSect3DScript = 0x33445343u;  // API_Sect3DScript '3DSC'
constexpr uint32_t kSectVLScript = 0x564C5343u;  // API_SectVLScript 'VLSC'
constexpr uint32_t kSectComText = 0x43545854u;   // API_SectComText 'CTXT'

constexpr int32_t kMenuCodeUserDef = 0;          // MenuCode_UserDef
constexpr int32_t kMenuFlagDefault = 0;          // MenuFlag_Default
constexpr int32_t kMenuFlagSeparatorBefore = 1;  // MenuFlag_SeparatorBefore

constexpr int32_t kAddonDontRegister = 0; // APIAddon_DontRegister
constexpr int32_t kAddonNormal = 1;       // APIAddon_Normal

constexpr int32_t kMdclParPointer = 4; // MDCLPar_pointer

constexpr uint16_t kWinPlatformSign = 0x5757; // GS::Win_Platform_Sign

} // namespace archicad

// ---- Codes, both ways -----------------------------------------------------------------------

// The add-on's element type (SVX_ELEMENT_*) as Archicad's API_ElemTypeID; none for another.
std::optional<int32_t> archicadElementType(int32_t svxType);
// Archicad's element type as the add-on's; kSvxElementOther for every type the add-on does not know.
constexpr int32_t kSvxElementOther = 0;
int32_t svxElementType(int32_t archicadType);

// The add-on's library part type (SVX_PART_*) as Archicad's API_LibTypeID; none for another.
std::optional<int32_t> archicadPartType(int32_t svxType);

// The add-on's parameter type (SVX_PARAM_*) as Archicad's API_AddParID; none for another.
std::optional<int32_t> archicadParameterType(int32_t svxType);
// Archicad's parameter type as the add-on's; kSvxParamOther for a type the add-on does not know
// (texts, pens, materials ...), whose value the add-on must leave alone.
constexpr int32_t kSvxParamOther = 0;
int32_t svxParameterType(int32_t archicadType);

// A section code as the add-on writes it (the bytes as they lie in a .gsm file: 'TXTC', 'CSD3',
// 'CSD2', 'CSLV', 'DRAP') as Archicad's section type ('CTXT', '3DSC' ...); none for another.
std::optional<uint32_t> archicadSectionType(uint32_t svxCode);

// The add-on's parameter type of another add-on's command (SVX_PARAM_POINTER) as Archicad's
// API_MDCLParType; none for another.
std::optional<int32_t> archicadCommandParameterType(int32_t svxType);

// The add-on's menu flags as Archicad's MenuFlag_* bits. The add-on's 1 asks for the default
// placement (so does 0); passed through, it would be Archicad's "separator before". None for
// unknown flags.
std::optional<int32_t> archicadMenuFlags(int32_t svxFlags);
// The add-on's menu position code as Archicad's APIMenuCodeID; none for another.
std::optional<int32_t> archicadMenuPosition(int32_t svxPosition);

// The add-on's answer to CheckEnvironment (SVX_ADDON_TYPE_NORMAL, 0) as Archicad's API_AddonType.
int32_t archicadAddOnType(int32_t svxType);

// ---- Errors, both ways ----------------------------------------------------------------------

// The add-on's own failures, in a range Archicad's codes never use, so that neither side takes
// the other's code for its own. The add-on's ac23::kGeneralError and ac23::kHostEntryMissing
// (archicad23/detail/host.h, which the adapter does not include) must equal these.
constexpr SvxError kSvxGeneralError = static_cast<SvxError>(0x53560001u);
constexpr SvxError kSvxHostEntryMissing = static_cast<SvxError>(0x53560002u);

// What the add-on is told of an Archicad error: Archicad's codes pass unchanged (the add-on shows
// them as "Archicad error N"), except those the table gives a meaning of its own:
// APIERR_NOMODULEDATA is SVX_NO_PROJECT_DATA.
SvxError svxError(int32_t archicadCode);
// What Archicad is told of a code the add-on returns (from a menu handler or an undoable
// command): Archicad's own codes pass unchanged, the add-on's own codes become the Archicad code
// of the same meaning, and any other nonzero code becomes APIERR_GENERAL.
int32_t archicadError(SvxError svxCode);
// Whether a code is one of Archicad's API error codes.
bool isArchicadError(int32_t code);
// The process window's answer: 1 when Archicad's cancel query says the user cancelled (it
// answers APIERR_CANCEL, or a plain true), 0 otherwise, a failed query included.
int32_t processCancelled(int32_t archicadAnswer);

// ---- Text -------------------------------------------------------------------------------------

// Strict conversions; none for text that is not valid UTF-8 or UTF-16.
std::optional<std::u16string> utf16FromUtf8(std::string_view text);
std::optional<std::string> utf8FromUtf16(std::u16string_view text);
// Length of a NUL-terminated UTF-16 text; 0 for null.
std::size_t utf16Length(const char16_t* text);

// Copies text into a buffer of `size` bytes or units, NUL-terminated, cut at a character
// boundary when it does not fit (never half a UTF-8 sequence or half a surrogate pair). Returns
// the bytes or units written before the NUL; nothing is written when size is 0.
std::size_t copyUtf8(std::string_view text, char* buffer, std::size_t size);
std::size_t copyUtf16(std::u16string_view text, char16_t* buffer, std::size_t size);

// A report line as a format that prints itself: every '%' doubled, so that Archicad's printf-like
// report prints the text exactly.
std::string literalFormat(std::string_view text);

// A library part parameter's name for Archicad: printable ASCII without spaces (one word of a
// script), at most kParNameSize - 1 bytes; none otherwise (Archicad would cut it and the part would lose the parameter's link to its script).
std::optional<std::string> archicadParameterName(std::string_view name);

// ---- Element GUIDs ------------------------------------------------------------------------------

// An element GUID as the add-on writes it (SvxGuid: 36 upper-case hexadecimal digits with
// dashes) from Archicad's text of a GUID (any case, braces allowed); none for what is no GUID.
std::optional<SvxGuid> svxGuid(std::string_view archicadText);
// The text Archicad's GUID parser takes, from an SvxGuid; none when the SvxGuid is no GUID.
std::optional<std::string> archicadGuidText(const SvxGuid& guid);

// ---- Progress --------------------------------------------------------------------------------

// Archicad's process window counts in Int32 and shows a phase with a maximum; the add-on reports
// done and total in 64 bits. A total beyond Int32 is scaled down (done with it), values are
// clamped to 0..maximum, a total of 0 or less is unknown, and a new phase starts only when the
// total changes (and on the first step).
class ProgressScale {
public:
    struct Step {
        bool newPhase;   // start a new phase with this maximum before setting the value
        int32_t maximum; // 0 when the total is unknown
        int32_t value;
    };
    Step next(int64_t done, int64_t total);

private:
    std::optional<int64_t> total_;
};

// ---- Live objects the adapter hands out ----------------------------------------------------------

// Owns the objects of one kind that the adapter hands to the add-on (locations, memory handles,
// parameter lists) and knows which pointers are live: a pointer it never made, or one already
// released, is refused, so a double free or a foreign pointer becomes an error code, never a crash.
template <class T>
class Registry {
public:
    T* add(std::unique_ptr<T> object) {
        T* raw = object.get();
        if (raw != nullptr)
            live_.emplace(raw, std::move(object));
        return raw;
    }
    bool contains(const T* object) const { return object != nullptr && live_.count(object) == 1; }
    T* find(const void* object) const {
        const auto found = live_.find(static_cast<const T*>(object));
        return found == live_.end() ? nullptr : found->second.get();
    }
    // The object, now the caller's; null when the pointer is not live.
    std::unique_ptr<T> take(const T* object) {
        const auto found = live_.find(object);
        if (found == live_.end())
            return nullptr;
        std::unique_ptr<T> owned = std::move(found->second);
        live_.erase(found);
        return owned;
    }
    // Every live object, now the caller's: what is still held when the host lets the add-on go.
    std::vector<std::unique_ptr<T>> takeAll() {
        std::vector<std::unique_ptr<T>> owned;
        owned.reserve(live_.size());
        for (auto& entry : live_)
            owned.push_back(std::move(entry.second));
        live_.clear();
        return owned;
    }
    std::size_t size() const { return live_.size(); }

private:
    std::unordered_map<const T*, std::unique_ptr<T>> live_;
};

// Plain arrays handed out to the add-on (story lists, selections), released by pointer.
class PointerRegistry {
public:
    // Zero-filled bytes; never null, even for 0 bytes. Throws std::bad_alloc when memory runs out.
    void* allocate(std::size_t bytes);
    // False when the pointer is not live.
    bool release(void* pointer);
    std::size_t size() const { return live_.size(); }

private:
    std::unordered_map<const void*, std::unique_ptr<std::byte[]>> live_;
};

// ---- User data and project data -----------------------------------------------------------------

// The link the add-on keeps on an element travels as Archicad's API_ElementUserData: a 16-bit
// version and platform sign and 32-bit flags around the bytes.
struct UserDataFrame {
    int16_t version;
    uint16_t platformSign;
    uint32_t flags;
};
// None when the add-on's version or platform do not fit Archicad's 16-bit fields.
std::optional<UserDataFrame> archicadUserData(const SvxUserData& data);
// The add-on's record of what Archicad returned (the data handle left null for the caller).
SvxUserData svxUserData(const UserDataFrame& frame);

// Project data is kept as Archicad module data under the add-on's name for it; the adapter frames
// the add-on's bytes with its own version and the platform that wrote them.
constexpr int32_t kProjectDataVersion = 1;
struct ProjectDataFrame {
    int32_t version;
    uint16_t platformSign;
};
ProjectDataFrame projectDataFrame();
// 0 when module data of this frame can be handed to the add-on; otherwise the Archicad code
// that says why not: APIERR_BADPLATFORMSIGN for another platform's bytes,
// APIERR_MODULCMDVERSNOTSUPPORTED for data a newer adapter wrote, APIERR_BADVALUE for a version
// no adapter writes.
int32_t checkProjectData(const ProjectDataFrame& frame);
// The module data name for a project data name: non-empty UTF-8 of at most 255 bytes; none otherwise.
std::optional<std::u16string> moduleDataName(const char* name);

// ---- The add-on module -----------------------------------------------------------------------

// The file of the add-on module, beside the adapter.
constexpr const char16_t* kAddOnModuleFile = u"SelvoxBridge23Module.dll";
// Whether the add-on module's entry record is the one this adapter speaks.
bool entryRecordUsable(const SvxEntryRecord& record);

} // namespace ac23adapter
