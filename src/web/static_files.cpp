/*
 * Serves a table of embedded files. staticFileHandler builds one path router over the table, with
 * "index.html" as its fallback. It shares that router read-only with every request through
 * serveEntry, which answers 200 with the matched entry's bytes and content type.
 */
#include "web/static_files.h"

#include "quillserver/router.h"
#include "utils/asio.h"

#include <memory>
#include <utility>

namespace tavrin::web {

namespace {

struct StaticEntry {
    std::string_view contentType;
    std::string_view content;
};

using StaticRouter = quillserver::Router<StaticEntry>;

// A coroutine function (not a capturing lambda): its parameters live in the frame.
asio::awaitable<void> serveEntry(quillserver::HttpSession& session, std::shared_ptr<const StaticRouter> router) {
    auto match = quillserver::route(*router, session.path);
    const StaticEntry entry = match.value;
    quillserver::HttpHeaders headers{{"content-type", entry.contentType}};
    co_await quillserver::respond(session, 200, entry.content, headers);
}

}  // namespace

quillserver::HttpHandler staticFileHandler(std::span<const EmbeddedFile> files) {
    // This default entry answers unmatched paths only when the table has no "index.html", because
    // setDefault replaces it.
    auto router = std::make_shared<StaticRouter>(StaticEntry{"text/plain", {}});
    for (const auto& file : files) {
        StaticEntry entry{file.contentType, file.content};
        if (file.path == "index.html")
            router->setDefault(entry);
        else
            router->mount(file.path, entry);
    }
    // Made a pointer to const, so every copy of the handler shares the router without being able
    // to change it.
    std::shared_ptr<const StaticRouter> shared = std::move(router);
    return [shared](quillserver::HttpSession& session) { return serveEntry(session, shared); };
}

}  // namespace tavrin::web
