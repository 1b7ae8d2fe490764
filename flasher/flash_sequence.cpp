#include "flasher/flash_sequence.hpp"

#include "flasher/errors.hpp"
#include "flasher/package.hpp"
#include "platform/output.hpp"

namespace flasher {

void run_flashing_sequence(const std::string& /*port*/, const FlasherOptions& options, platform::Clock& /*clock*/) {
    say("Starting firmware upgrade...");
    if (is_url(options.package)) say("Getting firmware: {}", std::get<std::string>(options.package));
    ReleasePackage package = read_release_package(options.package);

    // The chip side of the run (connect, stub, erase, write, reset, log monitor) is not in
    // this build yet: stop before the chip is touched rather than pretend to have flashed.
    throw QuorvinflasherError("Flashing is not available in this build yet: the package was read, "
                              "but nothing was written to the chip.");
}

}  // namespace flasher
