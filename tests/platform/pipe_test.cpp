/*
 * Exercises named events and named pipes created inside a LocalNamespace rooted at a fresh
 * temporary directory. The fixture builds every name from random hex returned by newIdentity, so
 * no two tests share a name. Each pipe test follows one order: construct a PipeServer, open the
 * client end with tryOpenPipe, accept on the server, and only then move bytes with transferSome or
 * probe the pipe with pipeIsAlive. System error codes are compared with kExpected, so the same
 * checks can hold on each system.
 */
#include "platform/server.h"
#include "platform/text.h"

#include "expected_errors.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform_test::kExpected;

// Pipes and events named inside a namespace of the test's own.
class LocalPipes : public testing::Test {
protected:
    // Stem plus the first 8 hex digits of a fresh identity: the stem "echo" gives the
    // selvox-test-echo- prefix followed by 8 digits. This Windows pipe-path form is passed on
    // every system.
    std::string pipeName(std::string_view stem) const {
        return "\\\\.\\pipe\\selvox-test-" + std::string(stem) + "-" + platform::newIdentity().substr(0, 8);
    }
    std::string eventName() const { return "Local\\selvox-mcp-cancel-" + platform::newIdentity(); }

    // Declared before space_, so the directory exists when the namespace is built from its path,
    // and it outlives the namespace on destruction.
    testing_support::TempDir temp_;
    platform::LocalNamespace space_{temp_.path()};
};

TEST_F(LocalPipes, EventNamesAreExclusiveAndAnEventOutlivingItsCreatorFailsQuietly) {
    const std::string name = eventName();
    auto created = platform::createNamedEvent(space_, name);
    ASSERT_EQ(created.error, 0);
    // A second create of a live name fails with the name-taken code; it does not hand back the
    // existing event.
    EXPECT_EQ(platform::createNamedEvent(space_, name).error, kExpected.nameTaken);
    auto opened = platform::openNamedEvent(space_, name);
    ASSERT_EQ(opened.error, 0);
    // While the creator still holds its end, signalling succeeds with 0.
    EXPECT_EQ(opened.value.signal(), 0);
    // Assigning a default NamedEvent drops the creator's end.
    created.value = platform::NamedEvent();
    // The signalling side learns that nobody waits any more, and is not ended by it.
    EXPECT_EQ(opened.value.signal(), kExpected.peerGone);
    // While an opener still holds the event, a fresh open fails with its own code, not with
    // notFound.
    EXPECT_EQ(platform::openNamedEvent(space_, name).error, kExpected.openAfterCreatorGone);
    opened.value = platform::NamedEvent();
    EXPECT_EQ(platform::openNamedEvent(space_, name).error, kExpected.notFound) << "the name has gone with its event";
}

TEST_F(LocalPipes, NamesWithoutTheirPrefixOrLeavingTheNamespaceAreRefused) {
    for (const std::string& name : {std::string("selvox-mcp-cancel-1"), std::string("Local\\"),
                                    std::string("Local\\.."), std::string("Local\\a/b")}) {
        SCOPED_TRACE(name);
        EXPECT_NE(platform::createNamedEvent(space_, name).error, 0);
        EXPECT_EQ(platform::tryOpenPipe(space_, name).status, platform::PipeOpenStatus::failed);
    }
}

// With no PipeServer for the name, opening reports notFound, which is distinct from failed or
// busy.
TEST_F(LocalPipes, APipeWithoutServerIsNotFound) {
    EXPECT_EQ(platform::tryOpenPipe(space_, pipeName("none")).status, platform::PipeOpenStatus::notFound);
}

TEST_F(LocalPipes, BytesTravelBothWaysAndTheServerIsThisProcess) {
    const std::string name = pipeName("echo");
    platform::PipeServer server(space_, name);
    platform::PipeOpenAttempt client = platform::tryOpenPipe(space_, name);
    ASSERT_EQ(client.status, platform::PipeOpenStatus::opened);
    // The server accepts only after the client has opened; 5s bounds the wait.
    const platform::Handle served = server.accept(5s);
    ASSERT_TRUE(served.isOpen());
    // Server and client are in one process, so the pipe's server process id is this process's id.
    EXPECT_EQ(platform::pipeServerProcessId(client.pipe), platform::currentProcessId());

    // Non-ASCII text shows that the bytes pass unaltered.
    std::string hello = "hello, Zürich";
    const platform::IoResult sent = platform::transferSome(client.pipe, std::as_writable_bytes(std::span(hello)),
                                                           platform::IoDirection::write, nullptr, 5s);
    EXPECT_EQ(sent.status, platform::IoStatus::done);
    EXPECT_EQ(sent.moved, hello.size());
    // The buffer is sized to the whole message, but one transferSome may move fewer bytes, so only
    // the got.moved prefix is compared.
    std::string received(hello.size(), '\0');
    const platform::IoResult got = platform::transferSome(served, std::as_writable_bytes(std::span(received)),
                                                          platform::IoDirection::read, nullptr, 5s);
    EXPECT_EQ(got.status, platform::IoStatus::done);
    EXPECT_EQ(received.substr(0, got.moved), hello.substr(0, got.moved));
    EXPECT_TRUE(platform::pipeIsAlive(client.pipe));
}

