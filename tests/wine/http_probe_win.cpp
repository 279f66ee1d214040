// brindle_http_probe [--deadline-ms N] [--max-body N] [--repeat N] URL [BODY]: POSTs BODY as a form to URL (N
// times on one client) and prints, for each, "status N BYTES" and a line break followed by the
// body's BYTES bytes, or "failure KIND MESSAGE" (KIND: the ErrorKind's number) and a line break;
// the Wine tests drive WinHTTP through it.
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/http/client.h"

int main(int argc, char** argv) {
  using namespace brindle::platform::http;
  Options options;
  int repeat = 1;
  int next = 1;
  for (; next + 1 < argc && std::string_view(argv[next]).starts_with("--"); next += 2) {
    const std::string_view name = argv[next];
    const int value = std::stoi(argv[next + 1]);
    if (name == "--deadline-ms") options.deadline = std::chrono::milliseconds(value);
    if (name == "--max-body") options.max_body_bytes = static_cast<std::size_t>(value);
    if (name == "--repeat") repeat = value;
  }
  if (next >= argc) {
    std::fputs("usage: brindle_http_probe [--deadline-ms N] [--max-body N] [--repeat N] URL [BODY]\n", stderr);
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY);  // the body goes out byte for byte
  const std::vector<Header> headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                       {"Access-Token", "probe"}};
  const auto client = NewClient(options);
  int status = 0;
  for (int i = 0; i < repeat; ++i) {
    const auto response = client->Post(argv[next], headers, next + 1 < argc ? std::string_view(argv[next + 1]) : "");
    if (!response) {
      std::printf("failure %d %s\n", static_cast<int>(response.error().kind), response.error().message.c_str());
      status = 1;
      continue;
    }
    std::printf("status %d %zu\n", response->status, response->body.size());
    std::fwrite(response->body.data(), 1, response->body.size(), stdout);
  }
  return status;
}
