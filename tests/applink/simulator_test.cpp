// What selvox-sim plays for the transfer-run tests: sections, busy phases, project changes, export
// jobs, several windows at once, and a clean end on SIGTERM.
#include "link_fixture.h"

#include <algorithm>

namespace applink_test {
namespace {

namespace fs = std::filesystem;
using quelmar::mcp::Client;

// Export arguments for layer "a", shared by the busy-phase and job tests.
const json kExportA = {{"display_colors", true}, {"layer_id", "a"}, {"path", "/out/cloud-1.e57"}};

using SimulatorTest = LinkTest;

TEST_F(SimulatorTest, SectionsSelectTheLayersOrTheWorkspace) {
    const auto simulator = startSimulator({{"state", sampleState()}});
    Client client(sessions(), simulator->pid(), kQuick);
    // The workspace section is the whole state minus the layers and selected_layer_id.
    json workspace = sampleState();
    workspace.erase("layers");
    workspace.erase("selected_layer_id");
    EXPECT_EQ(client.callTool("selvox_get_state", {{"sections", {"workspace"}}}), workspace);
    // An empty sections list returns only the busy flag. The "layers" section adds the layers and
    // selected_layer_id.
    EXPECT_EQ(client.callTool("selvox_get_state", {{"sections", json::array()}}), (json{{"busy", false}}));
    EXPECT_EQ(client.callTool("selvox_get_state", {{"sections", {"layers"}}}),
              (json{{"busy", false}, {"layers", sampleState()["layers"]}, {"selected_layer_id", "a"}}));
}

TEST_F(SimulatorTest, BusyPhasesAndChangesFollowTheCallCount) {
    // The simulator is busy for the first two calls and for one call after an export. From call 4
    // on, the change sets revision 8 and a null bridge_export_key, which removes that key.
    const json scenario = {
        {"state", sampleState()},
        {"busy_phases", {{"first_calls", 2}, {"after_export", 1}}},
        {"changes", {{{"from_call", 4}, {"set", {{"meta", {{"revision", 8}}}, {"bridge_export_key", nullptr}}}}}}};
    const auto simulator = startSimulator(scenario);
    Client client(sessions(), simulator->pid(), kQuick);
    const auto look = [&] { return client.callTool("selvox_get_state", {{"sections", {"workspace"}}}); };

    EXPECT_EQ(look()["busy"], true);
    EXPECT_EQ(look()["busy"], true);
    json third = look();
    EXPECT_EQ(third["busy"], false);
    EXPECT_EQ(third["meta"]["revision"], 7);
    // The export is call 4, so the change applies from it onward. The next look, call 5, sees
    // revision 8 and is busy once because of after_export.
    client.callTool("selvox_export", kExportA);
    const json fourth = look(); // busy after the export, and the project has changed
    EXPECT_EQ(fourth["busy"], true);
    EXPECT_EQ(fourth["meta"]["revision"], 8);
    EXPECT_FALSE(fourth.contains("bridge_export_key"));
    EXPECT_EQ(look()["busy"], false);
}

TEST_F(SimulatorTest, ExportJobsReportTheirStatusSequence) {
    // Each job answer takes the next listed status, and the last one repeats. Job "a" answers the
    // export with running, then gives running, complete and complete to the three queries.
    const json scenario = {
        {"state", sampleState()},
        {"jobs", {{"a", {"running", "running", "complete"}},
                  {"b", {"running", {{"status", "failed"}, {"error", "Disk full"}}}}}}};
    const auto simulator = startSimulator(scenario);
    Client client(sessions(), simulator->pid(), kQuick);

    const json job = client.callTool("selvox_export", kExportA);
    EXPECT_EQ(job["status"], "running");
    std::vector<std::string> statuses;
    for (int look = 0; look < 3; ++look)
        statuses.push_back(client.callTool("selvox_job", {{"job_id", job["job_id"]}})["status"]);
    EXPECT_EQ(statuses, (std::vector<std::string>{"running", "complete", "complete"}));

    json failing = client.callTool("selvox_export", {{"display_colors", true}, {"layer_id", "b"}, {"path", "/out/b.e57"}});
    failing = client.callTool("selvox_job", {{"job_id", failing["job_id"]}});
    EXPECT_EQ(failing["status"], "failed");
    EXPECT_EQ(failing["error"], "Disk full");

    try {
        // An id that no export produced raises JOB_NOT_FOUND.
        client.callTool("selvox_job", {{"job_id", "job-99"}});
        ADD_FAILURE() << "no error";
    } catch (const quelmar::mcp::Error& error) {
        EXPECT_EQ(error.code(), "JOB_NOT_FOUND");
    }
    // The sample project is not on disk: the job completes as scripted, and the log says that no
    // E57 file could be written.
    const std::vector<json> requests = this->requests();
    // Request 0 is the export, and requests 1 to 3 are the job queries. The note appears only on
    // the query that first reports complete, not on the repeat after it.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_FALSE(requests[1].contains("note"));
    EXPECT_TRUE(requests[2]["note"].get<std::string>().starts_with("E57 export failed: ")) << requests[2]["note"];
    EXPECT_FALSE(requests[3].contains("note")) << "a job is exported once";
    EXPECT_FALSE(fs::exists("/out/cloud-1.e57"));
}

TEST_F(SimulatorTest, SeveralWindowsShareOneSessionDirectory) {
    const auto first = startSimulator({{"state", sampleState()}});
    json otherState = sampleState();
    otherState["project"] = "/projects/other.qmp";
    const auto second = startSimulator({{"state", otherState}});

    // Both simulators publish into the same sessions() directory. Sorting makes the comparison
    // independent of listing order.
    const json sessionList = quelmar::mcp::discoverSessions(sessions());
    std::vector<std::uint32_t> pids;
    for (const json& session : sessionList)
        pids.push_back(session["pid"]);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{std::min(first->pid(), second->pid()),
                                                std::max(first->pid(), second->pid())}));

