// The child program of the runner's tests. The first argument picks what it
// does; it prints its findings on standard output.
//
//   lines               writes "a\nb\n" in one write, exits 0
//   exit N              exits with code N
//   bytes N             writes N bytes ('0'..'9' repeated) in one write
//   fds                 prints the numbers of its open descriptors, one a line
//   signals             prints its blocked mask and the signals it ignores or
//                       catches ("SigBlk: ..." from /proc/self/status)
//   args ...            prints every further argument as <arg>, one a line
//   sleep S             sleeps S seconds, exits 0
//   hold-stderr S       closes stdout, keeps stderr open S seconds, exits 0
//   orphan-stderr S     leaves a grandchild holding stderr for S seconds,
//                       prints its pid on stdout, exits 0 at once
//   orphan-flood S      the same, but the grandchild writes "z"s on stderr
//                       without pause for S seconds; exits 0 after 1 s
//   orphan-both S       leaves a grandchild holding stdout and stderr for S
//                       seconds, prints its pid on stdout, exits 0 at once
//   session             prints "own session" when it leads a session of its
//                       own, else "caller's session"
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    const int number = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "lines") {
        const char text[] = "a\nb\n";
        return ::write(1, text, 4) == 4 ? 0 : 1;
    }
    if (mode == "exit") return number;
    if (mode == "bytes") {
        std::string text;
        for (int i = 0; i < number; ++i) text += static_cast<char>('0' + i % 10);
        return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    }
    if (mode == "fds") {
        DIR* dir = ::opendir("/proc/self/fd");
        const int own = ::dirfd(dir);
        std::string out;
        while (const dirent* item = ::readdir(dir)) {
            if (item->d_name[0] == '.' || std::atoi(item->d_name) == own) continue;
            out += std::string(item->d_name) + "\n";
        }
        ::closedir(dir);
        return ::write(1, out.data(), out.size()) > 0 ? 0 : 1;
    }
    if (mode == "signals") {
        std::ifstream status("/proc/self/status");
        std::string line, out;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0 ||
                line.rfind("SigCgt:", 0) == 0) {
                out += line + "\n";
            }
        }
        return ::write(1, out.data(), out.size()) > 0 ? 0 : 1;
    }
    if (mode == "args") {
        std::string out;
        for (int i = 2; i < argc; ++i) out += "<" + std::string(argv[i]) + ">\n";
        return ::write(1, out.data(), out.size()) >= 0 ? 0 : 1;
    }
    if (mode == "sleep") {
        ::sleep(static_cast<unsigned>(number));
        return 0;
    }
    if (mode == "hold-stderr") {
        ::close(1);
        ::sleep(static_cast<unsigned>(number));
        return 0;
    }
    if (mode == "orphan-stderr") {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::close(1);
            ::sleep(static_cast<unsigned>(number));
            _exit(0);
        }
        const std::string out = std::to_string(grandchild) + "\n";
        return ::write(1, out.data(), out.size()) > 0 ? 0 : 1;
    }
    if (mode == "orphan-both") {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::sleep(static_cast<unsigned>(number));
            _exit(0);
        }
        const std::string out = std::to_string(grandchild) + "\n";
        return ::write(1, out.data(), out.size()) > 0 ? 0 : 1;
    }
    if (mode == "session") {
        const std::string out = ::getsid(0) == ::getpid() ? "own session\n" : "caller's session\n";
        return ::write(1, out.data(), out.size()) > 0 ? 0 : 1;
    }
    if (mode == "orphan-flood") {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::close(1);
            const std::string text(4096, 'z');
            const std::time_t end = std::time(nullptr) + number;
            while (std::time(nullptr) < end) {
                if (::write(2, text.data(), text.size()) < 0) _exit(1);
            }
            _exit(0);
        }
        const std::string out = std::to_string(grandchild) + "\n";
        const bool written = ::write(1, out.data(), out.size()) > 0;
        ::sleep(1);  // ends while the flood is in full swing
        return written ? 0 : 1;
    }
    return 64;
}
