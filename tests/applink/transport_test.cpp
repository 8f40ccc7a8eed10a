// The byte channel: frames, the acknowledgement byte, opening a pipe and the failures of each step,
// shown against servers scripted by the test.
#include "link_fixture.h"

#include <fstream>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace applink_test {
namespace {

namespace fs = std::filesystem;
using quelmar::mcp::Client;

// Reads one frame as raw text without parsing it, so a test can compare the exact bytes the client
// serialized. The 4-byte length header is little-endian: the loop starts at header[3] as the most
// significant byte, so {0x05, 0x00, 0x00, 0x01} gives 0x01000005. The body is then read to exactly
// that length.
std::string readFrameText(const platform::Handle& pipe) {
    std::array<std::byte, 4> header{};
    quelmar::mcp::transferBytes(pipe, header, platform::IoDirection::read);
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i)
        length = length << 8 | std::to_integer<std::uint32_t>(header[i]);
    std::string text(length, '\0');
    quelmar::mcp::transferBytes(pipe, std::as_writable_bytes(std::span(text)), platform::IoDirection::read);
    return text;
}

// Waits (at most five seconds) until the process's main thread sits in poll().
void waitUntilMainThreadPolls() {
    // The main thread's task id equals the process id, so this file shows the system call the main
    // thread is blocked in, its number being the first field.
    const std::string status = "/proc/self/task/" + std::to_string(::getpid()) + "/syscall";
    for (int tries = 0; tries < 5000; ++tries) {
        std::ifstream in(status);
        // While the thread is running the first field is not a number, the read fails, and the
        // value matches neither poll call, so the loop keeps waiting.
        long number = -1;
        in >> number;
        if (number == SYS_poll || number == SYS_ppoll)
            return;
        // Each try sleeps 1 ms, which bounds the wait; on timeout the function returns without
        // failing and the caller simply goes on.
        std::this_thread::sleep_for(1ms);
    }
}

// Reads exactly one byte, the acknowledgement the client writes after each reply, as a value from
// 0 to 255; a closed pipe makes the transfer fail instead.
int readByte(const platform::Handle& pipe) {
    std::byte byte{};
    quelmar::mcp::transferBytes(pipe, std::span(&byte, 1), platform::IoDirection::read);
    return std::to_integer<int>(byte);
}

// What the test process's pipe directory, session directory and own pid make of a pipe name.
json sessionFor(const std::string& pipeSuffix) {
    // For pid 4242 and suffix busy the name is \\.\pipe\selvox-mcp-4242-busy; the pid key carries
    // the same process id as a number.
    const std::string pid = std::to_string(platform::currentProcessId());
    return {{"pid", platform::currentProcessId()}, {"pipe", "\\\\.\\pipe\\selvox-mcp-" + pid + "-" + pipeSuffix}};
}

using TransportTest = LinkTest;

TEST_F(TransportTest, RequestIsCompactSortedJsonAndEveryReplyIsAcknowledged) {
    std::vector<std::string> requestTexts;
    std::vector<int> acknowledgements;
    // The scripted server answers two requests, the first with a value and the second with ok
    // false, and after each reply reads the client's acknowledgement byte.
    ScriptedServer server(sessions(), [&](const platform::Handle& pipe) {
        requestTexts.push_back(readFrameText(pipe));
        quelmar::mcp::sendMessage(pipe, json{{"ok", true}, {"value", {{"name", "Façade"}}}});
        acknowledgements.push_back(readByte(pipe));
        requestTexts.push_back(readFrameText(pipe));
        quelmar::mcp::sendMessage(pipe, json{{"ok", false}});
        acknowledgements.push_back(readByte(pipe));
    });
    Client client(sessions(), server.pid(), kQuick);
    EXPECT_EQ(client.callTool("selvox_get_state", json::object()), (json{{"name", "Façade"}}));
    // A reply with ok false becomes this failure of the call, yet it is still acknowledged.
    EXPECT_EQ(failureOf([&] { client.callTool("selvox_job", {{"job_id", "ž"}}); }), "Selvox command failed");
    // finish() gives the server script's failure text, empty when the script ran through.
    EXPECT_EQ(server.finish(), "");

    ASSERT_EQ(requestTexts.size(), 2u);
    // Keys come out sorted (arguments, cancel_event, tool) with no spaces; the doubled backslash
    // is JSON's escape of the single backslash in the event name.
    const std::string prefix = R"({"arguments":{},"cancel_event":"Local\\selvox-mcp-cancel-)";
    ASSERT_TRUE(requestTexts[0].starts_with(prefix)) << requestTexts[0];
    // The 32 characters after the prefix are the request's identity and must be lowercase
    // hexadecimal only.
    const std::string identity = requestTexts[0].substr(prefix.size(), 32);
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(requestTexts[0].substr(prefix.size() + 32), R"(","tool":"selvox_get_state"})");
    // Non-ASCII text travels as raw UTF-8, not as escapes.
    EXPECT_TRUE(requestTexts[1].starts_with(R"({"arguments":{"job_id":"ž"},"cancel_event":)")) << requestTexts[1];
    // Both replies, the failed one too, are acknowledged with the byte 1.
    EXPECT_EQ(acknowledgements, (std::vector<int>{1, 1}));
}

