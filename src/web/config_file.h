// The configuration file as the web console reaches it: read, checked as the threads would read
// it, rewritten with a patch merged in (and put back when a change must be undone), and the
// temporary files an interrupted rewrite left removed.
#pragma once

#include "utils/json.h"
#include "web/web_error.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tavrin::web {

struct Context;

// A configuration document that a thread would refuse. The message is the reader's text, behind
// the section and ": " unless that text begins with the section or one of its members
// ("SX1301_conf.radio_0.freq ...").
struct ConfigRefusedError : TavrinError {
    ConfigRefusedError(std::string section, std::string reason)
        : TavrinError(namesSection(section, reason) ? reason : section + ": " + reason),
          section(std::move(section)),
          reason(std::move(reason)) {}
    const char* kind() const noexcept override { return "ConfigRefusedError"; }

    std::string section;  // "SX1301_conf", "gateway_conf" or "lorawan_conf"
    std::string reason;   // the reader's error text

private:
    static bool namesSection(const std::string& section, const std::string& reason) {
        return reason.size() > section.size() && reason.compare(0, section.size(), section) == 0 &&
               (reason[section.size()] == '.' || reason[section.size()] == ' ');
    }
};

namespace api {

// Reads a whole configuration document with the readers the threads use on it (config/), writing
// no log line: "SX1301_conf" with the radio configuration reader (LoRa thread), "gateway_conf"
// with the forwarding configuration (worker) and the console's address (checkConsoleAddress), and
// "lorawan_conf" with the session manager and the door-sensor keys (worker). Throws
// ConfigRefusedError for the first section they refuse.
void checkConfig(const tavrin::utils::Json& document);

// What a patch must pass before the file is replaced: checkConfig on the merged document, and a
// console address that the patch changes (it differs from `current`'s) tried on this host with
// tryBindingBeside the console's own socket (ctx.serving), since the next start would listen
// there: one that cannot be bound is refused for "gateway_conf". The address the console is
// serving on is not tried again.
void checkConfigChange(const Context& ctx, const tavrin::utils::Json& current, const tavrin::utils::Json& merged);

// What a patch must pass, given the document as the file holds it and the merged one (taken by
// value: the coroutine below runs after its caller's temporaries are gone).
using ConfigCheck = std::function<void(const tavrin::utils::Json& current, const tavrin::utils::Json& merged)>;

// The configuration file at ctx.configPath, parsed (comments allowed). A missing or unreadable
// file raises std::system_error with the system's text; text that is not JSON, a number out of
// range or nesting deeper than the limit raises ValueError "invalid JSON format at
// <path>:<line>:<column>: <reason>" (config::parseConfigText).
boost::asio::awaitable<tavrin::utils::Json> getForwarderConfig(Context& ctx);

// Reads the file as getForwarderConfig does, merges the patch in, runs `check` (none:
// checkConfigChange) on the merged document (its error leaves the file untouched) and replaces
// the file with it (two-space indentation, no final line break) and completes with it. The new
// text goes to a temporary file in the same folder with the old file's permission bits, which is
// then renamed over the old one: on any failure the old file stays as it was. Temporary files
// that an interrupted rewrite left are removed first. Reading, merging, checking and replacing
// happen without suspending, so two patches never interleave.
boost::asio::awaitable<tavrin::utils::Json> updateForwarderConfig(Context& ctx, std::optional<tavrin::utils::Json> patch,
                                                   ConfigCheck check = nullptr);

// A rewrite of the configuration file: the file's text before it, that text parsed, and the
// merged document now in the file.
struct ConfigRewrite {
    std::string previousText;
    tavrin::utils::Json previous;
    tavrin::utils::Json merged;
};

// updateForwarderConfig, completing with what it replaced as well.
boost::asio::awaitable<ConfigRewrite> rewriteForwarderConfig(Context& ctx, std::optional<tavrin::utils::Json> patch,
                                                             ConfigCheck check = nullptr);

// Puts `text` (a text that rewriteForwarderConfig replaced) back into the configuration file byte
// for byte, replacing the file as a rewrite does. Raises std::system_error when it cannot.
void restoreForwarderConfig(Context& ctx, const std::string& text);

// Removes the temporary files that a rewrite of the configuration file at `configPath` left beside
// it when the process was ended half-way (".<name>.patch-XXXXXX" in the folder of the file a
// symbolic link names). Nothing else is touched; a missing file or folder is not an error.
void removeStaleTemporaryFiles(const std::string& configPath);

}  // namespace api

}  // namespace tavrin::web
