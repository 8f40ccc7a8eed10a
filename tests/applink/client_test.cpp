// Tool calls against selvox-sim running as a separate process: round trips, connection reuse and
// reconnection, error replies, malformed replies and transport faults.
#include "link_fixture.h"

namespace applink_test {
namespace {

namespace fs = std::filesystem;
using quelmar::mcp::Client;

// These arguments ask selvox_get_state for both the layers and workspace sections.
const json kAllSections = {{"sections", {"layers", "workspace"}}};

// Returns the connection number the simulator logged for each request, in request order. at()
// throws if a request lacks one.
std::vector<int> connectionsOf(const std::vector<json>& requests) {
    std::vector<int> connections;
    for (const json& request : requests)
        connections.push_back(request.at("connection").get<int>());
    return connections;
}

using ClientTest = LinkTest;

// A single call returns the simulator's state unchanged and keeps the connection open. The log
// shows the tool, the arguments and the cancellation event sent with them.
TEST_F(ClientTest, ToolCallRoundTripsThroughTheSimulatorProcess) {
    const auto simulator = startSimulator({{"state", sampleState()}});
    Client client(sessions(), simulator->pid(), kQuick);
    EXPECT_EQ(client.callTool("selvox_get_state", kAllSections), sampleState());
    EXPECT_TRUE(client.connected());

    const std::vector<json> requests = this->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["tool"], "selvox_get_state");
    EXPECT_EQ(requests[0]["arguments"], kAllSections);
    const std::string event = requests[0]["cancel_event"];
    const std::string prefix = "Local\\selvox-mcp-cancel-";
    // The length of 56 is the 24-character prefix plus 32 lowercase hex digits.
    EXPECT_EQ(event.size(), 56u) << event;
    EXPECT_TRUE(event.starts_with(prefix)) << event;
    // The search starts after the prefix and finds nothing only if every remaining character is a
    // lowercase hex digit.
    EXPECT_EQ(event.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << event;
    EXPECT_EQ(requests[0]["cancel_event_open"], true); // the event existed while the call ran
    EXPECT_TRUE(leftoverEvents().empty());             // and is gone after it
}

// Both calls are logged on connection 1, yet each call gets its own cancellation event name.
TEST_F(ClientTest, TwoCallsTravelOverOneConnectionWithTheirOwnEvents) {
    const auto simulator = startSimulator({{"state", sampleState()}});
    Client client(sessions(), simulator->pid(), kQuick);
    client.callTool("selvox_get_state", kAllSections);
    client.callTool("selvox_get_state", {{"sections", json::array()}});

    const std::vector<json> requests = this->requests();
    EXPECT_EQ(connectionsOf(requests), (std::vector<int>{1, 1}));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0]["cancel_event"], requests[1]["cancel_event"]);
}

