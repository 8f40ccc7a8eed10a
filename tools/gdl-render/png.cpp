// PNG through libpng's simplified interface, which reports failures in the image record instead
// of jumping out of the caller; the bytes go through our own streams so that paths stay paths.
#include "gdl_render.h"

#include <png.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace gdl_render {

namespace {

// Frees what libpng allocated for a read on every path.
class PngImage {
public:
    // The simplified interface requires the version field before the record is passed to any call.
    PngImage() {
        image_.version = PNG_IMAGE_VERSION;
    }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
    // Runs on every exit, including the throws after a failed begin_read or encode, so libpng's
    // internal state is released.
    ~PngImage() { png_image_free(&image_); }

    png_image* get() noexcept { return &image_; }

private:
    png_image image_{};
};

} // namespace

void writePng(const Image& image, const std::filesystem::path& file) {
    PngImage png;
    png.get()->width = static_cast<png_uint_32>(image.width);
    png.get()->height = static_cast<png_uint_32>(image.height);
    png.get()->format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With a null buffer this call only measures, storing the encoded size in size. A row stride
    // of 0 means packed rows of width × 3 bytes, which matches Image::rgb.
    if (!png_image_write_to_memory(png.get(), nullptr, &size, 0, image.rgb.data(), 0, nullptr))
        throw std::runtime_error(std::string("Cannot encode PNG: ") + png.get()->message);
    std::vector<char> bytes(size);
    // The second call encodes into the buffer sized by the first. The image record is reused
    // between the two calls.
    if (!png_image_write_to_memory(png.get(), bytes.data(), &size, 0, image.rgb.data(), 0, nullptr))
        throw std::runtime_error(std::string("Cannot encode PNG: ") + png.get()->message);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(size));
    // A file that failed to open leaves the stream failed, so this single check also covers that
    // case.
    if (!out.flush())
        throw std::runtime_error("Cannot write " + file.string());
}

Image readPng(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read " + file.string());
    // The whole file is read into memory so that libpng never sees the path itself.
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    PngImage png;
    if (!png_image_begin_read_from_memory(png.get(), bytes.data(), bytes.size()))
        throw std::runtime_error(std::string("Cannot decode PNG: ") + png.get()->message);
    // The format is chosen after the header is read, so whatever the file stores is converted to
    // 8-bit RGB. This matches the three bytes a pixel of Image.
    png.get()->format = PNG_FORMAT_RGB;
    Image image{static_cast<int>(png.get()->width), static_cast<int>(png.get()->height), {}};
    // PNG_IMAGE_SIZE reads the width, height and format from the record. It therefore has to come
    // after the format is set above.
    image.rgb.resize(PNG_IMAGE_SIZE(*png.get()));
    if (!png_image_finish_read(png.get(), nullptr, image.rgb.data(), 0, nullptr))
        throw std::runtime_error(std::string("Cannot decode PNG: ") + png.get()->message);
    return image;
}

} // namespace gdl_render
