// Files the programs place rather than write: links where the file system allows them.
#pragma once

#include <filesystem>

namespace platform {

// Makes destination a hard link to source, or a copy where linking is not possible (another
// volume). Never replaces an existing destination: that fails as a file-system error naming
// "copy_file".
void linkOrCopy(const std::filesystem::path& source, const std::filesystem::path& destination);

} // namespace platform
