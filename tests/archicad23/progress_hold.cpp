// Preloaded into the real bridge program (LD_PRELOAD), it holds the program each time a progress
// file is put in place until the host has polled twice more, as the log named by
// PROGRESS_HOLD_POLLS shows (archicad-sim's "record_polls"): one of those polls began after the
// file was there, so the add-on has read it whatever the machine's speed. The program itself is
// unchanged; only when its progress becomes visible is fixed.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::size_t linesIn(const char* path) {
    std::ifstream in(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

void awaitTwoPolls(const char* log) {
    // A host that stopped polling must not hang the test: it fails on what it was shown.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::size_t target = linesIn(log) + 2;
    while (linesIn(log) < target && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
    using Rename = int (*)(const char*, const char*);
    static const auto next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    const int result = next(from, to);
    const char* log = std::getenv("PROGRESS_HOLD_POLLS");
    if (result == 0 && log && std::string_view(to).ends_with("/progress.json"))
        awaitTwoPolls(log);
    return result;
}
