// What the system under test reports for the failures the contract tests provoke, so that one
// suite runs against every implementation of the platform layer.
#pragma once

#include <string_view>

namespace platform_test {

struct ExpectedErrors {
    std::string_view systemErrorWord; // the word before the code in "<what> (<word> N)"
    int nameTaken;                    // creating an event whose name exists
    int notFound;                     // opening an event or a program that does not exist
    int peerGone;                     // signalling an event whose creator has gone
    // Opening an event by name after its creator has gone, while the signalling side still holds
    // it: a FIFO's name goes with its creator, a Windows event lives while any handle is open.
    int openAfterCreatorGone;
};

#ifdef _WIN32
inline constexpr ExpectedErrors kExpected{"Windows", 183, 2, 0, 0};
#else
inline constexpr ExpectedErrors kExpected{"errno", 17, 2, 32, 2};
#endif

} // namespace platform_test
