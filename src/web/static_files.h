// The web console's files, embedded in the executable at build time (the table is generated from
// assets/ui/ by cmake/embed_ui.cmake), and the handler that serves such a table under a mount
// point.
//
//   mount(*server, "ui", staticFileHandler(uiFiles));
//
// Every request, whatever its method, is answered 200 with the file found for its path: the
// deepest file whose whole path begins the request's path (so "robots.txt/x" gives robots.txt),
// else "index.html" (the page's own client routes such as "login" load the page). A table without
// "index.html" answers unknown paths with an empty "text/plain" body.
#pragma once

#include "quillserver/http_server.h"

#include <span>
#include <string_view>

namespace tavrin::web {

struct EmbeddedFile {
    std::string_view path;         // relative to the mount point, e.g. "static/css/app.css"
    std::string_view contentType;  // e.g. "text/css"
    std::string_view content;      // the file's bytes
};

// The console's files, in build order. Constant-initialized: usable at any time.
extern const std::span<const EmbeddedFile> uiFiles;

// Builds the path router once over the table; the table's bytes are not copied and must outlive
// the handler (uiFiles lives as long as the process).
quillserver::HttpHandler staticFileHandler(std::span<const EmbeddedFile> files);

}  // namespace tavrin::web
