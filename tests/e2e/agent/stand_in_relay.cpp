// A stand-in for the relay program in the agent's tests, installed as
// ./brtpservice in a test's resources folder. Run as "brtpservice UID SN":
//   - appends "<pid> <uid> <keep-alive signal blocked at start: 0|1>" to
//     ./stand_in/<sn>.starts;
//   - lists the descriptors it inherited beyond 0-2 in ./stand_in/<pid>.fds;
//   - writes its mode file ./logs/<sn> ({"uid","sn","mode"}, the mode from
//     STAND_IN_MODE, default "p2p");
//   - counts SIGUSR1 and keeps the count in ./stand_in/<pid>.usr1;
//   - writes "<session id> <process group id>" to ./stand_in/<pid>.session;
//   - with STAND_IN_CHATTER=1, writes a line on standard error every 100 ms
//     (it dies by SIGPIPE when nobody reads them and SIGPIPE is default)
//     and the count written so far to ./stand_in/<pid>.chatter;
//   - runs until signalled, or exits with status 0 after
//     STAND_IN_LIFETIME_MS (default 10 minutes).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::atomic<int> gKeepAlives{0};

void onKeepAlive(int) {
    gKeepAlives.fetch_add(1);
}

std::string inheritedDescriptors() {
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return list;
    const int ownFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd <= 2 || fd == ownFd) continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        list += std::to_string(fd) + " " + target + "\n";
    }
    ::closedir(dir);
    return list;
}

void writeWhole(const std::string& path, const std::string& content) {
    const std::string temporary = path + ".tmp";
    std::ofstream(temporary) << content;
    std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string uid = argv[1];
    const std::string sn = argv[2];
    const std::string pid = std::to_string(::getpid());

    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    const bool keepAliveBlocked = sigismember(&blocked, SIGUSR1) == 1;

    struct sigaction action = {};
    action.sa_handler = onKeepAlive;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    sigset_t keepAlive;
    sigemptyset(&keepAlive);
    sigaddset(&keepAlive, SIGUSR1);
    sigprocmask(SIG_UNBLOCK, &keepAlive, nullptr);

    ::mkdir("stand_in", 0755);
    ::mkdir("logs", 0755);
    writeWhole("stand_in/" + pid + ".fds", inheritedDescriptors());
    writeWhole("stand_in/" + pid + ".usr1", "0");
    const char* mode = std::getenv("STAND_IN_MODE");
    writeWhole("logs/" + sn, "{\"uid\":\"" + uid + "\",\"sn\":\"" + sn + "\",\"mode\":\"" +
                                 (mode ? mode : "p2p") + "\"}");
    writeWhole("stand_in/" + pid + ".session",
               std::to_string(::getsid(0)) + " " + std::to_string(::getpgid(0)));
    std::ofstream("stand_in/" + sn + ".starts", std::ios::app)
        << pid << " " << uid << " " << (keepAliveBlocked ? 1 : 0) << "\n";

    const char* lifetime = std::getenv("STAND_IN_LIFETIME_MS");
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(lifetime ? std::atoll(lifetime) : 600000);
    const char* chatter = std::getenv("STAND_IN_CHATTER");
    const bool chatty = chatter != nullptr && std::string(chatter) == "1";
    int written = 0;
    int rounds = 0;
    int chattered = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (chatty && ++rounds % 10 == 0) {
            const char line[] = "relay alive\n";
            [[maybe_unused]] ssize_t n = ::write(2, line, sizeof line - 1);
            writeWhole("stand_in/" + pid + ".chatter", std::to_string(++chattered));
        }
        const int count = gKeepAlives.load();
        if (count != written) {
            writeWhole("stand_in/" + pid + ".usr1", std::to_string(count));
            written = count;
        }
        // A relay's life at its own pace: the keep-alive count is looked at
        // every 10 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
