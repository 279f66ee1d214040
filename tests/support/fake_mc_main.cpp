// fake_mc --port N [--secret S] [--key K] [--expire SECONDS]: a management server for demos and
// the Wine tests that grants an ACL key to every POST, until SIGINT or SIGTERM.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys/crypto/crypto.h"
#include "platform/text/percent.h"
#include "support/fake_mc.h"

namespace {

using brindle::test::FakeMc;
using brindle::test::RecordedRequest;
using brindle::test::Reply;

struct Arguments {
  unsigned short port = 0;
  std::string secret;
  std::string key;
  long long expire = 3600;
};

bool Parse(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    try {
      if (name == "--port") {
        arguments.port = static_cast<unsigned short>(std::stoul(value));
      } else if (name == "--secret") {
        arguments.secret = value;
      } else if (name == "--key") {
        arguments.key = value;
      } else if (name == "--expire") {
        arguments.expire = std::stoll(value);
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return argc % 2 == 1;
}

// application/x-www-form-urlencoded decoding; a broken escape is kept as written.
std::string FormDecode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (const auto escaped = brindle::platform::text::DecodePercentEscape(text.substr(i))) {
      decoded += *escaped;
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The form fields sorted by name as name=value joined by "&", then the secret, hashed.
std::string Signature(std::string_view body, std::string_view secret) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    const std::size_t amp = std::min(body.find('&'), body.size());
    const std::string_view field = body.substr(0, amp);
    body.remove_prefix(std::min(amp + 1, body.size()));
    if (field.empty()) continue;
    const std::size_t equals = std::min(field.find('='), field.size());
    fields.emplace_back(FormDecode(field.substr(0, equals)),
                        FormDecode(field.substr(std::min(equals + 1, field.size()))));
  }
  std::sort(fields.begin(), fields.end());
  std::string joined;
  for (const auto& [name, value] : fields) joined += (joined.empty() ? "" : "&") + name + "=" + value;
  return brindle::platform::sys::Md5Hex(joined + std::string(secret)).value_or("");
}

Reply JsonReply(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  reply.headers = {{"Content-Type", "application/json"}};
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!Parse(argc, argv, arguments)) {
    std::cerr << "usage: fake_mc --port N [--secret S] [--key K] [--expire SECONDS]\n";
    return 2;
  }
  // Blocked before the server's thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  FakeMc server(arguments.port);
  server.Handle([arguments, random = std::mt19937_64(std::random_device{}())](const RecordedRequest& request) mutable {
    if (request.method != "POST") {
      Reply reply = JsonReply(R"({"code":405,"msg":"method not allowed"})");
      reply.status = 405;
      return reply;
    }
    if (!arguments.secret.empty() && request.Header("Access-Token") != Signature(request.body, arguments.secret)) {
      return JsonReply(R"({"code":401,"msg":"bad signature"})");
    }
    std::string key = arguments.key;
    if (key.empty()) {
      for (int i = 0; i < 32; ++i) key += "0123456789abcdef"[random() % 16];
    }
    return FakeMc::AclReply(std::move(key), arguments.expire);
  });
  std::cout << "listening on " << server.BaseUrl() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
