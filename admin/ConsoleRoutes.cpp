/*
 * Registers GET routes that serve the console's three embedded files, each with a fixed content
 * type, plus an empty 204 reply for the favicon that browsers request.
 */
#include "admin/ConsoleRoutes.h"

#include <string>

namespace velmo {

void AddConsoleRoutes(CAdminServer& server) {
  struct File {
    const char* path;
    const char* name;
    const char* type;
  };
  static constexpr File kFiles[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/console.css", "console.css", "text/css; charset=utf-8"},
      {"/console.js", "console.js", "application/javascript; charset=utf-8"},
  };
  for (const File& f : kFiles) {
    // The file text is read once, when the route is registered. Each handler then replies from its
    // own captured copy, so serving a request does no lookup.
    const std::string body(EmbeddedConsoleFile(f.name));
    const std::string type = f.type;
    server.AddRoute(
        boost::beast::http::verb::get, f.path,
        [body, type](const AdminRequest&, AdminReply reply) { reply(AdminResponse{200, type, body}); },
        RouteAccess::StaticFile);
  }
  // Browsers ask for it with every page; the console has none.
  server.AddRoute(
      boost::beast::http::verb::get, "/favicon.ico",
      [](const AdminRequest&, AdminReply reply) { reply(AdminResponse{204, "", ""}); },
      RouteAccess::StaticFile);
}

}  // namespace velmo
