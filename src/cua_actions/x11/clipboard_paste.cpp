#include "cua_actions/x11/clipboard_paste.h"

#include "cua_actions/actuator_result.h"
#include "cua_actions/x11/key_strokes.h"

#include "platform/x11/display_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace cua_actions::x11 {

namespace {

using Clock = std::chrono::steady_clock;

struct SavedTarget {
    Atom target = None;
    Atom type = None;
    int format = 8;
    unsigned long items = 0;
    std::vector<unsigned char> bytes = {}; // as Xlib hands them: longs for format 32
};

struct Atoms {
    Atom clipboard, targets, multiple, timestamp, incr, utf8, text, property;

    explicit Atoms(Display* display)
        : clipboard(XInternAtom(display, "CLIPBOARD", False)), targets(XInternAtom(display, "TARGETS", False)),
          multiple(XInternAtom(display, "MULTIPLE", False)), timestamp(XInternAtom(display, "TIMESTAMP", False)),
          incr(XInternAtom(display, "INCR", False)), utf8(XInternAtom(display, "UTF8_STRING", False)),
          text(XInternAtom(display, "TEXT", False)), property(XInternAtom(display, "KELVO_CLIPBOARD", False))
    {
    }
};

std::size_t unit_size(int format) { return format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8); }

// The next event for the window, or nothing at the deadline.
bool next_event(Display* display, XEvent& event, Clock::time_point deadline)
{
    while (true) {
        if (XPending(display) > 0) {
            XNextEvent(display, &event);
            return true;
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(left));
    }
}

// The whole property, deleted on reading.
std::optional<SavedTarget> take_property(Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 0x1fffffff, True, AnyPropertyType, &type, &format, &items,
                           &after, &data) != Success)
        return std::nullopt;
    SavedTarget saved{None, type, format == 0 ? 8 : format, items, {}};
    if (data) {
        saved.bytes.assign(data, data + items * unit_size(saved.format));
        XFree(data);
    }
    return saved;
}

// One target of the owner, also when it comes in pieces (INCR); nothing after a refusal or at the deadline.
std::optional<SavedTarget> convert(Display* display, Window window, Atoms const& atoms, Atom target,
                                   Clock::time_point deadline)
{
    XConvertSelection(display, atoms.clipboard, target, atoms.property, window, CurrentTime);
    XEvent event;
    while (next_event(display, event, deadline)) {
        if (event.type != SelectionNotify)
            continue;
        if (event.xselection.property == None)
            return std::nullopt;
        auto first = take_property(display, window, atoms.property);
        if (!first || first->type != atoms.incr) {
            if (first)
                first->target = target;
            return first;
        }
        SavedTarget whole{target, None, 8, 0, {}};
        while (next_event(display, event, deadline)) {
            if (event.type != PropertyNotify || event.xproperty.atom != atoms.property ||
                event.xproperty.state != PropertyNewValue)
                continue;
            auto piece = take_property(display, window, atoms.property);
            if (!piece)
                return std::nullopt;
            if (piece->items == 0)
                return whole;
            whole.type = piece->type;
            whole.format = piece->format;
            whole.items += piece->items;
            whole.bytes.insert(whole.bytes.end(), piece->bytes.begin(), piece->bytes.end());
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<SavedTarget> snapshot(Display* display, Window window, Atoms const& atoms, std::chrono::milliseconds limit)
{
    std::vector<SavedTarget> saved;
    if (XGetSelectionOwner(display, atoms.clipboard) == None)
        return saved;
    auto const deadline = Clock::now() + limit;
    auto const listed = convert(display, window, atoms, atoms.targets, deadline);
    if (!listed || listed->format != 32)
        return saved;
    std::vector<Atom> targets(listed->items);
    std::memcpy(targets.data(), listed->bytes.data(), listed->items * sizeof(long));
    // NB: Some targets are requests, not content: DELETE makes the owner drop its selection, INSERT_* and
    // SAVE_TARGETS ask it to change things. Only content is read.
    Atom const requests[] = {atoms.targets,
                             atoms.multiple,
                             atoms.timestamp,
                             XInternAtom(display, "DELETE", False),
                             XInternAtom(display, "INSERT_SELECTION", False),
                             XInternAtom(display, "INSERT_PROPERTY", False),
                             XInternAtom(display, "SAVE_TARGETS", False),
                             None};
    for (Atom const target : targets) {
        if (std::find(std::begin(requests), std::end(requests), target) != std::end(requests))
            continue;
        if (auto got = convert(display, window, atoms, target, deadline))
            saved.push_back(std::move(*got));
    }
    return saved;
}

// Answers one request for the selection from what `targets` holds; TARGETS lists them.
void answer_request(Display* display, Atoms const& atoms, XSelectionRequestEvent const& request,
                    std::vector<SavedTarget> const& targets)
{
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    Atom const property = request.property == None ? request.target : request.property;
    long const limit = XExtendedMaxRequestSize(display) ? XExtendedMaxRequestSize(display) : XMaxRequestSize(display);
    if (request.target == atoms.targets) {
        std::vector<Atom> listed = {atoms.targets};
        for (auto const& target : targets)
            listed.push_back(target.target);
        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(listed.data()), static_cast<int>(listed.size()));
        reply.property = property;
    } else {
        for (auto const& target : targets) {
            // NB: Pieces for very large content (INCR) are not offered; such a request is refused.
            if (target.target != request.target || static_cast<long>(target.bytes.size()) > limit * 4 - 1024)
                continue;
            XChangeProperty(display, request.requestor, property, target.type, target.format, PropModeReplace,
                            target.bytes.data(), static_cast<int>(target.items));
            reply.property = property;
            break;
        }
    }
    XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
}

// Serves `targets` until the deadline; false when another program took the selection.
bool serve(Display* display, Atoms const& atoms, std::vector<SavedTarget> const& targets,
           std::optional<Clock::time_point> deadline)
{
    XEvent event;
    while (true) {
        if (deadline) {
            if (!next_event(display, event, *deadline))
                return true;
        } else {
            XNextEvent(display, &event);
        }
        if (event.type == SelectionRequest)
            answer_request(display, atoms, event.xselectionrequest, targets);
        else if (event.type == SelectionClear)
            return false;
    }
}

void serve_for(Display* display, Atoms const& atoms, std::vector<SavedTarget> const& targets,
               std::chrono::milliseconds span)
{
    serve(display, atoms, targets, Clock::now() + span);
}

int exit_on_io_error(Display*) { ::_exit(0); }

// The detached owner: its own session, its own connection, the saved content until another owner comes.
[[noreturn]] void run_detached_owner(std::vector<SavedTarget> const& saved, int ready_fd)
{
    ::setsid();
    if (::fork() != 0)
        ::_exit(0);
    // NB: The parent's X connection must close with the parent, or the server keeps its windows and selections.
    if (ready_fd > STDERR_FILENO + 1)
        ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(ready_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(ready_fd) + 1, ~0U, 0);
    int const null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO)
            ::close(null_fd);
    }
    XSetIOErrorHandler(exit_on_io_error);
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        ::_exit(1);
    Atoms const atoms(display);
    Window const window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, atoms.clipboard, window, CurrentTime);
    bool const owned = XGetSelectionOwner(display, atoms.clipboard) == window;
    char const answer = owned ? '1' : '0';
    (void)!::write(ready_fd, &answer, 1);
    ::close(ready_fd);
    if (owned)
        serve(display, atoms, saved, std::nullopt);
    ::_exit(0);
}

