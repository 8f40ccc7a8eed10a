# What a Windows build made on Linux takes from this machine's packages without their Linux
# builds: the header-only JSON library, and GoogleTest built from the sources Debian ships. A
# Windows machine with both installed finds them as packages instead. Included before the
# project's warning options, so that third-party sources build with their own.

# The C and C++ runtimes are linked statically, so programs and the add-on need no DLL beside them.
add_link_options(-static -static-libgcc -static-libstdc++)

set(SELVOX_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the header-only libraries of the build machine are")

find_package(nlohmann_json 3.11 QUIET)
if(NOT nlohmann_json_FOUND)
    # Only the library's own folder is copied, so that no other header of the build machine can
    # reach the Windows compiler.
    set(json_root ${CMAKE_BINARY_DIR}/third_party/include)
    file(COPY ${SELVOX_HOST_INCLUDE_DIR}/nlohmann DESTINATION ${json_root})
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
    target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${json_root})
endif()

if(SELVOX_TESTS)
    find_package(GTest QUIET)
    if(NOT GTest_FOUND)
        set(SELVOX_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: libgtest-dev)")
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
        add_subdirectory(${SELVOX_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
        foreach(name gtest gtest_main gmock gmock_main)
            if(NOT TARGET GTest::${name})
                add_library(GTest::${name} ALIAS ${name})
            endif()
        endforeach()
    endif()
    # Tests are listed when ctest runs, inside the Wine prefix of that run.
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
