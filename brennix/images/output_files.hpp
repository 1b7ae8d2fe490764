// Putting finished image files on disk all at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brennix {

// Writes each (path, contents) pair: every file goes to a temporary file next to its
// target first, and only when all of them are written completely are they renamed
// over their targets. A failure removes the temporary files, leaves the targets as
// they were and fails with FatalError "Cannot write %s: %s" (path, reason).
void write_output_files(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files);

}  // namespace brennix
