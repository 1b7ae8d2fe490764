// brennix: the bootloader library's own chip tool.
#include <string>
#include <vector>

#include "brennix/tool/tool_main.hpp"
#include "sim/sim_port.hpp"

int main(int argc, char** argv) {
    // "sim://CHIP?OPTIONS" names a virtual board wherever a port name is accepted.
    sim::register_sim_scheme();
    return brennix::tool::_main(std::vector<std::string>(argv, argv + argc));
}
