// The shared fixtures lie beside the repository. A test that needs them skips where they are
// absent, except in CI (the variable CI is set), where their absence must not pass unnoticed.
#pragma once

#include "platform/system.h"

#include <filesystem>
#include <gtest/gtest.h>

#define SKIP_OR_FAIL_WITHOUT_FIXTURES(folder)                                                                  \
    do {                                                                                                       \
        if (!std::filesystem::is_directory(folder)) {                                                          \
            if (platform::environmentVariable("CI"))                                                           \
                FAIL() << "fixtures not found at " << (folder) << ", and CI is set";                           \
            GTEST_SKIP() << "fixtures not found at " << (folder);                                              \
        }                                                                                                      \
    } while (false)
