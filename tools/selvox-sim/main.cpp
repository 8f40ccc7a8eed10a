// selvox-sim: a stand-in for a Selvox window. It publishes a session file, serves tool calls on its
// pipe one connection after another, answers them from a scenario file, and logs every request.
#include "scenario.h"
#include "platform/text.h"

#include "platform/server.h"

#include <array>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>
#ifdef _WIN32
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using selvox_sim::Answer;
using selvox_sim::Scenario;

// Caps the length field readRequest accepts; a header claiming more, or zero, ends the connection
// with an error instead of allocating that many bytes.
constexpr std::size_t kMaxMessageBytes = 33554432;
constexpr milliseconds kSlice{100}; // how long any wait goes without looking for SIGTERM
constexpr milliseconds kWriteWait{30000}; // a reply the client does not read for that long is abandoned

constexpr std::string_view kUsage =
    "usage: selvox-sim --session-dir DIRECTORY --scenario FILE [--log FILE] [--publish-pid PID]";

struct Options {
    fs::path sessionDirectory;
    fs::path scenario;
    fs::path log;
    std::optional<std::uint32_t> publishPid;
};

// Reads name-value pairs after the program name; a repeated option keeps its last value, and a
// non-numeric --publish-pid makes std::stoul throw, which main reports.
Options readOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--session-dir")
            options.sessionDirectory = value;
        else if (name == "--scenario")
            options.scenario = value;
        else if (name == "--log")
            options.log = value;
        else if (name == "--publish-pid")
            options.publishPid = static_cast<std::uint32_t>(std::stoul(value));
        else
            throw std::runtime_error("unknown option " + std::string(name));
    }
    // An even argc means the last name had no value: "selvox-sim --scenario" has argc 2, the loop
    // never runs, and the usage text is thrown.
    if (argc % 2 == 0 || options.sessionDirectory.empty() || options.scenario.empty())
        throw std::runtime_error(std::string(kUsage));
    return options;
}

json readJsonFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return json::parse(in);
}

// The window's session file: there while the simulator serves, gone when it ends.
class SessionFile {
public:
    SessionFile(const fs::path& directory, std::uint32_t pid, const std::string& pipeName)
        : path_(directory / platform::pathFromUtf8(std::to_string(pid) + ".json")) {
        fs::create_directories(directory);
        // Writing under a .partial name and renaming means a reader polling for the pid's .json
        // file, as Process does, never sees it half written; the unnamed ofstream closes at the
        // end of its statement, before the rename.
        const fs::path partial = directory / platform::pathFromUtf8(std::to_string(pid) + ".json.partial");
        std::ofstream(partial, std::ios::binary | std::ios::trunc)
            << json{{"pid", pid}, {"pipe", pipeName}, {"app", "selvox-sim"}}.dump();
        fs::rename(partial, path_);
    }
    SessionFile(const SessionFile&) = delete;
    SessionFile& operator=(const SessionFile&) = delete;
    ~SessionFile() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }

private:
    fs::path path_;
};

// One JSON line per request, flushed at once so that a test sees it as soon as the reply arrives.
class RequestLog {
public:
    // An empty path leaves the stream closed and write becomes a no-op; otherwise lines are
    // appended to whatever the file already holds.
    explicit RequestLog(const fs::path& path) {
        if (!path.empty())
            out_.open(path, std::ios::binary | std::ios::app);
    }
    void write(const json& line) {
        if (out_.is_open())
            out_ << line.dump() << '\n' << std::flush;
    }

private:
    std::ofstream out_;
};

// Builds the four-byte little-endian header used in both directions: 300 (0x12C) becomes the bytes
// 0x2C, 0x01, 0x00, 0x00.
std::array<std::byte, 4> littleEndian(std::uint32_t value) {
    return {std::byte(value & 0xFF), std::byte((value >> 8) & 0xFF), std::byte((value >> 16) & 0xFF),
            std::byte(value >> 24)};
}

// The reply as text, grown with a "padding" member of its value to exactly the given size.
std::string paddedReply(json reply, std::size_t size) {
    // Only a reply whose "value" is an object can take the member; any other reply goes out
    // unchanged.
    if (!reply.value("value", json()).is_object())
        return reply.dump();
    // Adding the empty member first makes the measured size count its name, quotes and comma; each
    // 'x' then adds one byte, so bare 40 and target 100 gives 60 of them. A target at or below the
    // bare size leaves the text longer than asked.
    reply["value"]["padding"] = "";
    const std::size_t bare = reply.dump().size();
    if (bare < size)
        reply["value"]["padding"] = std::string(size - bare, 'x');
    return reply.dump();
}

