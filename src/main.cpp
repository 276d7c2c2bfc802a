#include "cli/command_line.h"
#include "cli/help.h"
#include "quillutils/libsodium.h"
#include "sx1301/loragw_binding.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "web/model/sqlite_binding.h"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using tavrin::sx1301::loragw;
using tavrin::utils::CatchableError;

namespace {

void writeStderr(const char* text) {
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

extern "C" void onFatalSignal(int sig) {
    // Ctrl-C or a stop: the lines logged before it go out first (for a moment at most, should the
    // output not take them).
    if (sig == SIGINT || sig == SIGTERM) tavrin::utils::drainLogOutputInSignalHandler();
    if (sig == SIGTERM) {
        // Ends as it would have without the handler: killed by SIGTERM.
        ::signal(SIGTERM, SIG_DFL);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
        ::raise(SIGTERM);
        ::_exit(128 + SIGTERM);
    }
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
    for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGPIPE}) ::sigaction(sig, &action, nullptr);
}

// OpenSSL is linked into the executable; the other outside libraries are opened here, in order.
void bindLibraries() {
    loragw();
    tavrin::web::sqlite();
    quillutils::sodium();
}

}  // namespace

int main(int argc, char** argv) {
    installSignalHandlers();
    bindLibraries();
    const int width = cli::terminalWidth();
    try {
        return cli::runCommandLine(std::vector<std::string>(argv + 1, argv + argc), width);
    } catch (const CatchableError& e) {
        std::fprintf(stderr, "Error: unhandled exception: %s [%s]\n", e.what(), e.kind());
        return 1;
    }
}
