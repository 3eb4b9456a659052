#include "agent/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "agent/query_string.h"
#include "agent/static_files.h"
#include "common/log.h"
#include "common/settings.h"

namespace brevalt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAgentPath = "/agent";
constexpr const char* kTextContentType = "text/plain; charset=utf-8";
// Descriptors the rest of the agent keeps for itself (log, pipes of its
// children, pidfds) however many clients connect.
constexpr long long kDescriptorsKeptBack = 64;
// Connections shut down whose descriptors are not closed yet, but whose
// places are given to new clients already: at least half of what is kept
// back, more when the descriptor limit leaves room above the total bound.
constexpr int kMinReleasing = 32;
// How long a refused client gets to read its 503 before its socket closes.
constexpr auto kRefusalLinger = std::chrono::seconds(1);
// Bounds the descriptors that refused clients can hold; beyond it a refused socket is closed at
// once.
constexpr std::size_t kMaxLingering = 64;
// Longest wait of one poll in listen(), and the pause after accepting ran out of descriptors or
// memory. An overdue connection is therefore noticed about this much late at worst.
constexpr auto kHousekeepingPeriod = std::chrono::milliseconds(100);

// Written straight to the socket, since a refused client never reaches a worker. Content-Length
// must match the body: "too many connections" is 20 bytes.
constexpr char kRefusal[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\n"
    "Connection: close\r\n"
    "\r\n"
    "too many connections";

// The result is the key of the per-peer count, so it leaves out the port: all connections from one
// address share one entry. A missing address or another family gives "?".
std::string peerText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address == nullptr) return text;
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
    }
    return text;
}

// One client connection that a worker serves.
struct Tracked {
    int fd;
    std::string peer;
    // Since when it waits for a whole request; empty while one is answered.
    std::optional<Clock::time_point> waitingSince;
    bool shutDown = false;
    // Whether it still holds its place in the bounds; a connection that is
    // shut down gives it back at once, before its worker gets to close it.
    bool counted = true;
};

// One request on a connection, from its first line to its end.
struct RequestState {
    std::string target;  // as received, escapes and all
    // Tells the first onRequest() call of a request, which brings just the head, from the later
    // ones.
    bool headSeen = false;
    // Sum over all pieces of the body; it also catches a body that came without a Content-Length.
    std::size_t bodyBytes = 0;
};

// A refused client that is reading its 503.
struct Lingering {
    // Owned by the accepting loop, which closes it.
    int fd;
    Clock::time_point until;
};

