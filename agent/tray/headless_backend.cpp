/*
 * Stands in for a desktop by keeping the status item, menu and window as records that belong to
 * the main thread. runApplication posts the launch step and then runs loop_; setters that come
 * before that step are dropped. With a control socket, a second thread reads commands line by line
 * and passes whatever touches the records or the delegate to loop_, then sends the answer back.
 * The destructor wakes that thread through a pipe and joins it before closing the descriptors it
 * uses.
 */
#include "agent/tray/headless_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "agent/tray/icon_image.h"
#include "agent/tray/quit_signals.h"
#include "common/log.h"
#include "common/task_start.h"

namespace brevalt::tray {
namespace {

// Reduces an image to one colour that can be logged and compared. The shift drops the pixel's
// lowest byte, so 0x3366ccff becomes "#3366cc"; '#', six digits and the null fill the 8 bytes of
// text exactly. Bytes that cannot be decoded give "undecodable", distinct from the "none" of an
// image never set.
std::string centreColour(const std::vector<std::uint8_t>& iconFile) {
    const auto image = decodeIconFile(iconFile);
    if (!image) return "undecodable";
    char text[8];
    std::snprintf(text, sizeof text, "#%06x",
                  image->pixel(image->width / 2, image->height / 2) >> 8);
    return text;
}

bool writeAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // A stream socket may take only part of the text: if 4 of 10 bytes go out, the next round
        // sends the 6 from offset 4. MSG_NOSIGNAL turns a client that has hung up into an error
        // return, where SIGPIPE would by default end the whole process.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

HeadlessBackend::HeadlessBackend(bool quitOnSignals, const std::string& controlSocket)
    : quitOnSignals_(quitOnSignals) {
    if (quitOnSignals_) watchQuitSignals([this] { quit(); });
    if (controlSocket.empty()) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The test uses >= to keep room for the terminating null, which the copy below includes
    // through size() + 1.
    if (controlSocket.size() >= sizeof address.sun_path) {
        Errorf("tray: control socket path too long: %s", controlSocket.c_str());
        return;
    }
    std::memcpy(address.sun_path, controlSocket.c_str(), controlSocket.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(controlSocket.c_str());
    // The mask applies while bind creates the socket file: 0777 without 0177 leaves 0600. It
    // belongs to the whole process, so the old mask is put back straight after.
    const mode_t oldMask = ::umask(0177);
    const bool bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(oldMask);
    if (!bound || ::listen(fd, 4) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        Errorf("tray: control socket %s: %s", controlSocket.c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return;
    }
    // Descriptor and path are stored before the thread starts, because serveControl reads
    // controlFd_ at once.
    controlFd_ = fd;
    controlPath_ = controlSocket;
    controlTask_ = startTask("tray control socket", [this] { serveControl(); });
    // The destructor cleans up only after a thread that ran, so a failed start has to release
    // everything here.
    if (!controlTask_.joinable()) {
        ::close(controlFd_);
        ::close(stopPipe_[0]);
        ::close(stopPipe_[1]);
        ::unlink(controlPath_.c_str());
    }
}

HeadlessBackend::~HeadlessBackend() {
    // The byte makes the pipe readable and so ends either poll in serveControl. Joining comes
    // before closing, since a descriptor closed under a running thread could be reused for
    // something else.
    if (controlTask_.joinable()) {
        const char stop = 'x';
        [[maybe_unused]] const ssize_t n = ::write(stopPipe_[1], &stop, 1);
        controlTask_.join();
        ::close(controlFd_);
        ::close(stopPipe_[0]);
        ::close(stopPipe_[1]);
        ::unlink(controlPath_.c_str());
    }
    if (quitOnSignals_) stopWatchingQuitSignals();
}

void HeadlessBackend::registerDelegate(AppDelegateCalls calls) {
    calls_ = std::move(calls);
}

bool HeadlessBackend::runOnMain(std::function<void()> work) {
    return loop_.runSync(std::move(work));
}

void HeadlessBackend::configureAppWindow(const std::string& title, int, int) {
    // Without a desktop the window is only a record; launching is done once
    // the loop runs.
    if (!windowConfigured_) {
        windowConfigured_ = true;
        Infof("tray: window \"%s\" configured", title.c_str());
    }
    runApplication();
}

void HeadlessBackend::runApplication() {
    // Posted, not called, so the delegate's launch call runs inside the loop. launched_ is set
    // first, otherwise the items the delegate adds from didFinishLaunching would be dropped.
    loop_.post([this] {
        launched_ = true;
        Info("tray: launched");
        if (calls_.didFinishLaunching) calls_.didFinishLaunching();
    });
    loop_.run();
    // The program ends without unwinding once this returns: take the
    // socket's name away now.
    if (!controlPath_.empty()) ::unlink(controlPath_.c_str());
}

void HeadlessBackend::showAppWindow(const std::string& address) {
    // The address is captured by value, as the caller's string may be gone when the loop gets to
    // it.
    loop_.post([this, address] {
        if (!windowConfigured_) return;
        windowAddress_ = address;
        Infof("tray: window shows %s", address.c_str());
    });
}

void HeadlessBackend::quit() {
    std::call_once(quitOnce_, [this] {
        // Posting lets any thread ask, and keeps the order: the delegate hears willTerminate
        // before the loop is stopped.
        loop_.post([this] {
            if (calls_.willTerminate) calls_.willTerminate();
            loop_.stop();
        });
    });
}

void HeadlessBackend::setIcon(const std::vector<std::uint8_t>& iconFile, bool isTemplate) {
    if (!launched_) return;
    icon_ = centreColour(iconFile);
    Infof("tray: icon %s%s", icon_.c_str(), isTemplate ? " template" : "");
}

void HeadlessBackend::setTitle(const std::string& title) {
    if (!launched_) return;
    title_ = title;
    Infof("tray: title \"%s\"", title.c_str());
}

void HeadlessBackend::addOrUpdateMenuItem(const NativeMenuItem& item) {
    if (!launched_) return;
    Entry* entry = nullptr;
    // Separators are passed over, so one that shares its number with an item is never overwritten.
    // An item is added only when no match exists, so at most one entry can match.
    for (Entry& existing : menu_) {
        if (!existing.separator && existing.item.id == item.id) entry = &existing;
    }
    const bool added = entry == nullptr;
    if (added) entry = &menu_.emplace_back();
    // Replaces title, state and the rest of the item, while hidden and icon live in the entry and
    // survive the update.
    entry->item = item;
    Infof("tray: %s item %u \"%s\" %s", added ? "add" : "update", item.id, item.title.c_str(),
          item.disabled ? "disabled" : "enabled");
}

void HeadlessBackend::addSeparator(std::uint32_t id) {
    if (!launched_) return;
    Entry& entry = menu_.emplace_back();
    entry.separator = true;
    entry.item.id = id;
    Infof("tray: separator %u", id);
}

void HeadlessBackend::showMenuItem(std::uint32_t id) {
    // No launched_ check is needed here or in the other searches by number: before launching the
    // menu is empty and nothing matches.
    for (Entry& entry : menu_) {
        if (!entry.separator && entry.item.id == id) {
            entry.hidden = false;
            Infof("tray: show item %u", id);
        }
    }
}

void HeadlessBackend::hideMenuItem(std::uint32_t id) {
    for (Entry& entry : menu_) {
        if (!entry.separator && entry.item.id == id) {
            entry.hidden = true;
            Infof("tray: hide item %u", id);
        }
    }
}

void HeadlessBackend::setTooltip(const std::string& tooltip) {
    if (!launched_) return;
    Infof("tray: tooltip \"%s\"", tooltip.c_str());
}

void HeadlessBackend::setMenuItemIcon(const std::vector<std::uint8_t>& iconFile, std::uint32_t id) {
    for (Entry& entry : menu_) {
        if (!entry.separator && entry.item.id == id) {
            entry.icon = centreColour(iconFile);
            Infof("tray: item %u icon %s", id, entry.icon.c_str());
        }
    }
}

std::string HeadlessBackend::itemIcon(std::uint32_t id) const {
    for (const Entry& entry : menu_) {
        if (!entry.separator && entry.item.id == id) return entry.icon;
    }
    return "";
}

std::string HeadlessBackend::window() const {
    return windowAddress_.empty() ? "hidden" : "shown " + windowAddress_;
}

std::string HeadlessBackend::describe() const {
    std::ostringstream out;
    out << "icon=" << icon_ << " title=\"" << title_ << "\" items=";
    bool first = true;
    // Entries appear in the order they were added. An item 1 "Open" followed by separator 3 gives
    // items=1:"Open":enabled,3:-. Hidden wins over disabled when both hold.
    for (const Entry& entry : menu_) {
        if (!first) out << ",";
        first = false;
        out << entry.item.id << ":";
        if (entry.separator) {
            out << "-";
            continue;
        }
        out << "\"" << entry.item.title << "\":"
            << (entry.hidden          ? "hidden"
                : entry.item.disabled ? "disabled"
                                      : "enabled");
    }
    return out.str();
}

int HeadlessBackend::imagePosition() const {
    if (icon_ == "none") return 0;
    return title_.empty() ? 1 : 2;
}

// Runs on the control thread, so it leaves the records alone and reaches them through
// loop_.runSync. The lambdas may capture locals by reference because the call waits for them.
std::string HeadlessBackend::command(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "click") {
        std::uint32_t id = 0;
        if (!(words >> id)) return "error: click needs an item number";
        Infof("tray: click %u", id);
        const bool delivered = loop_.runSync([this, id] {
            if (calls_.menuItemSelected) calls_.menuItemSelected(id);
        });
        // "ok" means the loop ran the call, not that an item with this number exists.
        return delivered ? "ok" : "error: the application has ended";
    }
    if (verb == "quit") {
        Info("tray: quit from the control socket");
        // quit only posts its work, so the answer goes out without waiting for the application to
        // end.
        quit();
        return "ok";
    }
    if (verb == "layout") {
        int position = -1;
        if (!loop_.runSync([this, &position] { position = imagePosition(); })) {
            return "error: the application has ended";
        }
        return std::to_string(position);
    }
    if (verb == "menu") {
        // The error text is the starting value and stays unless the loop really runs the work and
        // replaces it.
        std::string answer = "error: the application has ended";
        loop_.runSync([this, &answer] { answer = describe(); });
        return answer;
    }
    return "error: unknown command";
}

void HeadlessBackend::serveControl() {
    for (;;) {
        pollfd fds[2] = {{controlFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop byte is never read, so the pipe stays readable and a stop is noticed by
        // whichever poll comes next.
        if (fds[1].revents != 0) return;
        const int client = ::accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // One client at a time: the commands are short and the tests send
        // them one by one.
        std::string pending;
        char buffer[256];
        for (;;) {
            // The stop pipe is watched here too, otherwise a client that connects and stays silent
            // would keep the destructor's join waiting.
            pollfd wait[2] = {{client, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
            if (::poll(wait, 2, -1) < 0 && errno == EINTR) continue;
            if (wait[1].revents != 0) {
                ::close(client);
                return;
            }
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            // Reads do not respect line ends, so text gathers until a newline arrives. After "me"
            // and then "nu\nqu", the command "menu" is answered and "qu" waits for its rest; an
            // unfinished line is dropped when the client closes.
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            bool open = true;
            while (open && (end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                open = writeAll(client, command(line) + "\n");
            }
            // A failed answer ends this client only; the outer loop goes on to accept the next
            // one.
            if (!open) break;
        }
        ::close(client);
    }
}

}  // namespace brevalt::tray
