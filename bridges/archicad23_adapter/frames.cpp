// What travels in Archicad's own records around the add-on's bytes: element user data, project
// (module) data, and the add-on module's entry record.
#include "archicad23_adapter/adapter.h"

#include <limits>

namespace ac23adapter {
namespace {

constexpr std::size_t kMaxModuleDataNameBytes = 255;

} // namespace

std::optional<UserDataFrame> archicadUserData(const SvxUserData& data) {
    if (data.version < std::numeric_limits<int16_t>::min() || data.version > std::numeric_limits<int16_t>::max())
        return std::nullopt;
    if (data.platform < 0 || data.platform > std::numeric_limits<uint16_t>::max())
        return std::nullopt;
    return UserDataFrame{static_cast<int16_t>(data.version), static_cast<uint16_t>(data.platform), data.flags};
}

SvxUserData svxUserData(const UserDataFrame& frame) {
    return SvxUserData{frame.version, frame.platformSign, frame.flags, nullptr};
}

ProjectDataFrame projectDataFrame() {
    return ProjectDataFrame{kProjectDataVersion, archicad::kWinPlatformSign};
}

int32_t checkProjectData(const ProjectDataFrame& frame) {
    if (frame.platformSign != archicad::kWinPlatformSign)
        return archicad::kErrBadPlatformSign;
    // A later adapter may frame the bytes differently; a version below the first one was never
    // written by any adapter, so the data is damaged.
    if (frame.version > kProjectDataVersion)
        return archicad::kErrModulCmdVersNotSupported;
    if (frame.version != kProjectDataVersion)
        return archicad::kErrBadValue;
    return 0;
}

std::optional<std::u16string> moduleDataName(const char* name) {
    if (name == nullptr)
        return std::nullopt;
    // Reads one byte past the limit at most: a longer name is refused without measuring it all.
    std::size_t length = 0;
    while (length <= kMaxModuleDataNameBytes && name[length] != '\0')
        ++length;
    const std::string_view text(name, length);
    if (text.empty() || text.size() > kMaxModuleDataNameBytes)
        return std::nullopt;
    return utf16FromUtf8(text);
}

bool entryRecordUsable(const SvxEntryRecord& record) {
    return record.interfaceVersion == SVX_INTERFACE_VERSION && record.hostVersion == SVX_HOST_VERSION &&
           record.checkEnvironment != nullptr && record.registerInterface != nullptr &&
           record.initialize != nullptr && record.freeData != nullptr;
}

} // namespace ac23adapter
