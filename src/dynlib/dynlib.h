// Opening outside libraries at run time. A library or entry point that is missing, or a library
// that cannot start, ends the process with "could not load: <name>", "could not import: <name>"
// or "could not initialise: <name>" on standard error and exit status 1.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace dynlib {

// Opens the first of the file names that loads (all symbols resolved at once). When none does,
// reports `reportedName` and ends the process.
void* openFirst(std::initializer_list<const char*> fileNames, std::string_view reportedName);

// Looks up an entry point; a missing one ends the process.
void* importSymbol(void* library, const char* name);

// For a library that loaded but reports that it cannot start: ends the process.
[[noreturn]] void initialisationFailed(std::string_view libraryName);

// The folder of the running executable ("." when it cannot be found).
std::string executableDir();

template <class Fn>
void import(void* library, Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(importSymbol(library, name));
}

}  // namespace dynlib
