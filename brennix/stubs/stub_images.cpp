// Placeholder until the stub images are built: every family reports that it has none.
#include "brennix/stubs/stub_images.hpp"

#include <stdexcept>

namespace brennix {

const StubImage& stub_image(StubFamily) {
    throw std::runtime_error("no flasher stub image is built into this program");
}

}  // namespace brennix
