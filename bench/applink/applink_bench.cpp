// Tool calls against selvox-sim as a separate process: the round trip of a small state call, and
// the throughput of a reply of the largest size a message may have.
#include "applink/applink.h"
#include "platform/server.h"
#include "selvox_sim.h"
#include "test_support.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <thread>

namespace {

using nlohmann::json;

const json kState = json::parse(R"({
    "busy": false, "project": "/projects/site.qmp",
    "layers": [{"id": "a", "name": "Scan", "count": 1200, "bounds": [[0, 0, 0], [10, 4, 3]], "visible": true}],
    "selected_layer_id": "a", "source_unit": "m", "meta": {"revision": 7}
})");

// A simulator of its own, in a private session and pipe directory, for one benchmark.
class Window {
public:
    explicit Window(const json& faults) {
        ::setenv("SELVOX_PIPE_DIR", temp_.path().c_str(), 1);
        testing_support::writeFile(temp_ / "scenario.json", json{{"state", kState}, {"faults", faults}}.dump());
        simulator_.emplace(selvox_sim::Options{SELVOX_SIM, temp_ / "sessions", temp_ / "scenario.json", {}, {}});
    }
    quelmar::mcp::Client client() const { return {temp_ / "sessions", simulator_->pid()}; }

private:
    testing_support::TempDir temp_;
    std::optional<selvox_sim::Process> simulator_;
};

void smallStateCall(benchmark::State& state) {
    const Window window(json::array());
    quelmar::mcp::Client client = window.client();
    const json arguments = {{"sections", {"layers", "workspace"}}};
    for (auto _ : state)
        benchmark::DoNotOptimize(client.callTool("selvox_get_state", arguments));
}
BENCHMARK(smallStateCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void largestReply(benchmark::State& state) {
    const Window window(json::array({{{"kind", "pad"}, {"bytes", quelmar::mcp::kMaxMessageBytes}}}));
    quelmar::mcp::Client client = window.client();
    for (auto _ : state)
        benchmark::DoNotOptimize(client.callTool("selvox_get_state", json::object()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * quelmar::mcp::kMaxMessageBytes));
}
BENCHMARK(largestReply)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bytes of the same reply alone, without the JSON work on either side: a server thread in
// this process writes 32 MiB frames that the reader takes in whole.
void largestReplyBytesOnly(benchmark::State& state) {
    testing_support::TempDir temp;
    ::setenv("SELVOX_PIPE_DIR", temp.path().c_str(), 1);
    const std::string name = "\\\\.\\pipe\\selvox-mcp-bench";
    platform::PipeServer server(platform::localNamespace(), name);
    std::vector<std::byte> frame(quelmar::mcp::kMaxMessageBytes, std::byte{'x'});
    std::thread writer([&] {
        const platform::Handle pipe = server.accept(std::chrono::seconds(10));
        try {
            for (;;)
                quelmar::mcp::transferBytes(pipe, frame, platform::IoDirection::write);
        } catch (const std::exception&) {
            // the reader has hung up
        }
    });
    std::vector<std::byte> buffer(frame.size());
    {
        const platform::PipeOpenAttempt reader = platform::tryOpenPipe(platform::localNamespace(), name);
        for (auto _ : state)
            quelmar::mcp::transferBytes(reader.pipe, buffer, platform::IoDirection::read);
    }
    writer.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * quelmar::mcp::kMaxMessageBytes));
}
BENCHMARK(largestReplyBytesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
