#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace brindle::agent {

// Lists the addresses to publish: the selected IPv4 addresses, dotted, in the system's order.
using AddressSource = std::function<std::expected<std::vector<std::string>, platform::Error>()>;

// Keeps runtime/addr in step with the machine's addresses after start-up, so that a laptop that
// moves from one network to another publishes where it can be reached now. The refresher calls
// Check once a pass, from its own thread only.
//
// The watch compares each listing with what it last knows the file to hold (read once when it is
// made, then what it wrote), not with the file itself: the agent is the file's only writer, and a
// file edited by hand keeps its text until the addresses really change, as it did before.
class AddressWatch {
 public:
  // root is the program directory, port the configured port text; an empty source lists the
  // system's addresses.
  AddressWatch(std::string root, std::string port, AddressSource source = {});

  // Lists the addresses again and, when they are not the published set (their order aside),
  // rewrites runtime/addr in the listed order and returns true. Returns false and writes nothing
  // when the set is unchanged, the listing fails (logged once for a run of failures) or is empty:
  // without any network the file keeps the last addresses, as start-up leaves it. A failed write
  // is logged once for a run of failures and retried on the next call.
  bool Check();

 private:
  const std::string root_;
  const std::string port_;
  const AddressSource source_;
  std::vector<std::string> published_;  // the entries the file holds, in its order
  bool listing_failed_ = false;
  bool writing_failed_ = false;
};

}  // namespace brindle::agent