// One client connection, served request after request until the client goes or SIGTERM comes.
class Connection {
public:
    Connection(const platform::LocalNamespace& space, platform::Handle pipe, int number, Scenario& scenario,
               RequestLog& log, const platform::TerminationRequests& termination)
        : space_(space), pipe_(std::move(pipe)), number_(number), scenario_(scenario), log_(log),
          termination_(termination), clientPid_(platform::pipeClientProcessId(pipe_)) {}

    void serve() {
        try {
            // An exception from parsing, framing or the acknowledgement ends only this connection;
            // run then accepts the next one.
            while (serveOne()) {
            }
        } catch (const std::exception& error) {
            std::cerr << "selvox-sim: connection " << number_ << ": " << error.what() << std::endl;
        }
    }

private:
    bool serveOne() {
        const std::optional<json> request = readRequest();
        if (!request)
            return false;
        const std::string tool = request->value("tool", "");
        const json arguments = request->value("arguments", json());
        const std::string eventName = request->value("cancel_event", "");
        platform::SystemResult<platform::NamedEvent> cancelEvent = platform::openNamedEvent(space_, eventName);

        // The scenario counts the call before delivery, so a call whose delivery fails or is
        // faulted still advances later call numbers.
        const Answer answer = scenario_.answer(tool, arguments);
        json line = {{"connection", number_}, {"tool", tool}, {"arguments", arguments},
                     {"cancel_event", eventName}, {"cancel_event_open", cancelEvent.error == 0},
                     {"client_pid", clientPid_ ? json(*clientPid_) : json()}};
        if (!answer.note.empty())
            line["note"] = answer.note;
        log_.write(line);
        return deliver(answer, cancelEvent.value);
    }

    // Sends the reply as the scenario shapes it; true when the connection may carry on.
    bool deliver(const Answer& answer, const platform::NamedEvent& cancelEvent) {
        const json& fault = answer.delivery;
        const std::string kind = fault.is_object() ? fault.value("kind", "") : "";
        // A delay only holds the reply back; when the pause completes, delivery goes on below as a
        // normal frame.
        if (kind == "delay" && !pause(milliseconds(fault.value("ms", 0))))
            return false;
        // The reply is never sent; the connection stays open until the client hangs up, then ends.
        if (kind == "no_reply")
            return waitForClose();
        // Instead of replying, sets the cancel event named in the request when it could be opened,
        // then waits for the client to hang up.
        if (kind == "cancel") {
            if (cancelEvent.isOpen())
                cancelEvent.signal();
            return waitForClose();
        }
        // Writes only a header announcing fault "value" bytes and closes with no body, so the
        // client sees a length with nothing behind it.
        if (kind == "length") {
            auto header = littleEndian(fault.at("value").get<std::uint32_t>());
            transfer(header, platform::IoDirection::write);
            return false;
        }

        std::string text = kind == "pad"   ? paddedReply(answer.reply, fault.at("bytes").get<std::size_t>())
                           : kind == "raw" ? fault.at("text").get<std::string>()
                                           : answer.reply.dump();
        auto header = littleEndian(static_cast<std::uint32_t>(text.size()));
        std::string frame(reinterpret_cast<const char*>(header.data()), header.size());
        frame += text;
        std::span<std::byte> bytes = std::as_writable_bytes(std::span(frame));
        // Sends the header and the first half of the body, rounded down, then closes: a 10-byte
        // body gives 4 + 5 = 9 bytes written.
        if (kind == "close_mid_frame") {
            transfer(bytes.first(header.size() + text.size() / 2), platform::IoDirection::write);
            return false;
        }
        if (kind == "split") {
            // A chunk of 0 is raised to 1; a 14-byte frame with chunk 5 goes out as 5, 5 and 4
            // bytes, each followed by the pause.
            const std::size_t chunk = std::max<std::size_t>(1, fault.value("chunk", 1));
            for (std::size_t at = 0; at < bytes.size(); at += chunk) {
                if (!transfer(bytes.subspan(at, std::min(chunk, bytes.size() - at)), platform::IoDirection::write) ||
                    !pause(milliseconds(fault.value("pause_ms", 0))))
                    return false;
            }
        } else if (!transfer(bytes, platform::IoDirection::write)) {
            return false;
        }
        // After a whole frame the client must send one acknowledgement byte before the next
        // request is read.
        return readAcknowledgement();
    }

