/*
 * Decides by a file lock whether this process becomes the running instance, and carries the
 * command line of a later launch to that instance over a Unix stream socket. The process that gets
 * the lock binds the socket and receives a claim; a process that does not connects instead, sends
 * one JSON line and waits for a short receipt. On the receiving side a connection from
 * accept_launch goes to read_handover, again and again with the same buffer, until a launch or an
 * error comes back. The lock must be held before the socket file is touched, and a single
 * deadline, taken at the start, governs both the connecting and the wait for the receipt.
 */
#include "shell/single_instance.h"

#include "support/json.h"
#include "support/str_cat.h"
#include "support/strict_json.h"
#include "support/system_error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

namespace shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A hand-over line longer than this is refused; a command line is far shorter.
static constexpr std::size_t MAX_HANDOVER_BYTES = 256 * 1024;
// Shared by both ends: read_handover sends it and await_receipt compares against it, reading until
// it has at least these three bytes.
static constexpr std::string_view RECEIPT = "ok\n";

static std::string errno_text(std::string_view call, int error_number)
{
    return str_cat(call, ": ", system_error_text(error_number));
}

namespace {

// Closes the descriptor when it goes out of scope unless released.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : m_fd(fd) {}
    // Two holders of one descriptor would close it twice, and by the second time the number may
    // belong to another file.
    OwnedFd(OwnedFd const&) = delete;
    OwnedFd& operator=(OwnedFd const&) = delete;
    ~OwnedFd()
    {
        // A negative number means there is nothing to close: the call that should have made the
        // descriptor failed, or release() gave it away.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

} // namespace

std::expected<fs::path, std::string> single_instance_folder()
{
    // An empty or relative value counts as unset and leads to the folder under /tmp.
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return fs::path(runtime);

    uid_t uid = ::getuid();
    fs::path folder = str_cat("/tmp/kelvo-", static_cast<unsigned long>(uid));
    // A folder that exists already is no failure, since an earlier launch may have made it; the
    // checks below decide whether it can be used.
    if (auto made = file_system::make_directory(folder, 0700); !made && made.error().error_number != EEXIST)
        return std::unexpected(errno_text(str_cat("mkdir ", folder.native()), made.error().error_number));
    // NB: /tmp is shared, so the folder is only trusted when nobody else could have made or changed it.
    struct stat info {};
    // lstat does not follow a link, so a link to a proper folder is examined as a link and fails
    // the S_ISDIR test below.
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(errno_text(str_cat("lstat ", folder.native()), errno));
    // The mask keeps the group and other bits: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and
    // is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0)
        return std::unexpected(str_cat("refusing runtime folder ", folder.native(),
            ": it must be a folder owned by this user with mode 0700"));
    return folder;
}

SingleInstanceClaim::~SingleInstanceClaim()
{
    ::close(m_listener);
    // The socket file goes before the lock is released, so a newcomer never finds our stale socket.
    (void)file_system::remove_file(m_socket_path); // gone already is as good
    m_lock.release();
}

// Compares user ids as the kernel recorded them for the connection, so nothing the peer writes
// plays a part. A failed query counts as another user.
static bool peer_is_same_user(int connection)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

std::optional<int> SingleInstanceClaim::accept_launch() const
{
    // A refused connection does not end the call; the next one in the queue is tried, so a launch
    // of this user waiting behind it is still found.
    while (true) {
        // On Linux an accepted socket does not inherit the listener's flags, so they are asked for
        // again. Without SOCK_NONBLOCK, read_handover would block where it should answer
        // NeedMoreInput.
        int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection < 0)
            return std::nullopt;
        if (peer_is_same_user(connection))
            return connection;
        ::close(connection);
    }
}

