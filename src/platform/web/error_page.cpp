#include "platform/web/error_page.h"

#include <fmt/format.h>

namespace brindle::platform::web {
namespace {

std::string_view Explanation(int status) {
  switch (status) {
    case 400: return "The request could not be understood.";
    case 403: return "Access to this address is not allowed.";
    case 404: return "There is nothing at this address.";
    case 405: return "This request method is not supported.";
    case 413: return "The request body is too large.";
    case 416: return "The requested range lies outside the file.";
    case 431: return "The request headers are too large.";
    case 501: return "The request's transfer coding is not supported.";
    default: return "The request could not be completed.";
  }
}

}  // namespace

Reply ErrorReply(int status) {
  Reply reply;
  reply.status = status;
  reply.SetHeader("Content-Type", "text/html; charset=utf-8");
  reply.SetHeader("X-Content-Type-Options", "nosniff");
  reply.body = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>{0} {1}</title>\n"
      "<style>body{{font-family:system-ui,sans-serif;margin:3em;color:#333}}h1{{font-weight:500}}</style>\n"
      "</head>\n<body>\n<h1>{0} {1}</h1>\n<p>{2}</p>\n</body>\n</html>\n",
      status, ReasonPhrase(status), Explanation(status));
  return reply;
}

}  // namespace brindle::platform::web
