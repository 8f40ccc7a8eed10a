// A build without libpng: pictures are drawn but cannot be stored or read back.
#include "gdl_render.h"

#include <stdexcept>

namespace gdl_render {

void writePng(const Image&, const std::filesystem::path& file) {
    throw std::runtime_error("Cannot write " + file.string() + ": this build has no PNG library");
}

Image readPng(const std::filesystem::path& file) {
    throw std::runtime_error("Cannot read " + file.string() + ": this build has no PNG library");
}

} // namespace gdl_render
