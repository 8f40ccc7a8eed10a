// What the application-link tests share: a private pipe directory, a session directory, and
// simulators or a scripted server to talk to.
#pragma once

#include "applink/applink.h"
#include "platform/server.h"
#include "platform/text.h"
#include "selvox_sim.h"
#include "test_support.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace applink_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Short enough that a test waits little, long enough for a sanitizer build to answer in time.
constexpr quelmar::mcp::Timeouts kQuick{300ms, 50ms, 5ms, 20000ms};

// A project of two layers, "a" selected and visible, "b" hidden.
json sampleState();

class LinkTest : public ::testing::Test {
protected:
    LinkTest();
    ~LinkTest() override;

    std::filesystem::path sessions() const { return temp_ / "sessions"; }
    std::filesystem::path pipeDirectory() const { return temp_.path(); }
    std::filesystem::path logFile() const { return temp_ / "requests.jsonl"; }

    // Starts selvox-sim with the scenario; its requests go to logFile().
    std::unique_ptr<selvox_sim::Process> startSimulator(const json& scenario,
                                                        std::optional<std::uint32_t> publishPid = {});
    // The request log, one object per request.
    std::vector<json> requests() const;
    // Names of the cancellation FIFOs left in the pipe directory.
    std::vector<std::string> leftoverEvents() const;

    testing_support::TempDir temp_;
    int simulators_ = 0;
};

// A server played by the test on its own thread: it publishes a session file for this process,
// accepts one connection and runs the script on it.
class ScriptedServer {
public:
    using Script = std::function<void(const platform::Handle&)>;
    ScriptedServer(const std::filesystem::path& sessions, Script script);
    ~ScriptedServer();
    std::uint32_t pid() const;
    // Waits for the script to end and returns what went wrong inside it, or "".
    std::string finish();

private:
    platform::PipeServer server_;
    std::string failure_;
    std::thread thread_;
};

// The message of what the call throws, or "no failure".
std::string failureOf(const std::function<void()>& call);

} // namespace applink_test