// Hands the saved content to a detached owner; waits until it owns the clipboard or the limit passes.
void hand_over(std::vector<SavedTarget> const& saved, std::chrono::milliseconds limit)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return;
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        run_detached_owner(saved, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    if (child > 0) {
        pollfd descriptor{pipe_fds[0], POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(limit.count()));
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pipe_fds[0]);
}

} // namespace

Json paste_text(InputSession& session, std::string const& text, PasteTimings const& timings)
{
    Display* display = session.display();
    Atoms const atoms(display);
    Window const window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    auto const saved = snapshot(display, window, atoms, timings.snapshot_limit);

    std::vector<SavedTarget> offered;
    std::vector<unsigned char> const bytes(text.begin(), text.end());
    for (Atom const target : {atoms.utf8, atoms.text, static_cast<Atom>(XA_STRING)})
        offered.push_back({target, atoms.utf8, 8, bytes.size(), bytes});
    XSetSelectionOwner(display, atoms.clipboard, window, CurrentTime);
    if (XGetSelectionOwner(display, atoms.clipboard) != window) {
        XDestroyWindow(display, window);
        return action_failure("Failed to set clipboard text");
    }

    KeyStrokes strokes(session);
    unsigned long const keys[] = {XK_Control_L, XK_v};
    bool const can_paste = strokes.prepare(keys);
    serve_for(display, atoms, offered, std::chrono::milliseconds(50));
    if (can_paste) {
        strokes.send(XK_Control_L, true);
        serve_for(display, atoms, offered, std::chrono::milliseconds(10));
        strokes.send(XK_v, true);
        serve_for(display, atoms, offered, std::chrono::milliseconds(10));
        strokes.send(XK_v, false);
        serve_for(display, atoms, offered, std::chrono::milliseconds(10));
        strokes.send(XK_Control_L, false);
        serve_for(display, atoms, offered, std::chrono::milliseconds(100));
    }
    strokes.restore();

    if (saved.empty())
        XSetSelectionOwner(display, atoms.clipboard, None, CurrentTime);
    else
        hand_over(saved, timings.handover_limit);
    XDestroyWindow(display, window);
    session.finish();
    return action_success();
}

} // namespace cua_actions::x11
