#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brindle::platform::text {

// How much of a text from outside (a request's header, a server's message) a log line carries.
inline constexpr std::size_t kOutsideTextLimit = 200;

// A text from outside made fit for one log line: every C0 control, DEL, C1 control and byte that
// is not UTF-8 written as \xNN (lower-case hex; a C1 control by its code point), so that no
// client can end a line, start a forged one or send a terminal its escape sequences. The result
// holds at most `limit` bytes of that text, cut between characters, followed by a mark with the
// original length when anything was cut.
std::string OutsideText(std::string_view text, std::size_t limit = kOutsideTextLimit);

}  // namespace brindle::platform::text
