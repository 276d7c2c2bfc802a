#include "quillutils/libsodium.h"
#include "start.h"
#include "sx1301/loragw_binding.h"
#include "utils/errors.h"
#include "web/model/sqlite_binding.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void writeStderr(const char* text) {
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

extern "C" void onFatalSignal(int sig) {
    switch (sig) {
        case SIGINT: writeStderr("SIGINT: Interrupted by Ctrl-C.\n"); break;
        case SIGSEGV: writeStderr("SIGSEGV: Illegal memory access.\n"); break;
        case SIGABRT: writeStderr("SIGABRT: Abnormal termination.\n"); break;
        case SIGFPE: writeStderr("SIGFPE: Arithmetic error.\n"); break;
        case SIGILL: writeStderr("SIGILL: Illegal instruction.\n"); break;
        case SIGPIPE: writeStderr("SIGPIPE: Pipe closed.\n"); break;
        default: writeStderr("Fatal signal.\n"); break;
    }
    ::_exit(1);
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGPIPE}) ::sigaction(sig, &action, nullptr);
}

// OpenSSL is linked into the executable; the other outside libraries are opened here, in order.
void bindLibraries() {
    loragw();
    sqlite();
    sodium();
}

}  // namespace

int main(int argc, char** argv) {
    installSignalHandlers();
    bindLibraries();
    try {
        std::string command = argc > 1 ? argv[1] : "";
        if (command == "version") {
            std::fputs("1.2.0\n", stdout);
            return 0;
        }
        if (command == "start") {
            std::string confPath = "global_conf.json";
            if (argc > 3 && (std::string(argv[2]) == "-c" || std::string(argv[2]) == "--confPath")) confPath = argv[3];
            start(confPath);
        }
        std::fputs("usage: tavrin start [-c path] | version\n", stderr);
        return 1;
    } catch (const CatchableError& e) {
        std::fprintf(stderr, "Error: unhandled exception: %s [%s]\n", e.what(), e.kind());
        return 1;
    }
}
