// The backup and the changed-only re-flash on the paced virtual board (see the .cpp).
#pragma once

#include <filesystem>
#include <string>

namespace bench {

// The driver: runs the three cases as child processes of `self` and prints a table.
int way_back_driver(const std::string& self, const std::filesystem::path& root, unsigned baud);
// One case, in the child: "backup" or "reflash".
int way_back_case(const std::string& kind, const std::string& package, unsigned baud, const std::string& flash_file,
                  const std::string& backup);

}  // namespace bench
