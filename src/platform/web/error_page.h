#pragma once

#include "platform/web/reply.h"

namespace brindle::platform::web {

// A small HTML page naming the status; it never repeats anything from the request.
Reply ErrorReply(int status);

}  // namespace brindle::platform::web