static std::expected<sockaddr_un, std::string> socket_address(fs::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The terminating null must fit too: with the 108 bytes Linux gives sun_path, a path of 107
    // bytes passes and one of 108 is refused rather than cut short.
    if (path.native().size() >= sizeof address.sun_path)
        return std::unexpected(str_cat("socket path too long: ", path.native()));
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// Call it only while holding the lock, because it deletes whatever socket file is there. The
// descriptor returned belongs to the caller; on the error paths OwnedFd closes it.
static std::expected<int, std::string> listen_on(fs::path const& path)
{
    auto address = socket_address(path);
    if (!address)
        return std::unexpected(std::move(address.error()));
    // The lock is ours, so a socket file left behind is from an instance that died.
    if (auto removed = file_system::remove_file(path); !removed && removed.error().error_number != ENOENT)
        return std::unexpected(errno_text(str_cat("unlink ", path.native()), removed.error().error_number));
    // Non-blocking, so that accept_launch returns at once when the queue is empty.
    OwnedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.get() < 0)
        return std::unexpected(errno_text("socket", errno));
    // NB: Linux makes the socket file with the mode of the socket's own inode (less the umask), so the mode is
    // set on the descriptor before bind: the file never exists with a wider one, and no path is changed after
    // it was made. A umask around bind would do the same, but the umask is the whole process's, and other
    // threads may be creating files meanwhile.
    if (::fchmod(listener.get(), 0600) != 0)
        return std::unexpected(errno_text("fchmod", errno));
    if (::bind(listener.get(), reinterpret_cast<sockaddr const*>(&*address), sizeof *address) != 0)
        return std::unexpected(errno_text(str_cat("bind ", path.native()), errno));
    // Between bind and this call the file exists but connecting to it is refused; connect_before
    // retries on that error for this reason.
    if (::listen(listener.get(), 8) != 0)
        return std::unexpected(errno_text("listen", errno));
    return listener.release();
}

