// Child processes through posix_spawn; their end is awaited on a process descriptor where the
// kernel offers one, so a wait with a limit sleeps instead of polling.
#include "platform/process.h"

#include "platform/text.h"

#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The running process's own environment, which childEnvironment takes as the base for a child's.
extern char** environ;

namespace platform {

namespace {

// Keeps each inherited entry whose name is not a key of the changes, then appends NAME=value for
// each change that has a value, so a change without a value removes the variable. With A=1 and B=2
// inherited and changes {B: "3", C: none}, the child gets A=1 and B=3.
std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!changes.contains(std::string(text.substr(0, text.find('=')))))
            entries.emplace_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value)
            entries.push_back(name + "=" + *value);
    return entries;
}

// The trailing null ends the array as argv and envp require; the pointers point into the strings,
// so the texts must not change or go away before the spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Owns the list of opens that posix_spawn performs in the child before it runs the program; files
// it creates get mode 0600.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void open(int fd, const std::filesystem::path& path, int flags) {
        posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0600);
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A normal exit gives its status; a death by signal gives 128 plus the signal number, so SIGKILL
// gives 137.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Sleeps until the process has ended or the limit has passed.
void sleepUntilEnded(std::uint32_t id, std::chrono::milliseconds limit) {
    // Without a process descriptor, sleeps at most 2 ms, so the caller's loop checks wait4 again
    // soon.
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
    if (descriptor < 0) {
        std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(2)));
        return;
    }
    pollfd ready{descriptor, POLLIN, 0};
    // The descriptor becomes readable when the process ends; an interrupted poll starts again with
    // the whole limit.
    while (::poll(&ready, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
    }
    ::close(descriptor);
}

} // namespace

// Kills a child that has not been seen to end and reaps it for up to kChildEndWait before
// forgetting it.
void ChildProcess::release() noexcept {
    if (id_ != 0 && !exitCode_) {
        ::kill(static_cast<pid_t>(id_), SIGKILL);
        wait(kChildEndWait);
    }
    abandon();
}

// Forgets the child without killing or reaping it.
void ChildProcess::abandon() noexcept {
    id_ = 0;
    exitCode_.reset();
}

// Standard input is always /dev/null; output and error go to truncated files only when the options
// name them, and are inherited otherwise.
SystemResult<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               const ChildOptions& options) {
    SpawnActions actions;
    actions.open(0, "/dev/null", O_RDONLY);
    if (!options.standardOutput.empty())
        actions.open(1, options.standardOutput, O_WRONLY | O_CREAT | O_TRUNC);
    if (!options.standardError.empty())
        actions.open(2, options.standardError, O_WRONLY | O_CREAT | O_TRUNC);

    std::vector<std::string> argumentTexts{program.native()};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(argumentTexts);
    std::vector<std::string> environmentTexts = childEnvironment(options.environment);
    std::vector<char*> envp = pointers(environmentTexts);

    pid_t pid = 0;
    // posix_spawn returns its error code instead of setting errno; on failure the result keeps an
    // id of 0.
    const int error = posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
    SystemResult<ChildProcess> result;
    if (error != 0) {
        result.error = error;
        return result;
    }
    result.value.id_ = static_cast<std::uint32_t>(pid);
    return result;
}

// Returns the recorded code at once; after abandon, or for a child never started, that is empty.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (exitCode_ || id_ == 0)
        return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        rusage used{};
        // WNOHANG makes this a check; when it reaps the child it records the exit code and the
        // child's peak memory and its user plus system CPU seconds.
        const pid_t ended = ::wait4(static_cast<pid_t>(id_), &status, WNOHANG, &used);
        if (ended == static_cast<pid_t>(id_)) {
            exitCode_ = exitCodeOf(status);
            const auto seconds = [](const timeval& t) {
                return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
            };
            usage_ = ChildUsage{static_cast<std::uint64_t>(used.ru_maxrss),
                                seconds(used.ru_utime) + seconds(used.ru_stime)};
            return exitCode_;
        }
        if (ended < 0 && errno != EINTR) {
            exitCode_ = -1; // not our child any more: nothing left to wait for
            return exitCode_;
        }
        // Rounded up so that a fraction of a millisecond left still waits; a zero limit checks
        // once and returns empty.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        sleepUntilEnded(id_, left);
    }
}

// The argument is ignored and the child is killed at once; reaping is left to a later wait.
void ChildProcess::terminate(unsigned) {
    if (id_ != 0 && !exitCode_)
        ::kill(static_cast<pid_t>(id_), SIGKILL);
}

std::filesystem::path moduleFilePath(const void* addressInModule) {
    Dl_info info{};
    if (::dladdr(addressInModule, &info) == 0 || info.dli_fname == nullptr)
        throwSystemError("Cannot find the module's file", EINVAL);
    std::error_code ignored;
    const std::filesystem::path path(info.dli_fname);
    // Relative to the current directory; when that fails, the path as dladdr gave it is returned.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    return absolute.empty() ? path : absolute;
}

} // namespace platform