    Client toFirst(sessions(), first->pid(), kQuick);
    Client toSecond(sessions(), second->pid(), kQuick);
    EXPECT_EQ(toFirst.callTool("selvox_get_state", json::object())["project"], "/projects/site.qmp");
    EXPECT_EQ(toSecond.callTool("selvox_get_state", json::object())["project"], "/projects/other.qmp");
}

TEST_F(SimulatorTest, WrongAcknowledgementEndsTheConnectionButNotTheWindow) {
    const auto simulator = startSimulator({{"state", sampleState()}});
    const json session = quelmar::mcp::selectSession(quelmar::mcp::discoverSessions(sessions()), simulator->pid());
    const platform::PipeOpenAttempt attempt = platform::tryOpenPipe(platform::localNamespace(), session["pipe"].get<std::string>());
    ASSERT_TRUE(attempt.pipe.isOpen());
    // Speaks the protocol by hand: one request with an empty cancel_event, then its reply, then an
    // acknowledgement byte of 2. The simulator must reject that byte and close this connection.
    quelmar::mcp::sendMessage(attempt.pipe, {{"arguments", json::object()}, {"cancel_event", ""}, {"tool", "selvox_get_state"}});
    EXPECT_EQ(quelmar::mcp::receiveMessage(attempt.pipe, quelmar::mcp::kMaxMessageBytes)["ok"], true);
    std::byte wrong{2};
    quelmar::mcp::transferBytes(attempt.pipe, std::span(&wrong, 1), platform::IoDirection::write);
    std::byte next{};
    EXPECT_EQ(failureOf([&] { quelmar::mcp::transferBytes(attempt.pipe, std::span(&next, 1), platform::IoDirection::read); }),
              "Selvox pipe closed");

    Client client(sessions(), simulator->pid(), kQuick);
    EXPECT_EQ(client.callTool("selvox_get_state", json::object()), sampleState());
    // The log numbers connections. A new client being connection 2 shows that the same simulator
    // process survived and served it.
    EXPECT_EQ(requests().back()["connection"], 2);
}

TEST_F(SimulatorTest, IncompleteCommandLineShowsTheUsage) {
    // Only --session-dir is given, without --scenario, so the simulator exits with 1 and prints
    // its usage on stderr.
    const testing_support::ProcessResult result = testing_support::runProcess(SELVOX_SIM, {"--session-dir", "x"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "selvox-sim: usage: selvox-sim --session-dir DIRECTORY --scenario FILE [--log FILE] "
                          "[--publish-pid PID]\n");
}

TEST_F(SimulatorTest, EndsCleanlyOnSigtermAndTakesItsFilesAlong) {
    const auto simulator = startSimulator({{"state", sampleState()}});
    Client client(sessions(), simulator->pid(), kQuick);
    client.callTool("selvox_get_state", json::object());
    ASSERT_TRUE(fs::exists(simulator->sessionFile()));
    // stop returns the exit status, which must be 0 even with a client still connected.
    EXPECT_EQ(simulator->stop(), 0); // also while a client is still connected
    EXPECT_FALSE(fs::exists(simulator->sessionFile()));
    std::vector<std::string> left;
    // No name starting with selvox-mcp- may remain, which covers the pipe and any cancellation
    // FIFOs.
    for (const fs::directory_entry& entry : fs::directory_iterator(pipeDirectory()))
        if (entry.path().filename().string().starts_with("selvox-mcp-"))
            left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty());
}

} // namespace
} // namespace applink_test