TEST_F(TransportTest, MessageOfExactly32MiBIsSentAndOneByteMoreIsRefusedUnsent) {
    // The request's size without its argument text: the identity always has 32 digits.
    const json bare = {{"arguments", {{"p", ""}}},
                       {"cancel_event", std::string(quelmar::mcp::kCancelEventPrefix) + std::string(32, '0')},
                       {"tool", "t"}};
    // The argument is filled with 'x', which JSON does not escape, so fill characters make the
    // whole request exactly kMaxMessageBytes long and fill + 1 makes it one byte over.
    const std::size_t fill = quelmar::mcp::kMaxMessageBytes - bare.dump().size();
    std::size_t receivedBytes = 0;
    std::string afterRefusal;
    ScriptedServer server(sessions(), [&](const platform::Handle& pipe) {
        // The server reads with the same limit, so a request of the full size is accepted; dump()
        // reproduces its length because the client sends the same compact, sorted form.
        receivedBytes = quelmar::mcp::receiveMessage(pipe, quelmar::mcp::kMaxMessageBytes).dump().size();
        quelmar::mcp::sendMessage(pipe, json{{"ok", true}, {"value", 1}});
        // Acknowledgement of the first reply; the next read can then only end when the client
        // drops the pipe after refusing the oversized request.
        readByte(pipe);
        afterRefusal = failureOf([&] { readByte(pipe); });
    });
    Client client(sessions(), server.pid(), kQuick);
    EXPECT_EQ(client.callTool("t", {{"p", std::string(fill, 'x')}}), 1);
    EXPECT_EQ(failureOf([&] { client.callTool("t", {{"p", std::string(fill + 1, 'x')}}); }),
              "Selvox response is too large");
    // Refusing the request also closes the pipe.
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(receivedBytes, quelmar::mcp::kMaxMessageBytes);
    EXPECT_EQ(afterRefusal, "Selvox pipe closed"); // nothing of the refused request arrived
}

