// Bytes from a pipe read as frames until the stream ends or a frame is refused.
#include "applink/applink.h"

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    platform::Handle reader(ends[0]);
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    // The writer feeds the stream at its own pace, as the server would.
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(ends[1]);
    });
    try {
        for (;;) {
            const nlohmann::json message =
                quelmar::mcp::receiveMessage(reader, quelmar::mcp::kMaxMessageBytes, nullptr, std::chrono::seconds(5));
            (void)message.dump();
        }
    } catch (const std::exception&) {
        // The stream ends in a refused or closed frame.
    }
    reader.close();
    writer.join();
    return 0;
}