TEST_F(ClientTest, ErrorRepliesRaiseTheirCodeMessageAndDetailsAndTheNextCallReconnects) {
    struct Case {
        json reply;
        std::string code;
        std::string message;
        json details;
    };
    // When the reply gives none, the code defaults to OPERATION_FAILED and the message to "Selvox
    // command failed". The code and details come from the nested details object. The last reply
    // has no "ok" field at all, and it still fails with its error text.
    const std::vector<Case> cases = {
        {{{"ok", false}}, "OPERATION_FAILED", "Selvox command failed", json::object()},
        {{{"ok", false}, {"error", "Layer is locked"}, {"details", {{"code", "LAYER_LOCKED"}, {"details", {{"layer_id", "a"}}}}}},
         "LAYER_LOCKED", "Layer is locked", {{"layer_id", "a"}}},
        {{{"ok", false}, {"details", {{"code", "BUSY"}}}}, "BUSY", "Selvox command failed", json::object()},
        {{{"error", "No verdict"}, {"value", 1}}, "OPERATION_FAILED", "No verdict", json::object()},
    };
    json faults = json::array();
    // Fault i answers call number i + 1 of selvox_export.
    for (std::size_t i = 0; i < cases.size(); ++i)
        faults.push_back({{"tool", "selvox_export"}, {"call", i + 1}, {"kind", "reply"}, {"reply", cases[i].reply}});
    const auto simulator = startSimulator({{"state", sampleState()}, {"faults", faults}});
    Client client(sessions(), simulator->pid(), kQuick);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        try {
            client.callTool("selvox_export", {{"display_colors", true}, {"layer_id", "a"}, {"path", "/out/cloud-1.e57"}});
            ADD_FAILURE() << "no error";
        } catch (const quelmar::mcp::Error& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(std::string(error.what()), c.message);
            EXPECT_EQ(error.details(), c.details);
        }
        // Every error reply closes the connection and removes the call's event.
        EXPECT_FALSE(client.connected());
        EXPECT_TRUE(leftoverEvents().empty());
    }
    client.callTool("selvox_get_state", kAllSections);
    // Four failed calls plus the final one give five connections, one each.
    EXPECT_EQ(connectionsOf(requests()), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(ClientTest, MalformedRepliesFailWithTheJsonLibraryErrorAndCloseThePipe) {
    struct Case {
        json fault;
        std::string message;
    };
    // The cases are, in order: a success without a value, an array reply, a non-boolean ok, a
    // non-string error, and text cut off inside an object.
    const std::vector<Case> cases = {
        {{{"kind", "reply"}, {"reply", {{"ok", true}}}}, "[json.exception.out_of_range.403] key 'value' not found"},
        {{{"kind", "reply"}, {"reply", {1, 2}}}, "[json.exception.type_error.306] cannot use value() with array"},
        {{{"kind", "reply"}, {"reply", {{"ok", "yes"}}}}, "[json.exception.type_error.302] type must be boolean, but is string"},
        {{{"kind", "reply"}, {"reply", {{"ok", false}, {"error", 5}}}},
         "[json.exception.type_error.302] type must be string, but is number"},
        {{{"kind", "raw"}, {"text", "{\"ok\": true,"}}, 
         "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while parsing "
         "object key - unexpected end of input; expected string literal"},
    };
    json faults = json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        json fault = cases[i].fault;
        // These faults are tied to a call number only, with no tool named.
        fault["call"] = i + 1;
        faults.push_back(fault);
    }
    const auto simulator = startSimulator({{"state", sampleState()}, {"faults", faults}});
    Client client(sessions(), simulator->pid(), kQuick);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        // The failure text must be exactly the JSON library's exception message.
        EXPECT_EQ(failureOf([&] { client.callTool("selvox_get_state", kAllSections); }), c.message);
        EXPECT_FALSE(client.connected());
    }
    EXPECT_EQ(client.callTool("selvox_get_state", kAllSections), sampleState());
    // Five failed calls plus the final call give six connections.
    EXPECT_EQ(connectionsOf(requests()), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// Wraps "1" in depth copies of open and close. For example, depth 2 with "[" and "]" gives
// "[[1]]".
std::string nestedText(std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

// Replies a hostile server may send inside the size limit: nesting that would exhaust the stack
// where the reply is compared or serialised, and a frame of open brackets that would cost
// gigabytes before the parse fails. Each fails as the JSON library's parse error.
TEST_F(ClientTest, HostilelyNestedRepliesFailAsParseErrorsAndTheNextCallWorks) {
    // Depths of 70,000 objects and 30,000 arrays are both far past 256 levels. The third reply is
    // kMaxMessageBytes open brackets with nothing closing them.
    const std::vector<std::string> replies = {
        "{\"ok\":true,\"value\":{\"busy\":false,\"bridge_export_key\":{\"schema\":1,\"extra\":" +
            nestedText(70000, "{\"a\":", "}") + "}}}",
        "{\"ok\":false,\"error\":\"Disk full\",\"details\":{\"code\":\"E\",\"details\":" +
            nestedText(30000, "[", "]") + "}}",
        std::string(quelmar::mcp::kMaxMessageBytes, '['),
    };
    json faults = json::array();
    for (std::size_t i = 0; i < replies.size(); ++i)
        faults.push_back({{"call", i + 1}, {"kind", "raw"}, {"text", replies[i]}});
    const auto simulator = startSimulator({{"state", sampleState()}, {"faults", faults}});
    Client client(sessions(), simulator->pid(), kQuick);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            client.callTool("selvox_get_state", kAllSections);
            ADD_FAILURE() << "no exception";
        } catch (const json::parse_error& error) {
            // Only the nesting part of the parse error is checked, since the position it reports
            // differs between the replies.
            EXPECT_NE(std::string(error.what()).find("nesting deeper than 256 levels"), std::string::npos)
                << error.what();
        }
        EXPECT_FALSE(client.connected());
    }
    EXPECT_EQ(client.callTool("selvox_get_state", kAllSections), sampleState());
}