// The text is copied, so a temporary will do. A null result may go straight to queue(), which
// turns it into MHD_NO.
MHD_Response* textResponse(const std::string& text, bool close) {
    MHD_Response* response = MHD_create_response_from_buffer(
        text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return nullptr;
    MHD_add_response_header(response, "Content-Type", kTextContentType);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (close) MHD_add_response_header(response, "Connection", "close");
    return response;
}

// Takes over the caller's reference to the response. Destroying it right after queueing is
// correct, because the library holds its own reference until the reply has been sent.
MHD_Result queue(MHD_Connection* connection, int status, MHD_Response* response) {
    if (response == nullptr) return MHD_NO;
    const MHD_Result result =
        MHD_queue_response(connection, static_cast<unsigned int>(status), response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result queueText(MHD_Connection* connection, int status, const std::string& text,
                     bool close = false) {
    return queue(connection, status, textResponse(text, close));
}

// Without a '?', find() gives npos and the whole target is the path; "/agent?uid=u1" gives
// "/agent". The view points into the target, which must outlive it.
std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

}  // namespace

HttpServerLimits HttpServerLimits::fromSettings() {
    HttpServerLimits limits;
    limits.maxConnections = static_cast<int>(
        settingInt("BREVALT_AGENT_MAX_CONNECTIONS", limits.maxConnections, 1, 1000000));
    limits.maxConnectionsPerPeer = static_cast<int>(settingInt(
        "BREVALT_AGENT_MAX_CONNECTIONS_PER_PEER", limits.maxConnectionsPerPeer, 1, 1000000));
    limits.requestDeadline = std::chrono::milliseconds(settingInt(
        "BREVALT_AGENT_REQUEST_DEADLINE_MS", limits.requestDeadline.count(), 100, 3600000));
    limits.headGrace = std::chrono::milliseconds(
        settingInt("BREVALT_AGENT_HEAD_GRACE_MS", limits.headGrace.count(), 0, 3600000));
    limits.workers =
        static_cast<int>(settingInt("BREVALT_AGENT_HTTP_WORKERS", limits.workers, 1, 64));
    return limits;
}

struct AgentHttpServer::Impl {
    ControlInterface controlInterface;
    std::string webRoot;
    HttpServerLimits limits;
    std::string address;
    int listenFd = -1;
    // An eventfd that stop() writes to wake the poll in listen(). It is never read, so a stop
    // stays visible.
    int stopFd = -1;

    std::mutex mutex;
    int connections = 0;
    std::map<std::string, int> perPeer;
    int releasing = 0;  // shut down, uncounted, not closed yet
    int maxReleasing = kMinReleasing;
    // onConnection() creates the entries and deletes them when their connection ends.
    std::set<Tracked*> tracked;
    bool stopRequested = false;

    Impl(ControlInterface control, std::string root, HttpServerLimits bounds)
        : controlInterface(std::move(control)), webRoot(std::move(root)), limits(bounds) {
        stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Whatever was asked for, accepting stays clear of the descriptor
        // limit.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            const long long room =
                std::max(8LL, static_cast<long long>(files.rlim_cur) - kDescriptorsKeptBack);
            limits.maxConnections =
                static_cast<int>(std::min(static_cast<long long>(limits.maxConnections), room));
            maxReleasing = static_cast<int>(std::clamp(room - limits.maxConnections,
                                                       static_cast<long long>(kMinReleasing),
                                                       static_cast<long long>(1000000)));
        } else {
            maxReleasing = std::max(kMinReleasing, limits.maxConnections);
        }
        // One peer never takes more than half, so others always find room.
        limits.maxConnectionsPerPeer =
            std::min(limits.maxConnectionsPerPeer, std::max(1, limits.maxConnections / 2));
    }

    ~Impl() {
        if (listenFd >= 0) ::close(listenFd);
        if (stopFd >= 0) ::close(stopFd);
    }

    // Gives back one place taken by acceptWaiting(), so it must run exactly once per admitted
    // connection: when the connection ends, or when the worker never took it.
    void forget(const std::string& peer) {  // caller holds mutex
        --connections;
        const auto count = perPeer.find(peer);
        if (count != perPeer.end() && --count->second <= 0) perPeer.erase(count);
    }

    // Shuts the connection down and gives its place back at once; beyond
    // maxReleasing such connections, the place comes back only once the
    // worker has closed it. The worker sees the end of the stream and closes
    // it itself, in its own time. Caller holds mutex.
    void release(Tracked& entry) {
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.shutDown = true;
        if (entry.counted && releasing < maxReleasing) {
            forget(entry.peer);
            entry.counted = false;
            ++releasing;
        }
    }

    // Makes room for a new client when every place is taken: the connection
    // that has waited longest for its request head, past the grace, goes.
    // False when none qualifies. Caller holds mutex.
    bool releaseSlowestHead() {
        if (releasing >= maxReleasing) return false;
        const auto graceEnd = Clock::now() - limits.headGrace;
        Tracked* slowest = nullptr;
        for (Tracked* entry : tracked) {
            if (entry->shutDown || !entry->waitingSince || *entry->waitingSince > graceEnd)
                continue;
            if (slowest == nullptr || *entry->waitingSince < *slowest->waitingSince)
                slowest = entry;
        }
        if (slowest == nullptr) return false;
        release(*slowest);
        return true;
    }

    // MHD callbacks.
    static void onConnection(void* self, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code);
    static void* onRequestLine(void* self, const char* uri, MHD_Connection* connection);
    static void onCompleted(void* self, MHD_Connection* connection, void** requestContext,
                            MHD_RequestTerminationCode code);
    static MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url,
                                const char* method, const char* version, const char* uploadData,
                                size_t* uploadDataSize, void** requestContext);

    MHD_Result answer(MHD_Connection* connection, const RequestState& request, const char* method);
    MHD_Result answerAgent(MHD_Connection* connection, const RequestState& request,
                           const char* method);
    MHD_Result answerStaticFile(MHD_Connection* connection, const RequestState& request,
                                const char* method);

    // The accepting task's parts.
    void acceptWaiting(const std::vector<MHD_Daemon*>& workers, std::size_t& next,
                       std::vector<Lingering>& lingering, Clock::time_point& pausedUntil);
    void closeOverdue();
};

