#include "brennix/images/image_writer.hpp"
#include "brennix/link/errors.hpp"

namespace brennix {

void elf2image(const Elf2ImageArgs&) { throw FatalError("elf2image is not available yet"); }
void make_image(const MakeImageArgs&) { throw FatalError("make_image is not available yet"); }

}  // namespace brennix
