/*
 * Composes the message texts of the library's failure types as they are built, from a reply's
 * bytes or from the loader's chip name and secure download flag. The loader is consulted only
 * during construction, so an exception stays usable after its loader is gone.
 */
#include "brennix/link/errors.hpp"

#include <fmt/printf.h>

#include "brennix/link/esploader.hpp"
#include "platform/digest.hpp"

namespace brennix {

FatalError FatalError::WithResult(std::string_view message, std::span<const uint8_t> result) {
    return FatalError(fmt::sprintf("%s (result was %s)", message, platform::to_hex(result, true)));
}

NotImplementedInROMError::NotImplementedInROMError(const ESPLoader& loader, std::string_view operation)
    : FatalError(fmt::sprintf("%s ROM does not support function %s.", loader.chip_name(), operation)) {}

NotSupportedError::NotSupportedError(const ESPLoader& loader, std::string_view function)
    : FatalError(fmt::sprintf("Function %s is not supported for %s.", function, loader.chip_name())) {}

// The opcode is printed without padding, so 0x0A appears as 0xa.
UnsupportedCommandError::UnsupportedCommandError(const ESPLoader& loader, uint8_t op)
    : std::runtime_error(loader.secure_download_mode
                             ? fmt::sprintf("This command (0x%x) is not supported in Secure Download Mode", op)
                             : fmt::sprintf("Invalid (unsupported) command 0x%x", op)) {}

}  // namespace brennix