void AgentHttpServer::Impl::onConnection(void* self, MHD_Connection* connection,
                                         void** socketContext,
                                         MHD_ConnectionNotificationCode code) {
    auto* impl = static_cast<Impl*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* fd =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* address =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        auto* entry = new Tracked{fd != nullptr ? fd->connect_fd : -1,
                                  peerText(address != nullptr ? address->client_addr : nullptr),
                                  Clock::now()};
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->tracked.insert(entry);
        *socketContext = entry;
        return;
    }
    auto* entry = static_cast<Tracked*>(*socketContext);
    if (entry == nullptr) return;
    // Called while the socket is still open: closeOverdue() never shuts
    // down a descriptor number that has been reused.
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->tracked.erase(entry);
    if (entry->counted) {
        impl->forget(entry->peer);
    } else {
        --impl->releasing;
    }
    delete entry;
    *socketContext = nullptr;
}

// Runs before the request is parsed, which is the moment when the target still has its query and
// escapes. The library hands the returned pointer to onRequest() and onCompleted() as the request
// context.
void* AgentHttpServer::Impl::onRequestLine(void*, const char* uri, MHD_Connection*) {
    return new RequestState{uri != nullptr ? uri : ""};
}

// Frees the state made for the request, then starts the wait for the next one on the same
// connection.
void AgentHttpServer::Impl::onCompleted(void* self, MHD_Connection* connection,
                                        void** requestContext, MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*requestContext);
    *requestContext = nullptr;
    const MHD_ConnectionInfo* context =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (context == nullptr || context->socket_context == nullptr) return;
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard<std::mutex> lock(impl->mutex);
    // A kept-alive client has one full deadline from the end of this request to deliver the next.
    static_cast<Tracked*>(context->socket_context)->waitingSince = Clock::now();
}

// Called several times per request. A POST with a 10-byte body takes at least three calls: the
// head is checked, the bytes are dropped in one or more pieces, and a last call with size 0 gives
// the answer.
MHD_Result AgentHttpServer::Impl::onRequest(void* self, MHD_Connection* connection, const char* url,
                                            const char* method, const char*, const char*,
                                            size_t* uploadDataSize, void** requestContext) {
    auto* impl = static_cast<Impl*>(self);
    auto* request = static_cast<RequestState*>(*requestContext);
    if (request == nullptr) {
        // Stands in when no state came from onRequestLine(); url has no query, so the target has
        // none either.
        request = new RequestState{url != nullptr ? url : ""};
        *requestContext = request;
    }
    if (!request->headSeen) {
        request->headSeen = true;
        // With a null iterator the call just counts the headers. Exactly 100 lines pass; 101 are
        // refused.
        const int headerLines =
            MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr);
        if (headerLines > HttpServerLimits::kMaxHeaderLines) {
            return queueText(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                             "431 Request Header Fields Too Large\n", /*close=*/true);
        }
        // Refuses a declared size before any of the body is read: 65536 passes, 65537 does not. A
        // missing length passes here and is left to the running count below.
        const char* length =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
        if (length != nullptr &&
            std::strtoull(length, nullptr, 10) > HttpServerLimits::kMaxBodyBytes) {
            return queueText(connection, MHD_HTTP_CONTENT_TOO_LARGE,
                             "413 Request Entity Too Large\n", /*close=*/true);
        }
        return MHD_YES;  // the body, if any, comes first
    }
    if (*uploadDataSize > 0) {
        // No route takes a body; it is read and dropped, so it can never be
        // taken for the next request.
        request->bodyBytes += *uploadDataSize;
        *uploadDataSize = 0;
        // Too late for a 413 by now: MHD_NO makes the library drop the connection.
        return request->bodyBytes > HttpServerLimits::kMaxBodyBytes ? MHD_NO : MHD_YES;
    }
    // The request is whole, so its deadline stops. Otherwise closeOverdue() could cut off a long
    // file transfer; a stalled reader is left to the library's idle timeout.
    const MHD_ConnectionInfo* context =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (context != nullptr && context->socket_context != nullptr) {
        std::lock_guard<std::mutex> lock(impl->mutex);
        static_cast<Tracked*>(context->socket_context)->waitingSince.reset();
    }
    return impl->answer(connection, *request, method);
}