TEST_F(LocalPipes, AStalledReadTimesOutAndAnEventStopsIt) {
    const std::string name = pipeName("stall");
    platform::PipeServer server(space_, name);
    platform::PipeOpenAttempt client = platform::tryOpenPipe(space_, name);
    ASSERT_EQ(client.status, platform::PipeOpenStatus::opened);
    const platform::Handle served = server.accept(5s);
    std::byte byte{};
    const auto begin = std::chrono::steady_clock::now();
    // Nothing is ever written, so the 100ms read ends as timedOut; the elapsed check shows that it
    // waited its full limit.
    EXPECT_EQ(platform::transferSome(client.pipe, std::span(&byte, 1), platform::IoDirection::read, nullptr, 100ms).status,
              platform::IoStatus::timedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);

    const std::string cancelName = eventName();
    auto cancel = platform::createNamedEvent(space_, cancelName);
    ASSERT_EQ(cancel.error, 0);
    // The thread signals after 50ms, while the main thread is blocked in the 30s read below, which
    // must then end as stopped instead of running to its limit.
    std::thread signaller([&] {
        std::this_thread::sleep_for(50ms);
        // The other side opens the event by its name, as a server does.
        auto opened = platform::openNamedEvent(space_, cancelName);
        EXPECT_EQ(opened.error, 0);
        EXPECT_EQ(opened.value.signal(), 0);
    });
    EXPECT_EQ(platform::transferSome(client.pipe, std::span(&byte, 1), platform::IoDirection::read, &cancel.value, 30s).status,
              platform::IoStatus::stopped);
    // A joinable std::thread destroyed unjoined calls std::terminate, so the join must come before
    // the scope ends.
    signaller.join();
}

// A read from a pipe whose other end has closed is an end of file on every system (Windows fails
// the read with ERROR_BROKEN_PIPE; the platform layer reads that as the end it is).
TEST_F(LocalPipes, AClosedPeerEndsReadsAndFailsTheProbe) {
    const std::string name = pipeName("gone");
    platform::PipeServer server(space_, name);
    platform::PipeOpenAttempt client = platform::tryOpenPipe(space_, name);
    ASSERT_EQ(client.status, platform::PipeOpenStatus::opened);
    platform::Handle served = server.accept(5s);
    ASSERT_TRUE(served.isOpen());
    // Closing the served handle plays the peer going away: the next client read is done with zero
    // bytes and no error, the end-of-file form.
    served.close();
    std::byte byte{};
    const platform::IoResult result =
        platform::transferSome(client.pipe, std::span(&byte, 1), platform::IoDirection::read, nullptr, 5s);
    EXPECT_EQ(result.status, platform::IoStatus::done);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.moved, 0u);
    EXPECT_FALSE(platform::pipeIsAlive(client.pipe));
}

#ifdef _WIN32
// A Windows pipe is busy while every instance its server has made is taken: the server makes the
// next instance only when it accepts the client of the last one.
TEST_F(LocalPipes, APipeWhoseInstancesAreAllTakenIsBusyUntilTheServerAccepts) {
    const std::string name = pipeName("busy");
    platform::PipeServer server(space_, name);
    platform::PipeOpenAttempt first = platform::tryOpenPipe(space_, name);
    ASSERT_EQ(first.status, platform::PipeOpenStatus::opened);
    const platform::PipeOpenAttempt second = platform::tryOpenPipe(space_, name);
    // The one instance the server made is held by the first client.
    EXPECT_EQ(second.status, platform::PipeOpenStatus::busy);
    EXPECT_EQ(second.error, 231); // ERROR_PIPE_BUSY

    const auto begin = std::chrono::steady_clock::now();
    // No instance comes free during the wait, so it runs for about its 100ms; the check allows
    // 10ms under that.
    platform::waitForPipeInstance(space_, name, 100ms);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 90ms) << "no instance came free";

    const platform::Handle served = server.accept(5s);
    ASSERT_TRUE(served.isOpen());
    // Accepting the first client made the next instance, so a fresh open now succeeds.
    EXPECT_EQ(platform::tryOpenPipe(space_, name).status, platform::PipeOpenStatus::opened);
}
#endif

} // namespace