TEST_F(ClientTest, TransportFaultsFailWithTheirMessagesAndTheNextCallReconnects) {
    struct Case {
        json fault;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"kind", "no_reply"}}, "Selvox IPC timed out; inspect application state before retrying"},
        {{{"kind", "cancel"}}, "Selvox MCP server stopped"},
        {{{"kind", "close_mid_frame"}}, "Selvox pipe closed"},
        {{{"kind", "length"}, {"value", 0}}, "Selvox IPC message exceeds the size limit"},
        {{{"kind", "length"}, {"value", 33554433}}, "Selvox IPC message exceeds the size limit"},
    };
    // A one-second I/O wait lets the no_reply case time out quickly.
    quelmar::mcp::Timeouts impatient = kQuick;
    impatient.ioWait = 1000ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        json fault = c.fault;
        fault["call"] = 1;
        // Each case starts its own simulator, because every fault is tied to call 1.
        const auto simulator = startSimulator({{"state", sampleState()}, {"faults", {fault}}});
        Client client(sessions(), simulator->pid(), impatient);
        EXPECT_EQ(peerClosedAsOnPosix(failureOf([&] { client.callTool("selvox_get_state", kAllSections); })), c.message);
        EXPECT_FALSE(client.connected());
        EXPECT_TRUE(leftoverEvents().empty()); // a failed call takes its event away too
        EXPECT_EQ(client.callTool("selvox_get_state", kAllSections), sampleState());
        // The simulator is expected to stop with result 0 after the recovered call.
        EXPECT_EQ(simulator->stop(), 0);
        // The failed call used connection 1 and the recovery used connection 2.
        EXPECT_EQ(connectionsOf(requests()), (std::vector<int>{1, 2}));
        // Removing the log lets the next case's connection numbers start again from 1.
        fs::remove(logFile());
    }
}

TEST_F(ClientTest, SlowAndPiecemealRepliesArriveWhole) {
    // The faults are a 300 ms delay, a reply split into 3-byte pieces, and one split into
    // 1000-byte pieces with 20 ms pauses.
    const json faults = {{{"call", 1}, {"kind", "delay"}, {"ms", 300}},
                         {{"call", 2}, {"kind", "split"}, {"chunk", 3}},
                         {{"call", 3}, {"kind", "split"}, {"chunk", 1000}, {"pause_ms", 20}}};
    const auto simulator = startSimulator({{"state", sampleState()}, {"faults", faults}});
    Client client(sessions(), simulator->pid(), kQuick);
    for (int call = 1; call <= 3; ++call)
        EXPECT_EQ(client.callTool("selvox_get_state", kAllSections), sampleState()) << "call " << call;
    // None of these replies costs the connection.
    EXPECT_EQ(connectionsOf(requests()), (std::vector<int>{1, 1, 1}));
}