MHD_Result AgentHttpServer::Impl::answer(MHD_Connection* connection, const RequestState& request,
                                         const char* method) {
    // Compares the whole path, so "/agent/" or "/agent/x" goes to the static files.
    if (pathOf(request.target) == kAgentPath) return answerAgent(connection, request, method);
    return answerStaticFile(connection, request, method);
}

MHD_Result AgentHttpServer::Impl::answerAgent(MHD_Connection* connection,
                                              const RequestState& request, const char* method) {
    const std::string& target = request.target;
    // Runs on the worker's own thread, so the other connections of that worker wait until handle()
    // returns.
    const AgentReply reply = controlInterface.handle(
        AgentRequest{method, target, queryValue(target, "uid"), queryValue(target, "sn"),
                     queryValue(target, "action")});
    // The body must be copied, because reply is gone before the worker sends it.
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    for (const auto& [name, value] : reply.headers) {
        MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    if (!reply.contentType.empty()) {
        MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
    }
    return queue(connection, reply.status, response);
}

MHD_Result AgentHttpServer::Impl::answerStaticFile(MHD_Connection* connection,
                                                   const RequestState& request,
                                                   const char* method) {
    const std::string_view verb = method != nullptr ? method : "";
    if (verb != "GET" && verb != "HEAD") {
        return queueText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "405 method not allowed\n");
    }
    const std::string path = staticFilePath(webRoot, pathOf(request.target));
    // An empty path means there is no file to serve and ends in the same 404 as a failed open.
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0) ::close(fd);
        return queueText(connection, MHD_HTTP_NOT_FOUND, "404 page not found\n");
    }
    // Taken from the open descriptor, not from the path, so the size belongs to the very file that
    // is streamed.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const char* rangeHeader = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Range");
    const ByteRange range = parseRange(rangeHeader != nullptr ? rangeHeader : "", size);
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
        ::close(fd);
        MHD_Response* refused = textResponse("416 range not satisfiable\n", /*close=*/false);
        if (refused != nullptr) {
            MHD_add_response_header(refused, "Content-Range",
                                    ("bytes */" + std::to_string(size)).c_str());
        }
        return queue(connection, MHD_HTTP_RANGE_NOT_SATISFIABLE, refused);
    }
    const bool part = range.kind == ByteRange::Kind::Part;
    const std::uint64_t offset = part ? range.first : 0;
    // Both ends of a range are inclusive: first 200 and last 499 of a 1000-byte file give offset
    // 200, length 300 and "bytes 200-499/1000".
    const std::uint64_t length = part ? range.last - range.first + 1 : size;
    // Streamed from the file by the worker; the response owns the descriptor.
    MHD_Response* response =
        MHD_create_response_from_fd_at_offset64(length, fd, static_cast<int64_t>(offset));
    // No response was made to own the descriptor, so it is still ours to close.
    if (response == nullptr) {
        ::close(fd);
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", contentTypeFor(path));
    MHD_add_response_header(response, "Accept-Ranges", "bytes");
    if (part) {
        const std::string contentRange = "bytes " + std::to_string(range.first) + "-" +
                                         std::to_string(range.last) + "/" + std::to_string(size);
        MHD_add_response_header(response, "Content-Range", contentRange.c_str());
    }
    // HEAD takes this way too; the library then sends the headers without the body.
    return queue(connection, part ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, response);
}

