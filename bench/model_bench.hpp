// The benchmark's writes in board time, on the CPU model (see the .cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// `size` bytes of system libraries' machine code: `which` 0 the 1 MB package's libraries, 1
// the 16 MB package's.
using CodeSource = std::function<std::vector<uint8_t>(size_t size, int which)>;

// flash_bench --model [--only TEXT] [--family NAME] [--profile NM_FILE]
int model_bench(const std::vector<std::string>& args, const CodeSource& machine_code);

}  // namespace bench
