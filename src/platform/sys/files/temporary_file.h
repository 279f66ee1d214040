#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::platform::sys {

// The name of the temporary file that a write of `file_name` goes through before it is renamed
// over it: ".<file_name>.tmp-<process id>-<number>", beside the file. The process id tells whose
// it is, so that leftovers of a run that ended mid-write can be told from a running writer's.
std::string TemporaryFileName(std::string_view file_name, std::uint32_t process_id, unsigned number);

// The process id in a temporary file name made for `file_name`, or nothing for any other name.
std::optional<std::uint32_t> TemporaryFileOwner(std::string_view name, std::string_view file_name);

// Removes the temporary files left beside `path` by writes that never reached their rename (the
// writer was killed, or the power failed): those named for path's file whose process no longer
// runs, or that carry this process's own id, which at start-up is an earlier run's that had the
// same id. Call it at start-up, before this process writes path. Every other name is kept, and a
// file that cannot be removed stays for the next start.
void RemoveAbandonedTemporaryFiles(const std::string& path);

}  // namespace brindle::platform::sys