TEST_F(TransportTest, ArgumentWithInvalidUtf8FailsWithTheJsonErrorAndClosesThePipe) {
    // The server only waits for a byte; the client closes the pipe without writing one.
    ScriptedServer server(sessions(), [&](const platform::Handle& pipe) { readByte(pipe); });
    Client client(sessions(), server.pid(), kQuick);
    // The error is nlohmann::json's own type_error 316 from serializing the lone 0xFF byte, passed
    // on unchanged.
    EXPECT_EQ(failureOf([&] { client.callTool("t", {{"path", "\xff"}}); }),
              "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
    EXPECT_FALSE(client.connected());
    // The server's read ends with the pipe closed, which finish() reports as the script's failure.
    EXPECT_EQ(server.finish(), "Selvox pipe closed");
}

TEST_F(TransportTest, AcknowledgementRefusedByTheServerIsAnImmediateIoFailure) {
    ScriptedServer server(sessions(), [&](const platform::Handle& pipe) {
        readFrameText(pipe);
        // The server stops reading before it answers: the acknowledgement cannot be written.
        ::shutdown(pipe.native(), SHUT_RD);
        quelmar::mcp::sendMessage(pipe, json{{"ok", true}, {"value", 1}});
    });
    Client client(sessions(), server.pid(), kQuick);
    // errno 32 is EPIPE: the reply arrives, but writing the acknowledgement fails, and the test
    // goes on, so the write did not end the process by SIGPIPE.
    EXPECT_EQ(failureOf([&] { client.callTool("t", json::object()); }), "Selvox pipe I/O failed (errno 32)");
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(server.finish(), "");
}

TEST_F(TransportTest, ServerThatDropsAPendingReadIsACompletionFailure) {
    ScriptedServer server(sessions(), [&](const platform::Handle& pipe) {
        std::array<std::byte, 4> header{};
        quelmar::mcp::transferBytes(pipe, header, platform::IoDirection::read);
        // Same little-endian decoding as readFrameText, written out byte by byte.
        const std::uint32_t length = std::to_integer<std::uint32_t>(header[0]) |
                                     std::to_integer<std::uint32_t>(header[1]) << 8 |
                                     std::to_integer<std::uint32_t>(header[2]) << 16 |
                                     std::to_integer<std::uint32_t>(header[3]) << 24;
        // Take all of the request but its last byte, so that hanging up resets the connection,
        // and hang up only once the client (this process's main thread) waits for its reply.
        std::string body(length - 1, '\0');
        quelmar::mcp::transferBytes(pipe, std::as_writable_bytes(std::span(body)), platform::IoDirection::read);
        // When the script returns, the server's end closes with one request byte still unread, so
        // the client, blocked in poll for the reply, sees the connection reset.
        waitUntilMainThreadPolls();
    });
    Client client(sessions(), server.pid(), kQuick);
    // errno 104 is ECONNRESET, reported from waiting for completion rather than from a read or a
    // write.
    EXPECT_EQ(failureOf([&] { client.callTool("t", json::object()); }),
              "Selvox pipe completion failed (errno 104)");
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(server.finish(), "");
}

TEST_F(TransportTest, PipeNameMustBeNonEmptyValidUtf8) {
    const std::string prefix = "\\\\.\\pipe\\selvox-mcp-1-";
    // Besides the empty name, each case breaks UTF-8 in its own way: a lone 0xFF byte, an overlong
    // two-byte form, an encoded surrogate, a truncated three-byte sequence and a code point above
    // U+10FFFF.
    for (const std::string& name : {std::string(), prefix + "\xff", prefix + "\xc0\xaf", prefix + "\xed\xa0\x80",
                                   prefix + "\xe2\x82", prefix + "\xf4\x90\x80\x80"}) {
        // The replace handler lets the trace print the invalid name instead of throwing while
        // dumping it.
        SCOPED_TRACE(json(name).dump(-1, ' ', true, json::error_handler_t::replace));
        // Every case, the empty name included, fails with the same message.
        EXPECT_EQ(failureOf([&] { quelmar::mcp::openPipe(platform::localNamespace(), sessions(), {{"pid", 1}, {"pipe", name}}, kQuick); }),
                  "Invalid UTF-8 pipe name");
    }
}

TEST_F(TransportTest, BusyOrMissingPipeIsRetriedUntilTheDeadline) {
    fs::create_directories(sessions());
    // The session file for this process must exist; retries go on only while it does, as the test
    // that deletes it shows.
    testing_support::writeFile(sessions() / (std::to_string(platform::currentProcessId()) + ".json"), "{}");
    // Nothing listens on a path that is no socket: connecting is refused, as on a busy pipe.
    const json busy = sessionFor("busy");
    // substr(9) drops the nine characters of \\.\pipe\, leaving the socket file's name inside
    // pipeDirectory().
    testing_support::writeFile(pipeDirectory() / busy["pipe"].get<std::string>().substr(9), "");
    // errno 111 is ECONNREFUSED; openPipe keeps retrying until kQuick's connect deadline and then
    // reports the last error.
    EXPECT_EQ(failureOf([&] { quelmar::mcp::openPipe(platform::localNamespace(), sessions(), busy, kQuick); }),
              "Cannot connect to Selvox MCP (errno 111)");
    // With no file at the path, connecting fails with ENOENT (2), retried the same way.
    EXPECT_EQ(failureOf([&] { quelmar::mcp::openPipe(platform::localNamespace(), sessions(), sessionFor("missing"), kQuick); }),
              "Cannot connect to Selvox MCP (errno 2)");
}

TEST_F(TransportTest, ServerWithAFullBacklogIsBusyUntilTheDeadline) {
    fs::create_directories(sessions());
    testing_support::writeFile(sessions() / (std::to_string(platform::currentProcessId()) + ".json"), "{}");
    const json session = sessionFor("full");
    const std::string name = session["pipe"];
    const platform::PipeServer server(platform::localNamespace(), name); // never accepts
    // The handles stay open, so their connections stay queued and the backlog stays full.
    std::vector<platform::Handle> waiting;
    // Connects until the first attempt that does not open; the size check ends the loop should
    // that never happen.
    for (platform::PipeOpenAttempt attempt = platform::tryOpenPipe(platform::localNamespace(), name);
         attempt.status == platform::PipeOpenStatus::opened; attempt = platform::tryOpenPipe(platform::localNamespace(), name)) {
        waiting.push_back(std::move(attempt.pipe));
        ASSERT_LT(waiting.size(), 10000u);
    }
    // errno 11 is EAGAIN, what a full backlog gives, and it too is retried until the deadline.
    EXPECT_EQ(failureOf([&] { quelmar::mcp::openPipe(platform::localNamespace(), sessions(), session, kQuick); }),
              "Cannot connect to Selvox MCP (errno 11)");
}

TEST_F(TransportTest, PipeThatComesUpDuringTheRetriesIsOpened) {
    fs::create_directories(sessions());
    testing_support::writeFile(sessions() / (std::to_string(platform::currentProcessId()) + ".json"), "{}");
    const json session = sessionFor("late");
    quelmar::mcp::Timeouts patient = kQuick;
    // With an hour's deadline only a successful connection ends the call in reasonable time.
    patient.connectDeadline = std::chrono::hours(1);
    std::unique_ptr<platform::PipeServer> server;
    std::thread windowStarts([&] {
        std::this_thread::sleep_for(200ms);
        // The server comes up 200 ms after the client has begun retrying.
        server = std::make_unique<platform::PipeServer>(platform::localNamespace(), session["pipe"].get<std::string>());
    });
    const platform::Handle pipe = quelmar::mcp::openPipe(platform::localNamespace(), sessions(), session, patient);
    // Joining before the checks makes sure server is set when it is used.
    windowStarts.join();
    EXPECT_TRUE(pipe.isOpen());
    // The client's connection waits in the server's queue, so accept finds it.
    EXPECT_TRUE(server->accept(5s).isOpen());
}

TEST_F(TransportTest, RetriesStopWhenTheSessionFileDisappears) {
    fs::create_directories(sessions());
    const fs::path sessionFile = sessions() / (std::to_string(platform::currentProcessId()) + ".json");
    testing_support::writeFile(sessionFile, "{}");
    // With an hour's deadline this test ends only because the retries stop.
    quelmar::mcp::Timeouts patient = kQuick;
    patient.connectDeadline = std::chrono::hours(1);
    std::thread windowCloses([&] {
        std::this_thread::sleep_for(200ms);
        fs::remove(sessionFile);
    });
    // The missing pipe fails with ENOENT on every try; once the session file is gone the retries
    // end with that last errno.
    EXPECT_EQ(failureOf([&] { quelmar::mcp::openPipe(platform::localNamespace(), sessions(), sessionFor("missing"), patient); }),
              "Cannot connect to Selvox MCP (errno 2)");
    windowCloses.join();
}

TEST_F(TransportTest, PipePathBeyondTheSocketLimitIsRefusedAtOnce) {
    // A 120-character suffix pushes the socket path past the 107 bytes a Unix-domain socket
    // address holds.
    const json session = sessionFor(std::string(120, 'x'));
    // errno 36 is ENAMETOOLONG, and it is not retried, so the call fails at once.
    EXPECT_EQ(failureOf([&] { quelmar::mcp::openPipe(platform::localNamespace(), sessions(), session, kQuick); }),
              "Cannot connect to Selvox MCP (errno 36)");
    // Creating a server for the same path fails in its constructor with a message naming the limit
    // and the path.
    const std::string message = failureOf([&] { platform::PipeServer server(platform::localNamespace(), session["pipe"].get<std::string>()); });
    EXPECT_TRUE(message.starts_with("Pipe path is longer than a Unix-domain socket allows (107 bytes): " +
                                    pipeDirectory().string()))
        << message;
}

TEST_F(TransportTest, EventNamesAreExclusiveAndAnEventOutlivingItsCreatorFailsQuietly) {
    const std::string name = std::string(quelmar::mcp::kCancelEventPrefix) + platform::newIdentity();
    auto created = platform::createNamedEvent(platform::localNamespace(), name);
    ASSERT_EQ(created.error, 0);
    // Creating is exclusive: a second create of a name whose event still exists fails with EEXIST.
    EXPECT_EQ(platform::createNamedEvent(platform::localNamespace(), name).error, EEXIST);
    auto opened = platform::openNamedEvent(platform::localNamespace(), name);
    ASSERT_EQ(opened.error, 0);
    // signal returns 0 while the creator still holds the event.
    EXPECT_EQ(opened.value.signal(), 0);
    // Assigning an empty NamedEvent destroys the creator's event.
    created.value = platform::NamedEvent();
    // leftoverEvents() finds nothing, so destroying the creator removed what it made.
    EXPECT_TRUE(leftoverEvents().empty());
    // The signalling side learns that nobody waits any more, and is not ended by SIGPIPE.
    EXPECT_EQ(opened.value.signal(), EPIPE);
    // Once the creator is gone the name can no longer be opened.
    EXPECT_EQ(platform::openNamedEvent(platform::localNamespace(), name).error, ENOENT);
}

} // namespace
} // namespace applink_test
