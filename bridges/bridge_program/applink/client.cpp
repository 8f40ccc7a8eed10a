// Tool calls to one Selvox window: one request frame, one reply frame, one acknowledgement byte.
#include "applink/applink.h"

#include "platform/text.h"

#include <array>

namespace quelmar::mcp {

using nlohmann::json;

json replyValue(json reply) {
    if (reply.value("ok", false))
        return std::move(reply.at("value"));
    const json details = reply.value("details", json::object());
    json inner = details.value("details", json::object());
    std::string code = details.value("code", std::string("OPERATION_FAILED"));
    const std::string message = reply.value("error", std::string("Selvox command failed"));
    throw Error(std::move(code), message, std::move(inner));
}

Client::Client(std::filesystem::path sessionDirectory, std::uint32_t sessionPid, Timeouts timeouts)
    : space_(platform::localNamespace()), sessionDirectory_(std::move(sessionDirectory)), sessionPid_(sessionPid), timeouts_(timeouts) {}

void Client::connect() {
    const json session = selectSession(discoverSessions(sessionDirectory_), sessionPid_);
    pipe_ = openPipe(space_, sessionDirectory_, session, timeouts_);
}

json Client::callTool(const std::string& tool, const json& arguments) {
    if (pipe_.isOpen() && !platform::pipeIsAlive(pipe_))
        pipe_.close();
    if (!pipe_.isOpen())
        connect();
    // After a failure the position in the byte stream is lost: the next call starts afresh.
    try {
        return exchange(tool, arguments);
    } catch (...) {
        pipe_.close();
        throw;
    }
}

json Client::exchange(const std::string& tool, const json& arguments) {
    const std::string eventName = std::string(kCancelEventPrefix) + platform::newIdentity();
    platform::SystemResult<platform::NamedEvent> cancelEvent = platform::createNamedEvent(space_, eventName);
    if (cancelEvent.error != 0)
        platform::throwSystemError("Cannot create request cancellation event", cancelEvent.error);

    const json request = {{"arguments", arguments}, {"cancel_event", eventName}, {"tool", tool}};
    sendMessage(pipe_, request, nullptr, timeouts_.ioWait);
    json reply = receiveMessage(pipe_, kMaxMessageBytes, &cancelEvent.value, timeouts_.ioWait);
    // Selvox waits for this byte before it serves the next request, error replies included.
    std::byte acknowledgement{1};
    transferBytes(pipe_, std::span(&acknowledgement, 1), IoDirection::write, nullptr, timeouts_.ioWait);
    return replyValue(std::move(reply));
}

} // namespace quelmar::mcp