void AgentHttpServer::Impl::acceptWaiting(const std::vector<MHD_Daemon*>& workers,
                                          std::size_t& next, std::vector<Lingering>& lingering,
                                          Clock::time_point& pausedUntil) {
    for (;;) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Waiting connections stay in the backlog until descriptors
                // come back; trying again at once would only spin.
                Errorln("accept:", std::strerror(errno));
                pausedUntil = Clock::now() + kHousekeepingPeriod;
            }
            return;
        }
        const std::string peer = peerText(reinterpret_cast<const sockaddr*>(&address));
        bool admitted = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (connections >= limits.maxConnections &&
                perPeer[peer] < limits.maxConnectionsPerPeer) {
                releaseSlowestHead();
            }
            int& fromPeer = perPeer[peer];
            if (connections < limits.maxConnections && fromPeer < limits.maxConnectionsPerPeer) {
                ++connections;
                ++fromPeer;
                admitted = true;
            } else if (fromPeer == 0) {
                perPeer.erase(peer);
            }
        }
        if (!admitted) {
            [[maybe_unused]] ssize_t sent =
                ::send(fd, kRefusal, sizeof kRefusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(fd, SHUT_WR);
            if (lingering.size() < kMaxLingering) {
                lingering.push_back({fd, Clock::now() + kRefusalLinger});
            } else {
                ::close(fd);
            }
            continue;
        }
        MHD_Daemon* worker = workers[next++ % workers.size()];
        if (MHD_add_connection(worker, fd, reinterpret_cast<const sockaddr*>(&address), length) !=
            MHD_YES) {
            // The worker has closed the socket and never saw it start.
            std::lock_guard<std::mutex> lock(mutex);
            forget(peer);
        }
    }
}

void AgentHttpServer::Impl::closeOverdue() {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    for (Tracked* entry : tracked) {
        if (entry->shutDown || !entry->waitingSince) continue;
        if (now - *entry->waitingSince < limits.requestDeadline) continue;
        release(*entry);
    }
}

AgentHttpServer::AgentHttpServer(ControlInterface controlInterface, std::string webRoot,
                                 HttpServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(controlInterface), std::move(webRoot), limits)) {}

// Defined here because the unique_ptr needs the complete Impl to delete it.
AgentHttpServer::~AgentHttpServer() = default;

int AgentHttpServer::bind(const std::string& host, int port) {
    impl_->address = host + ":" + std::to_string(port);
    auto fail = [&](int fd) {
        // Saved first, because close() may change errno before it is logged.
        const int error = errno;
        if (fd >= 0) ::close(fd);
        Errorln("listen tcp", impl_->address + ":", std::strerror(error));
        return -1;
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Takes numeric IPv4 addresses only; a host name fails with EINVAL as its reason.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        return fail(-1);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fd);
    // Only SO_REUSEADDR, never SO_REUSEPORT: a restarted agent binds again at
    // once, while a second program on the port fails instead of taking a
    // share of the page's requests.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(fd);
    }
    if (::listen(fd, HttpServerLimits::kListenBacklog) != 0) return fail(fd);
    socklen_t length = sizeof address;
    // With port 0 the system picks the port, so the real one is read back.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(fd);
    // Stored only after every step has worked, so listen() finds either -1 or a listening socket.
    impl_->listenFd = fd;
    return ntohs(address.sin_port);
}

