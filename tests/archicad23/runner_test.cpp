// Running the bridge program from the add-on, with stand-in bridge programs beside a copy of the
// module: the command line, the error file rule, the cap on it, a missing bridge and a cancel.
#include "addon_harness.h"
#include "bridge_watch.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

namespace fs = std::filesystem;
using addon_testing::errors;
using addon_testing::runHost;
using nlohmann::json;

constexpr const char* kStandIn = R"(#!/bin/sh
printf '%s\n' "$@" > "$STAND_IN_LOG"
echo $$ > "$STAND_IN_LOG.pid"
mkdir -p "$2"
case "$STAND_IN_MODE" in
  fail) printf 'Selvox is busy\nTry again.' > "$2/error.txt"; exit 1 ;;
  huge) head -c 1048577 /dev/zero | tr '\0' x > "$2/error.txt"; exit 1 ;;
  quiet) exit 3 ;;
  empty) : > "$2/error.txt"; exit 1 ;;
  latin1) printf 'Chyba v \350asti' > "$2/error.txt"; exit 1 ;;
  sleep) exec sleep 60 ;;
  held) exec "$HOLDING_CHILD" held "$STAND_IN_LOG.held" ;;
esac
exit 0
)";

// 36 upper-case hexadecimal digits and dashes in the 8-4-4-4-12 shape, version 4.
bool isGuid(const std::string& text) {
    // Position 14 is the version digit of the third group; lower-case hexadecimal is rejected, so
    // the revision name must use upper case.
    if (text.size() != 36 || text[14] != '4')
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

class BridgeRunner : public ::testing::Test {
protected:
    void SetUp() override {
        module = addon_testing::moduleCopyIn(dir / "addon");
        fs::create_directories(dir / "out");
    }

    void placeStandIn() {
        testing_support::writeFile(dir / "addon" / "selvox_archicad_bridge", kStandIn);
        // owner_all gives the script execute permission.
        fs::permissions(dir / "addon" / "selvox_archicad_bridge", fs::perms::owner_all);
    }

    // Any extra steps run first. Then cloud.v1.svxbridge is answered to the file dialog and menu
    // command 2 starts the visible transfer; HOLDING_CHILD is only used by the held mode.
    json insertVisible(const std::string& mode, json extraSteps = json::array()) {
        json script = extraSteps;
        script.push_back({{"dialog", (dir / "out" / "cloud.v1.svxbridge").string()}});
        script.push_back({{"menu", 2}});
        return runHost(dir.path(), json::object(), script, module,
                       {{"STAND_IN_MODE", mode},
                        {"STAND_IN_LOG", (dir / "arguments.log").string()},
                        {"HOLDING_CHILD", PLATFORM_TEST_CHILD}});
    }

    // One entry per log line, which is one per argument the bridge received.
    std::vector<std::string> arguments() const {
        std::vector<std::string> lines;
        std::istringstream in(testing_support::readFile(dir / "arguments.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    testing_support::TempDir dir;
    fs::path module;
};

TEST_F(BridgeRunner, StartsTheBridgeBesideTheModuleWithANewRevisionOfTheChosenBase) {
    placeStandIn();
    const json state = insertVisible("fail");
    const std::vector<std::string> args = arguments();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "--output");
    // The base keeps ".v1" and drops only ".svxbridge"; the revision folder appends "-" and a
    // fresh GUID.
    const std::string base = (dir / "out" / "cloud.v1-").string();
    ASSERT_TRUE(args[1].starts_with(base)) << args[1];
    EXPECT_TRUE(isGuid(args[1].substr(base.size()))) << args[1];
    EXPECT_EQ(args[2], "--scope");
    EXPECT_EQ(args[3], "visible");
    // The error text is shown whole, line break included, both in the error box and, prefixed, in
    // the report.
    EXPECT_EQ(errors(state), std::vector<std::string>{"Selvox is busy\nTry again."}) << "the error file's whole text";
    EXPECT_EQ(state.at("report"), json::array({"Selvox Bridge: Selvox is busy\nTry again."}));
    EXPECT_EQ(state.at("process_windows"),
              json::array({{{"title", "Selvox: přenos mračna do Archicadu"}, {"cancelled", false}}}));
}

TEST_F(BridgeRunner, WithoutAReadableErrorTextTheFailureIsGeneric) {
    placeStandIn();
    // No error file, one over 1 MiB (not read), and an empty one: never an empty error box.
    for (const char* mode : {"quiet", "huge", "empty"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(errors(insertVisible(mode)), std::vector<std::string>{"Selvox bridge helper failed"});
    }
}

TEST_F(BridgeRunner, AnErrorTextThatIsNoUtf8IsStillShown) {
    placeStandIn();
    const json state = insertVisible("latin1");
    // The byte that is not UTF-8 becomes U+FFFD and the rest of the text is kept.
    EXPECT_EQ(errors(state), std::vector<std::string>{"Chyba v \uFFFDasti"});
    EXPECT_EQ(state.at("report"), json::array({"Selvox Bridge: Chyba v \uFFFDasti"}));
}

TEST_F(BridgeRunner, AMissingOrUnstartableBridgeIsNamed) {
    EXPECT_EQ(errors(insertVisible("fail")),
              std::vector<std::string>{"Keep selvox_archicad_bridge.exe and its DLLs next to the SelvoxBridge APX"});
    testing_support::writeFile(dir / "addon" / "selvox_archicad_bridge", "not a program");
    fs::permissions(dir / "addon" / "selvox_archicad_bridge", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(errors(insertVisible("fail")), std::vector<std::string>{"Cannot start the Selvox bridge helper"});
}

// The cancel comes once another process watches the bridge, which sees it killed: on POSIX the
// counterpart of the exit code 1223 that Windows reports.
TEST_F(BridgeRunner, ACancelEndsTheBridgeAndKeepsTheRevisionFolder) {
    placeStandIn();
    // The watcher takes the bridge's id from the pid file only once it ends with a newline, so a
    // half-written number is never parsed.
    addon_testing::BridgeWatch watch(dir.path(), [this]() -> std::optional<std::uint32_t> {
        const std::string pid = fs::exists(dir / "arguments.log.pid") ? testing_support::readFile(dir / "arguments.log.pid") : "";
        if (pid.empty() || pid.back() != '\n')
            return std::nullopt;
        return static_cast<std::uint32_t>(std::stoul(pid));
    });
    // The host cancels the progress window once the watcher's cancel file exists, which comes
    // after the watcher has attached to the bridge.
    const json state = insertVisible("sleep", json::array({{{"cancel_process_when_exists", watch.cancelFile()}}}));
    EXPECT_EQ(errors(state), std::vector<std::string>{"Transfer cancelled. An accepted Selvox export may still finish; "
                                                      "inspect Selvox before retrying."});
    EXPECT_EQ(state.at("process_windows"),
              json::array({{{"title", "Selvox: přenos mračna do Archicadu"}, {"cancelled", true}}}));
    const std::vector<std::string> args = arguments();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_TRUE(fs::is_directory(args[1])) << "the add-on deletes nothing";
    ASSERT_NE(watch.bridgePid(), 0u);
    // Signal 0 only probes; -1 means the process no longer exists, so it was both killed and
    // reaped.
    EXPECT_EQ(::kill(static_cast<pid_t>(watch.bridgePid()), 0), -1) << "the bridge was ended and reaped";
    // If the watcher could not attach, ending() holds the reason, and that is reported as a
    // failure instead of the signal check.
    if (watch.watched())
        EXPECT_EQ(watch.ending(), "signal 9");
    else
        ADD_FAILURE() << "the bridge could not be watched: " << watch.ending();
    EXPECT_EQ(state.at("elements"), json::array());
}

// A bridge whose end the add-on cannot collect, as one stuck in the kernel: the command waits a
// bounded time after the cancel and returns while the bridge is still not collected.
TEST_F(BridgeRunner, ACancelReturnsEvenWhenTheEndedBridgeCannotBeCollected) {
    placeStandIn();
    const fs::path held = dir / "arguments.log.held";
    // In held mode the helper writes "held " and its id to this file, and the file's appearance
    // also triggers the cancel.
    const json state = insertVisible("held", json::array({{{"cancel_process_when_exists", held.string()}}}));
    const std::string holder = testing_support::readFile(held);
    // Any other text means the system refused the tracing the helper needs, so the bridge could
    // not be held.
    if (!holder.starts_with("held "))
        GTEST_SKIP() << "this system lets no process trace the bridge: " << holder;
    const pid_t holderPid = std::stoi(holder.substr(5));
    // The holder is still alive after the command returned, so the command did not wait for it to
    // be collected; it is killed afterwards so nothing keeps running.
    EXPECT_TRUE(platform::processIsRunning(static_cast<std::uint32_t>(holderPid)))
        << "the command waited until the bridge could be collected";
    ::kill(holderPid, SIGKILL);
    EXPECT_EQ(errors(state), std::vector<std::string>{"Transfer cancelled. An accepted Selvox export may still finish; "
                                                      "inspect Selvox before retrying."});
    EXPECT_EQ(state.at("process_windows"),
              json::array({{{"title", "Selvox: přenos mračna do Archicadu"}, {"cancelled", true}}}));
}

} // namespace