TEST_F(ClientTest, ReplyOfExactly32MiBIsRead) {
    // The pad fault grows the state until the serialised reply reaches kMaxMessageBytes, so a
    // reply exactly at the limit must still be read.
    const json faults = {{{"kind", "pad"}, {"bytes", quelmar::mcp::kMaxMessageBytes}}};
    const auto simulator = startSimulator({{"state", sampleState()}, {"faults", faults}});
    Client client(sessions(), simulator->pid(), kQuick);
    json state = client.callTool("selvox_get_state", kAllSections);
    // Rebuilding the reply and serialising it confirms it was exactly at the limit.
    const json reply = {{"ok", true}, {"value", state}};
    EXPECT_EQ(reply.dump().size(), quelmar::mcp::kMaxMessageBytes);
    // The padding is removed before the state is compared with the sample.
    state.erase("padding");
    EXPECT_EQ(state, sampleState());
}

TEST_F(ClientTest, PipeServedByAnotherProcessThanTheSessionsIsRejected) {
    // The session file names this test process, but the simulator serves the pipe.
    const std::uint32_t testPid = platform::currentProcessId();
    // The simulator registers the test process's id as its session id, so the pipe's server
    // differs from the session's process.
    const auto simulator = startSimulator({{"state", sampleState()}}, testPid);
    Client client(sessions(), testPid, kQuick);
    EXPECT_EQ(failureOf([&] { client.callTool("selvox_get_state", kAllSections); }),
              "Selvox pipe process identity mismatch");
    EXPECT_FALSE(client.connected());
    // The client rejects the pipe before sending anything, so no request is logged.
    EXPECT_TRUE(requests().empty());
}

TEST_F(ClientTest, WindowThatExitsBetweenCallsIsNoLongerFound) {
    // Both a clean stop, which removes the session file, and a kill, which leaves it behind, must
    // end in SESSION_NOT_FOUND.
    for (const bool crashes : {false, true}) {
        SCOPED_TRACE(crashes ? "killed" : "closed");
        const auto simulator = startSimulator({{"state", sampleState()}});
        Client client(sessions(), simulator->pid(), kQuick);
        client.callTool("selvox_get_state", kAllSections);
        if (crashes) {
            simulator->kill();
            EXPECT_TRUE(fs::exists(simulator->sessionFile())); // left behind, as a crashed window does
        } else {
            EXPECT_EQ(simulator->stop(), 0);
            EXPECT_FALSE(fs::exists(simulator->sessionFile()));
        }
        try {
            client.callTool("selvox_get_state", kAllSections);
            ADD_FAILURE() << "no error";
        } catch (const quelmar::mcp::Error& error) {
            EXPECT_EQ(error.code(), "SESSION_NOT_FOUND");
            EXPECT_EQ(std::string(error.what()), "Selected Selvox window is no longer available. Refresh "
                                                 "selvox_sessions and select a running window.");
            // The details name the pid of the session that disappeared.
            EXPECT_EQ(error.details(), (json{{"session_pid", simulator->pid()}}));
        }
        EXPECT_FALSE(client.connected());
    }
}

TEST_F(ClientTest, CancellationEventThatCannotBeCreatedFailsTheCallAndClosesThePipe) {
#ifdef _WIN32
    // This case exists only where cancellation events live as files in the pipe directory.
    GTEST_SKIP() << "a Windows event name cannot be taken away from the client like a FIFO's directory";
#endif
    const auto simulator = startSimulator({{"state", sampleState()}});
    Client client(sessions(), simulator->pid(), kQuick);
    client.callTool("selvox_get_state", kAllSections);
    // The connection stays up, but the directory its events are made in is gone.
    const fs::path moved = pipeDirectory().string() + "-moved";
    // Renaming the directory makes the next event creation fail with errno 2 (ENOENT).
    fs::rename(pipeDirectory(), moved);
    EXPECT_EQ(failureOf([&] { client.callTool("selvox_get_state", kAllSections); }),
              "Cannot create request cancellation event (errno 2)");
    EXPECT_FALSE(client.connected());
    // The directory is put back after the check.
    fs::rename(moved, pipeDirectory());
}

} // namespace
} // namespace applink_test
