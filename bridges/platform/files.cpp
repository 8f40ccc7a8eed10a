/*
 * Places a file by hard link, falling back to a copy when linking fails.
 */
#include "platform/files.h"

namespace platform {

namespace fs = std::filesystem;

void linkOrCopy(const fs::path& source, const fs::path& destination) {
    std::error_code code;
    fs::create_hard_link(source, destination, code);
    if (!code)
        return;
    // copy_options::none makes an existing destination an error rather than overwriting it.
    fs::copy_file(source, destination, fs::copy_options::none, code);
    if (code)
        throw fs::filesystem_error("copy_file", source, destination, code);
}

} // namespace platform