// Never negative, because poll takes a negative timeout as "wait for ever". Fractions are cut off,
// so with 0.9 ms left the answer is already 0.
static int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Connects, retrying while the running instance is still between taking the lock and listening.
static std::expected<int, std::string> connect_before(fs::path const& path, Clock::time_point deadline)
{
    auto address = socket_address(path);
    if (!address)
        return std::unexpected(std::move(address.error()));
    while (true) {
        // Each attempt gets a fresh socket, as the state of one whose connect failed is not
        // specified by POSIX; the old one is closed at the end of the round.
        OwnedFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connection.get() < 0)
            return std::unexpected(errno_text("socket", errno));
        if (::connect(connection.get(), reinterpret_cast<sockaddr const*>(&*address), sizeof *address) == 0)
            return connection.release();
        // Kept at once, since later calls may overwrite errno before the message is built.
        int error = errno;
        // ENOENT means the socket file is not there yet, ECONNREFUSED that nobody listens on it
        // yet; other errors end the wait. The deadline is looked at after the attempt, so even a
        // wait of zero gets one try.
        if ((error != ENOENT && error != ECONNREFUSED) || remaining_ms(deadline) == 0)
            return std::unexpected(errno_text(str_cat("connect ", path.native()), error));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

static std::expected<void, std::string> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL a peer that has gone away gives an EPIPE error instead of a SIGPIPE,
        // which by default would end the process.
        ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return std::unexpected(errno_text("send", errno));
        // send may take only part of the bytes, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

static std::expected<void, std::string> await_receipt(int connection, Clock::time_point deadline)
{
    std::string received;
    while (received.size() < RECEIPT.size()) {
        pollfd waiting { .fd = connection, .events = POLLIN, .revents = 0 };
        // The timeout is worked out anew in each round from the same deadline, so signals and
        // partial reads do not lengthen the wait.
        int ready = ::poll(&waiting, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return std::unexpected(errno_text("poll", errno));
        if (ready == 0)
            return std::unexpected(std::string("the running instance did not confirm the hand-over in time"));
        char chunk[16];
        ssize_t count = ::read(connection, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::unexpected(errno_text("read", errno));
        if (count == 0)
            return std::unexpected(std::string("the running instance closed the connection without a receipt"));
        // A stream may split the receipt: after "o" the size is 1 and the loop reads on for the
        // remaining two bytes.
        received.append(chunk, static_cast<std::size_t>(count));
    }
    if (!received.starts_with(RECEIPT))
        return std::unexpected(std::string("the running instance answered the hand-over with something unexpected"));
    return {};
}

static std::expected<void, std::string> hand_over(fs::path const& socket_path, SecondLaunch const& launch,
                                                  Clock::time_point deadline)
{
    auto connection = connect_before(socket_path, deadline);
    if (!connection)
        return std::unexpected(std::move(connection.error()));
    // From here the connection is closed on return, whether the hand-over succeeded or not.
    OwnedFd owned(*connection);
    if (auto sent = write_all(owned.get(), handover_message(launch)); !sent)
        return sent;
    return await_receipt(owned.get(), deadline);
}

std::expected<ClaimOutcome, std::string> claim_single_instance(fs::path const& folder, std::string_view identifier,
                                                               SecondLaunch const& launch, std::chrono::milliseconds wait)
{
    auto deadline = Clock::now() + wait;
    fs::path lock_path = folder / str_cat(identifier, ".lock");
    fs::path socket_path = folder / str_cat(identifier, ".sock");

    // The held lock, not the existence of this file, marks a running instance. The claim removes
    // only the socket file, so finding the lock file from an earlier run is normal.
    auto lock_file = file_system::open_or_create(lock_path, 0600);
    if (!lock_file)
        return std::unexpected(errno_text(str_cat("open ", lock_path.native()), lock_file.error().error_number));
    file_system::FileLock lock;
    auto attempt = file_system::FileLock::try_lock(std::move(*lock_file), lock);
    if (!attempt)
        return std::unexpected(errno_text(str_cat("flock ", lock_path.native()), attempt.error().error_number));
    // Taken means that this process has just got the lock, not that somebody else has it; the
    // other answer leads to the hand-over below.
    if (*attempt == file_system::LockAttempt::Taken) {
        auto listener = listen_on(socket_path);
        if (!listener)
            return std::unexpected(std::move(listener.error()));
        return ClaimOutcome(std::make_unique<SingleInstanceClaim>(std::move(lock), *listener, socket_path));
    }

    if (auto handed = hand_over(socket_path, launch, deadline); !handed)
        return std::unexpected(str_cat("could not hand over to the running instance: ", handed.error()));
    return ClaimOutcome(HandedOver {});
}

std::expected<HandoverStep, std::string> read_handover(int connection, std::string& buffer)
{
    while (true) {
        char chunk[4096];
        ssize_t count = ::read(connection, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        // The input is used up for now. What was read stays in the caller's buffer, so half a line
        // is completed by a later call.
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return HandoverStep(NeedMoreInput {});
        if (count < 0)
            return std::unexpected(errno_text("read", errno));
        if (count == 0)
            return std::unexpected(std::string("the launch closed the connection before its message ended"));
        buffer.append(chunk, static_cast<std::size_t>(count));
        auto end = buffer.find('\n');
        if (end == std::string::npos) {
            // Bounds the memory that a connection which never sends a line end can take up.
            if (buffer.size() > MAX_HANDOVER_BYTES)
                return std::unexpected(std::string("hand-over message too long"));
            continue;
        }
        // Parsing comes before the receipt, so a launch whose message is refused is never told
        // that it was received.
        auto launch = parse_handover_message(std::string_view(buffer).substr(0, end));
        if (!launch)
            return std::unexpected(std::move(launch.error()));
        // The receipt is best effort: the launch has been received either way.
        (void)write_all(connection, RECEIPT);
        return HandoverStep(std::move(*launch));
    }
}

std::string handover_message(SecondLaunch const& launch)
{
    // Each inner pair starts with a text, which makes the JSON library build an object rather than
    // an array of arrays.
    Json message { { "args", launch.args }, { "cwd", launch.cwd } };
    // An indent of -1 keeps the JSON on one line, and line breaks inside arguments are escaped, so
    // the added one is the only one and marks the end. Arguments and paths need not be valid
    // UTF-8; "replace" substitutes bad bytes where the default handler would throw.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::expected<SecondLaunch, std::string> parse_handover_message(std::string_view line)
{
    auto const parsed = strict_json::parse_outside(line);
    if (!parsed || !parsed->is_object())
        return std::unexpected(std::string("hand-over message is not a JSON object"));
    Json const& message = *parsed;
    auto args = message.find("args");
    auto cwd = message.find("cwd");
    // The comparisons with end() must come before the type tests, which read through the iterator.
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string())
        return std::unexpected(std::string("hand-over message needs \"args\" (texts) and \"cwd\" (text)"));
    SecondLaunch launch { .args = {}, .cwd = cwd->get<std::string>() };
    // is_array says nothing about the elements, so each is checked, and one that is not a text
    // refuses the whole message. An empty array is accepted.
    for (auto const& arg : *args) {
        if (!arg.is_string())
            return std::unexpected(std::string("hand-over message needs \"args\" (texts) and \"cwd\" (text)"));
        launch.args.push_back(arg.get<std::string>());
    }
    return launch;
}

} // namespace shell
