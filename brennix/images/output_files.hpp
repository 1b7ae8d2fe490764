// Putting finished output files (images, flash dumps) on disk.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brennix {

// Writes each (path, contents) pair where the user pointed:
// - a name that does not exist yet becomes a new regular file, written under a temporary
//   name next to it and renamed into place only when every file is complete, so that a
//   failure leaves no new file behind;
// - a name that exists is opened and written through: a regular file (also one reached
//   through a symbolic link) is truncated and rewritten in place and keeps its mode, owner
//   and links; a device, a named pipe or a terminal receives the bytes as they are.
// Every target is opened before any byte is written, so a name that cannot be written
// (a read-only file, a directory, a missing directory) fails before anything changed.
// Failures are FatalError "Cannot write %s: %s" (path, reason).
void write_output_files(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files);

// The same for one file.
void write_output_file(const std::string& path, std::span<const uint8_t> contents);

}  // namespace brennix
