// Running the real executable (or any program) from tests: start it with arguments, extra
// environment and a working folder, read what it prints, stop it. Every wait is bounded.
#pragma once

#include "utils/json.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessOptions {
    std::vector<std::string> args;               // without the program name
    std::map<std::string, std::string> env;      // added to (or replacing in) the current environment
    std::string workDir;                         // empty: the current folder
    bool noTerminal = true;                      // detach from the controlling terminal (setsid)
    // Standard output into this file instead of a pipe, for a process that writes more than the
    // test reads (empty: a pipe).
    std::string outputFile;
};

struct ProcessResult {
    int exitStatus = -1;   // exit status, or 128 + signal number
    std::string out;       // standard output
    std::string err;       // standard error
    bool timedOut = false;
};

// Runs to completion (killed after `timeout`).
ProcessResult runProcess(const std::string& program, const ProcessOptions& options,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A process that keeps running while the test talks to it.
class RunningProcess {
public:
    RunningProcess(const std::string& program, const ProcessOptions& options);
    ~RunningProcess();  // kills the process if it still runs
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    // Waits until standard output (or error) contains `needle`; false on time-out or exit.
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitForError(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // What has been read so far (reads whatever is pending first; with an output file, what the
    // file holds).
    std::string out();
    // Reads whatever is pending and tells whether standard output holds `needle`, without copying
    // the output (for tests whose process writes a lot).
    bool outputHas(const std::string& needle);
    std::string err();
    // Reads whatever is pending, so that a chatty process never blocks on a full pipe; cheap to
    // call often (copies nothing).
    void drain();

    // While held, standard output is not read (standard error still is): the process finds its pipe
    // full once it has written the pipe's capacity, as under a log collector that stopped reading.
    void holdOutput(bool held) { outputHeld_ = held; }

    bool running();
    // Waits until the process has ended, reading what it writes meanwhile; false on time-out.
    bool waitExit(std::chrono::milliseconds timeout);
    // Sends a signal and waits for the exit; returns the exit status (128 + signal when killed).
    int stop(int signal = 15, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int pid() const { return pid_; }

private:
    // Reads what is pending, waiting up to `wait` for something to come.
    void pump(std::chrono::milliseconds wait);
    bool waitForText(const std::string& needle, std::chrono::milliseconds timeout, bool error);
    int pid_ = -1;
    std::string outputFile_;
    int outFd_ = -1;
    int errFd_ = -1;
    int status_ = -1;
    bool exited_ = false;
    bool outputHeld_ = false;
    std::string out_;
    std::string err_;
};

// Path of the gateway executable of this build.
// The first executable file `program` in a folder of $PATH, or "" when there is none.
std::string findOnPath(const std::string& program);

std::string tavrinBinary();
// examples/global_conf.json, parsed.
tavrin::utils::Json exampleConf();
// The sanitizer options of this process with `extra` ("name=value:...") added, for a child.
std::string asanOptionsWith(const std::string& extra);
// A new empty temporary folder, removed by the caller with removeTree.
std::string makeTempDir();
void removeTree(const std::string& path);
// A temporary folder for the life of the object.
struct TempDir {
    std::string path = makeTempDir();
    ~TempDir() { removeTree(path); }
};
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

}  // namespace testsupport