    std::optional<json> readRequest() {
        std::array<std::byte, 4> header{};
        if (!transfer(header, platform::IoDirection::read))
            return std::nullopt;
        const std::uint32_t length = std::to_integer<std::uint32_t>(header[0]) |
                                     std::to_integer<std::uint32_t>(header[1]) << 8 |
                                     std::to_integer<std::uint32_t>(header[2]) << 16 |
                                     std::to_integer<std::uint32_t>(header[3]) << 24;
        if (length == 0 || length > kMaxMessageBytes)
            throw std::runtime_error("request length " + std::to_string(length) + " is out of range");
        std::string text(length, '\0');
        if (!transfer(std::as_writable_bytes(std::span(text)), platform::IoDirection::read))
            return std::nullopt;
        json request = json::parse(text);
        if (!request.is_object())
            throw std::runtime_error("the request is not an object");
        return request;
    }

    bool readAcknowledgement() {
        std::byte acknowledgement{};
        if (!transfer(std::span(&acknowledgement, 1), platform::IoDirection::read))
            return false;
        if (acknowledgement != std::byte{1})
            throw std::runtime_error("expected the acknowledgement byte 1, got " +
                                     std::to_string(std::to_integer<int>(acknowledgement)));
        return true;
    }

    // Moves the whole buffer; false when the client has gone or the simulator is to end.
    bool transfer(std::span<std::byte> buffer, platform::IoDirection direction) {
        while (!buffer.empty()) {
            // Checking before every attempt means a read loop notices SIGTERM within one kSlice.
            if (termination_.requested())
                return false;
            // A write given up part way may have moved bytes that the system does not report
            // (Wine does not), so writes wait long; only reads return often to look for an end.
            const milliseconds wait = direction == platform::IoDirection::write ? kWriteWait : kSlice;
            const platform::IoResult result = platform::transferSome(pipe_, buffer, direction, nullptr, wait);
            if (result.status == platform::IoStatus::timedOut)
                continue;
            if (result.status != platform::IoStatus::done || result.moved == 0)
                return false;
            buffer = buffer.subspan(result.moved);
        }
        return true;
    }

    // A window that never answers still notices when its client hangs up.
    bool waitForClose() {
        std::array<std::byte, 4096> ignored{};
        // Reads and discards one byte at a time until the pipe closes or termination is requested;
        // the result is always false, so the connection ends.
        while (transfer(std::span(ignored).first(1), platform::IoDirection::read)) {
        }
        return false;
    }

    bool pause(milliseconds duration) {
        // Sleeps in steps of at most kSlice, checking termination between them: 250 ms sleeps 100,
        // 100 and 50. A zero or negative duration does not sleep.
        for (milliseconds left = duration; left.count() > 0; left -= kSlice) {
            if (termination_.requested())
                return false;
            std::this_thread::sleep_for(std::min(left, kSlice));
        }
        return !termination_.requested();
    }

    const platform::LocalNamespace& space_;
    platform::Handle pipe_;
    int number_;
    Scenario& scenario_;
    RequestLog& log_;
    const platform::TerminationRequests& termination_;
    std::optional<std::uint32_t> clientPid_;
};

int run(const Options& options) {
    const platform::TerminationRequests termination;
    Scenario scenario(readJsonFile(options.scenario));
    const std::uint32_t ownPid = platform::currentProcessId();
    const std::uint32_t publishedPid = options.publishPid.value_or(ownPid);
    // The name carries both the published pid and the simulator's own pid, so two simulators
    // publishing the same pid still get distinct pipes.
    const std::string pipeName = "\\\\.\\pipe\\selvox-mcp-" + std::to_string(publishedPid) + "-sim" +
                                 std::to_string(ownPid);
    const platform::LocalNamespace space = platform::localNamespace();
    // The pipe server exists before the session file is published, so a client that finds the file
    // can connect; declared later, the session file is removed before the server goes away.
    platform::PipeServer server(space, pipeName);
    const SessionFile session(options.sessionDirectory, publishedPid, pipeName);
    RequestLog log(options.log);

    // Clients are served one at a time, numbered from 1, sharing one Scenario so call counts and
    // jobs carry over; accept waits at most kSlice so SIGTERM is noticed between connections.
    for (int connections = 0; !termination.requested();) {
        platform::Handle client = server.accept(kSlice);
        if (client.isOpen())
            Connection(space, std::move(client), ++connections, scenario, log, termination).serve();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Messages end in a bare line feed, as on every other system.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    // Any exception escaping run, such as bad options or an unreadable scenario, ends the process
    // with code 1 and one line on stderr.
    try {
        return run(readOptions(argc, argv));
    } catch (const std::exception& error) {
        std::cerr << "selvox-sim: " << error.what() << std::endl;
        return 1;
    }
}