bool AgentHttpServer::listen() {
    Impl& impl = *impl_;
    if (impl.listenFd < 0 || impl.stopFd < 0) {
        Errorln("http server on", impl.address, "stopped: not listening");
        return false;
    }
    // The library counts its timeout in whole seconds and takes 0 as no timeout, hence the
    // rounding up and the minimum: 2500 ms gives 3, 100 ms gives 1.
    const unsigned int idleSeconds = static_cast<unsigned int>(std::max<long long>(
        1, std::chrono::ceil<std::chrono::seconds>(impl.limits.requestDeadline).count()));
    std::vector<MHD_Daemon*> workers;
    for (int i = 0; i < impl.limits.workers; ++i) {
        // The workers get no listen socket, since clients are counted before they are handed over.
        // Each worker may hold the full connection bound, so uneven sharing never makes one refuse
        // an admitted client.
        MHD_Daemon* worker = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC |
                MHD_USE_NO_LISTEN_SOCKET,
            0, nullptr, nullptr, &Impl::onRequest, &impl, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
            HttpServerLimits::kMaxHeadBytes, MHD_OPTION_CONNECTION_LIMIT,
            static_cast<unsigned int>(impl.limits.maxConnections),
            // A reader that stops taking a reply ends its connection too.
            MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds, MHD_OPTION_NOTIFY_CONNECTION,
            &Impl::onConnection, &impl, MHD_OPTION_URI_LOG_CALLBACK, &Impl::onRequestLine, &impl,
            MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &impl, MHD_OPTION_END);
        if (worker == nullptr) {
            Errorln("http server on", impl.address,
                    "stopped: no worker task:", std::strerror(errno));
            // These already run with a pointer to impl and must end before the caller can destroy
            // it.
            for (MHD_Daemon* started : workers) MHD_stop_daemon(started);
            return false;
        }
        workers.push_back(worker);
    }

    std::vector<Lingering> lingering;
    Clock::time_point pausedUntil{};
    std::size_t next = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(impl.mutex);
            // Also catches a stop() that came before the loop began.
            if (impl.stopRequested) break;
        }
        const bool paused = Clock::now() < pausedUntil;
        // Slots 0 and 1 are fixed, and refused client i sits in slot i + 2. poll() ignores a
        // negative descriptor, which is how a pause works.
        std::vector<pollfd> watched = {{impl.stopFd, POLLIN, 0},
                                       {paused ? -1 : impl.listenFd, POLLIN, 0}};
        for (const auto& refused : lingering) watched.push_back({refused.fd, POLLIN, 0});
        const int ready =
            ::poll(watched.data(), watched.size(), static_cast<int>(kHousekeepingPeriod.count()));
        // After EINTR all revents are still zero, so the pass does just its housekeeping.
        if (ready < 0 && errno != EINTR) {
            Errorln("http server on", impl.address, "poll:", std::strerror(errno));
            break;
        }
        if (watched[0].revents != 0) break;

        // Refused clients: drop what they send, close at their end or in time.
        std::vector<Lingering> kept;
        for (std::size_t i = 0; i < lingering.size(); ++i) {
            bool done = Clock::now() >= lingering[i].until;
            if (!done && watched[i + 2].revents != 0) {
                char sink[4096];
                // One read per pass; whatever is left wakes the next poll, so a busy sender cannot
                // hold the loop.
                const ssize_t n = ::recv(lingering[i].fd, sink, sizeof sink, MSG_DONTWAIT);
                done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (done) {
                ::close(lingering[i].fd);
            } else {
                kept.push_back(lingering[i]);
            }
        }
        lingering.swap(kept);

        // Must come after the loop over refused clients: it appends to `lingering`, which would no
        // longer match the slots of `watched`.
        if (watched[1].revents != 0) impl.acceptWaiting(workers, next, lingering, pausedUntil);
        impl.closeOverdue();
    }
    for (const auto& refused : lingering) ::close(refused.fd);
    // Waits for each worker thread and closes its connections, which runs onConnection() for them
    // and frees their entries while impl still exists.
    for (MHD_Daemon* worker : workers) MHD_stop_daemon(worker);
    return true;
}

void AgentHttpServer::stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // The flag alone would end the loop within one poll period; the write below ends the wait
        // at once.
        impl_->stopRequested = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(impl_->stopFd, &one, sizeof one);
}

}  // namespace brevalt
