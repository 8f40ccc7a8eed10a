// point-dump FILE
//
// Reads a point file the way the bridge does and prints what the reader delivers, as CSV:
//
//   total,<the total counter when the read has ended>
//   x,y,z,red,green,blue,alpha,intensity,classification,return_number,time
//   <one line per point>
//   error,<message>          only when the read fails (exit code 1)
//
// The total comes first but is known only at the end, so the point lines wait in a temporary
// file meanwhile.
#include "platform/text.h"
#include "sources/sources.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

struct FileClose {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Numbers as printf's "%.17g" writes them (to_chars with a precision is defined to match it).
char* appendNumber(char* out, double value) {
    return std::to_chars(out, out + 32, value, std::chars_format::general, 17).ptr;
}

char* appendNumber(char* out, unsigned value) {
    return std::to_chars(out, out + 16, value).ptr;
}

void writePoint(std::FILE* out, const quelmar::Point& p) {
    char line[256];
    char* end = line;
    for (const double coordinate : {p.x, p.y, p.z}) {
        end = appendNumber(end, coordinate);
        *end++ = ',';
    }
    for (const unsigned byte : {p.color & 0xFFu, (p.color >> 8) & 0xFFu, (p.color >> 16) & 0xFFu, p.color >> 24}) {
        end = appendNumber(end, byte);
        *end++ = ',';
    }
    for (const unsigned value : {unsigned{p.intensity}, unsigned{p.classification}, unsigned{p.returnNumber}}) {
        end = appendNumber(end, value);
        *end++ = ',';
    }
    end = appendNumber(end, p.time);
    *end++ = '\n';
    std::fwrite(line, 1, static_cast<std::size_t>(end - line), out);
}

bool copyAll(std::FILE* from, std::FILE* to) {
    std::rewind(from);
    char buffer[1 << 16];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, from)) > 0;)
        if (std::fwrite(buffer, 1, got, to) != got)
            return false;
    return !std::ferror(from);
}

} // namespace

int dump(const std::filesystem::path& file) {
    const File points(std::tmpfile());
    if (!points) {
        std::fputs("point-dump: cannot create a temporary file\n", stderr);
        return 2;
    }
    quelmar::Progress progress;
    std::optional<std::string> error;
    try {
        quelmar::readPointSource(file, [&](const quelmar::Point& p) { writePoint(points.get(), p); }, progress);
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::printf("total,%" PRIu64 "\n", progress.total.load());
    std::fputs("x,y,z,red,green,blue,alpha,intensity,classification,return_number,time\n", stdout);
    std::fflush(stdout);
    if (std::fflush(points.get()) != 0 || !copyAll(points.get(), stdout)) {
        std::fputs("point-dump: cannot write the points\n", stderr);
        return 2;
    }
    if (error)
        std::printf("error,%s\n", error->c_str());
    if (std::fflush(stdout) != 0)
        return 2;
    return error ? 1 : 0;
}

#ifdef _WIN32
// Windows hands the file name over as UTF-16, and the CSV goes out with bare line feeds: the same
// bytes as on every other system.
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc != 2) {
        std::fputs("usage: point-dump FILE\n", stderr);
        return 2;
    }
    return dump(std::filesystem::path(argv[1]));
}
#else
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: point-dump FILE\n", stderr);
        return 2;
    }
    return dump(platform::pathFromUtf8(argv[1]));
}
#endif
