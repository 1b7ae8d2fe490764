// The chip tool's operations. Each one reads the fields of the options record it needs,
// talks to the chip through the connection `esp` (where it has one) and prints its lines
// on the process's output.
#pragma once

#include "brennix/flash/flash_args.hpp"
#include "brennix/tool/tool_args.hpp"

namespace brennix {
class ESPLoader;
}

namespace brennix::tool {

// Memory and RAM programs.
void load_ram(ESPLoader& esp, ToolArgs& args);
void dump_mem(ESPLoader& esp, ToolArgs& args);
void read_mem(ESPLoader& esp, ToolArgs& args);
void write_mem(ESPLoader& esp, ToolArgs& args);
void run(ESPLoader& esp, ToolArgs& args);

// Identity and security.
void read_mac(ESPLoader& esp, ToolArgs& args);
void chip_id(ESPLoader& esp, ToolArgs& args);
void flash_id(ESPLoader& esp, ToolArgs& args);
void get_security_info(ESPLoader& esp, ToolArgs& args);
// "MAC: 0a:1b:2c:3d:4e:5f"
void print_mac(ESPLoader& esp);

// Flash contents and the status register.
void read_flash(ESPLoader& esp, ToolArgs& args);
void verify_flash(ESPLoader& esp, ToolArgs& args);
// The comparison itself, for verify_flash and for write_flash --verify.
void verify_flash_entries(ESPLoader& esp, FlashArgs& flash, bool diff);
void read_flash_status(ESPLoader& esp, ToolArgs& args);
void write_flash_status(ESPLoader& esp, ToolArgs& args);

// The flash operations of the library, with the record the command line filled.
void write_flash(ESPLoader& esp, ToolArgs& args);
void erase_flash(ESPLoader& esp, ToolArgs& args);
void erase_region(ESPLoader& esp, ToolArgs& args);

// Operations without a chip.
void image_info(ToolArgs& args);
void version(ToolArgs& args);
void elf2image(ToolArgs& args);
void make_image(ToolArgs& args);

}  // namespace brennix::tool
