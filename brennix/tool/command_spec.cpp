/*
 * Holds the option and subcommand tables behind the command line and looks commands up in them.
 * global_options and commands each build their table on the first call, keep it in a
 * function-local static and return a const reference, so callers share one copy that does not
 * change afterwards. build_commands assembles the subcommands from literal entries plus small
 * helpers for options that several commands share, and find_command scans the result by name. The
 * braced entries are positional and follow the field order of the structs in the header, so moving
 * a field there means revisiting the entries here.
 */
#include "brennix/tool/command_spec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace brennix::tool {
namespace {

using Kind = OptionSpec::Kind;

// The sizes appear in the help text only. The option that uses it has no choices, so metavar()
// prints FLASH_SIZE and this table does not restrict the value.
const char* const FLASH_SIZE_HELP =
    "SPI Flash size in MegaBytes (1MB, 2MB, 4MB, 8MB, 16M) plus ESP8266-only (256KB, 512KB, 2MB-c1, 4MB-c1)";
// The pin order given here, CLK,Q,D,HD,CS, is the order in which spi_connection_action takes the
// five numbers apart, so the two have to change together.
const char* const SPI_CONNECTION_HELP =
    "ESP32-only argument. Override default SPI Flash connection. Value can be SPI, HSPI or a comma-separated list "
    "of 5 I/O numbers to use for SPI flash (CLK,Q,D,HD,CS).";

// The choices stay empty because a pin list is accepted beside the words SPI and HSPI; a choice
// list could not express that. Returning by value gives every command its own copy of the entry.
OptionSpec spi_connection() {
    return {{"--spi-connection", "-sc"}, "spi_connection", Kind::Value, SPI_CONNECTION_HELP, {}, "", ""};
}

// The short name -p also belongs to the global --port. Which one is meant depends on the table
// searched, so the command's options and the global ones must not be merged into one list.
OptionSpec no_progress() {
    return {{"--no-progress", "-p"}, "no_progress", Kind::Flag, "Suppress progress output", {}, "", ""};
}

// --flash_freq, --flash_mode, --flash_size and --spi-connection; `keep`: the variant of
// write_flash and verify_flash, which can leave the image's settings as they are.
std::vector<OptionSpec> flash_group(bool keep) {
    // With an empty `keep` variant aside, these are the values as they stand for elf2image. Their
    // order is visible to the user, since metavar() prints the choices in list order.
    std::vector<std::string> freqs{"40m", "26m", "20m", "80m"};
    std::vector<std::string> modes{"qio", "qout", "dio", "dout"};
    // "keep" goes to the front, so the frequency choices are then shown as {keep,40m,26m,20m,80m}.
    if (keep) {
        freqs.insert(freqs.begin(), "keep");
        modes.insert(modes.begin(), "keep");
    }
    // Both variants name the same environment variables, so one BRENNIX_FF, BRENNIX_FM or
    // BRENNIX_FS is the source of the default for write_flash, verify_flash and elf2image alike.
    return {
        {{"--flash_freq", "-ff"}, "flash_freq", Kind::Value, "SPI Flash frequency", freqs, "BRENNIX_FF", ""},
        {{"--flash_mode", "-fm"}, "flash_mode", Kind::Value, "SPI Flash mode", modes, "BRENNIX_FM", ""},
        {{"--flash_size", "-fs"},
         "flash_size",
         Kind::Value,
         std::string(FLASH_SIZE_HELP) + (keep ? ", detect, or keep" : ""),
         {},
         "BRENNIX_FS",
         ""},
        spi_connection(),
    };
}

// Takes `a` by value so that a braced temporary list can be extended in place and moved out. The
// options of `b` follow those of `a`, and the calls below rely on that to set the order in the
// tables.
std::vector<OptionSpec> join(std::vector<OptionSpec> a, const std::vector<OptionSpec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An entry reads: name, connects, help, positionals, options. The commands with connects set to
// false are image_info, make_image, elf2image, version and diagnose. A new command also needs a
// name that is not yet taken, because find_command returns the first match.
std::vector<CommandSpec> build_commands() {
    std::vector<CommandSpec> list;
    list.push_back({"load_ram", true, "Download an image to RAM and execute", {{"filename", "Firmware image"}}, {}});
    list.push_back({"dump_mem",
                    true,
                    "Dump arbitrary memory to disk",
                    {{"address", "Base address"}, {"size", "Size of region to dump"}, {"filename", "Name of binary dump"}},
                    {}});
    list.push_back({"read_mem", true, "Read arbitrary memory location", {{"address", "Address to read"}}, {}});
    list.push_back({"write_mem",
                    true,
                    "Read-modify-write to arbitrary memory location",
                    {{"address", "Address to write"}, {"value", "Value"}, {"mask", "Mask of bits to write"}},
                    {}});
    // The inner join puts --erase-all before the flash settings and the outer one adds the rest
    // behind them. The positional has pairs set, so it stands for one or more address and file
    // pairs and is shown as "<address> <filename>". --compress and --no-compress share the group
    // "compression", which allows at most one of them.
    list.push_back(
        {"write_flash",
         true,
         "Write a binary blob to flash",
         {{"addr_filename", "Address followed by binary filename, separated by space", true}},
         join(join({{{"--erase-all", "-e"},
                     "erase_all",
                     Kind::Flag,
                     "Erase all regions of flash (not just write areas) before programming",
                     {},
                     "",
                     ""}},
                   flash_group(true)),
              {
                  no_progress(),
                  {{"--verify"},
                   "verify",
                   Kind::Flag,
                   "Verify just-written data on flash (mostly superfluous, data is read back during flashing)",
                   {},
                   "",
                   ""},
                  {{"--encrypt"},
                   "encrypt",
                   Kind::Flag,
                   "Apply flash encryption when writing data (required correct efuse settings)",
                   {},
                   "",
                   ""},
                  {{"--ignore-flash-encryption-efuse-setting"},
                   "ignore_flash_encryption_efuse_setting",
                   Kind::Flag,
                   "Ignore flash encryption efuse settings ",
                   {},
                   "",
                   ""},
                  {{"--compress", "-z"},
                   "compress",
                   Kind::Flag,
                   "Compress data in transfer (default unless --no-stub is specified)",
                   {},
                   "",
                   "compression"},
                  {{"--no-compress", "-u"},
                   "no_compress",
                   Kind::Flag,
                   "Disable data compression during transfer (default if --no-stub is specified)",
                   {},
                   "",
                   "compression"},
              })});
    list.push_back({"run", true, "Run application code in flash", {}, {}});
    list.push_back({"image_info", false, "Dump headers from an application image", {{"filename", "Image file to parse"}}, {}});
    // --segfile and --segaddr are of kind Append, so repeated occurrences are collected in order
    // and the two lists can be matched by position. The short name -e means --entrypoint here,
    // --version in elf2image and --erase-all in write_flash.
    list.push_back({"make_image",
                    false,
                    "Create an application image from binary files",
                    {{"output", "Output image file"}},
                    {
                        {{"--segfile", "-f"}, "segfile", Kind::Append, "Segment input file", {}, "", ""},
                        {{"--segaddr", "-a"}, "segaddr", Kind::Append, "Segment base address", {}, "", ""},
                        {{"--entrypoint", "-e"}, "entrypoint", Kind::Value, "Address of entry point", {}, "", ""},
                    }});
    // The flash settings come without "keep", as an ELF input brings no image header whose
    // settings could be kept. The version and revision choices are strings, like the choices of
    // any option in these tables.
    list.push_back(
        {"elf2image",
         false,
         "Create an application image from ELF file",
         {{"input", "Input ELF file"}},
         join(
             {
                 {{"--output", "-o"},
                  "output",
                  Kind::Value,
                  "Output filename prefix (for version 1 image), or filename (for version 2 single image)",
                  {},
                  "",
                  ""},
                 {{"--version", "-e"}, "version", Kind::Value, "Output image version", {"1", "2"}, "", ""},
                 {{"--min-rev", "-r"}, "min_rev", Kind::Value, "Minimum chip revision", {"0", "1", "2", "3"}, "", ""},
                 {{"--secure-pad"},
                  "secure_pad",
                  Kind::Flag,
                  "Pad image so once signed it will end on a 64KB boundary. For Secure Boot v1 images only.",
                  {},
                  "",
                  ""},
                 {{"--secure-pad-v2"},
                  "secure_pad_v2",
                  Kind::Flag,
                  "Pad image to 64KB, so once signed its signature sector will start at the next 64K block. For "
                  "Secure Boot v2 images only.",
                  {},
                  "",
                  ""},
                 {{"--elf-sha256-offset"},
                  "elf_sha256_offset",
                  Kind::Value,
                  "If set, insert SHA256 hash (32 bytes) of the input ELF file at specified offset in the binary.",
                  {},
                  "",
                  ""},
             },
             flash_group(false))});
    list.push_back({"read_mac", true, "Read MAC address from OTP ROM", {}, {}});
    list.push_back({"chip_id", true, "Read Chip ID from OTP ROM", {}, {}});
    list.push_back({"flash_id", true, "Read SPI flash manufacturer and device ID", {}, {spi_connection()}});
    // The choices limit --bytes to 1, 2 or 3. The status functions use that number to size the
    // printed value and, when writing, to build the mask.
    list.push_back({"read_flash_status",
                    true,
                    "Read SPI flash status register",
                    {},
                    {spi_connection(),
                     {{"--bytes"}, "bytes", Kind::Value, "Number of bytes to read (1-3)", {"1", "2", "3"}, "", ""}}});
    list.push_back(
        {"write_flash_status",
         true,
         "Write SPI flash status register",
         {{"value", "New value"}},
         {spi_connection(),
          {{"--non-volatile"}, "non_volatile", Kind::Flag, "Write non-volatile bits (use with caution)", {}, "", ""},
          {{"--bytes"}, "bytes", Kind::Value, "Number of status bytes to write (1-3)", {"1", "2", "3"}, "", ""}}});
    list.push_back({"read_flash",
                    true,
                    "Read SPI flash content",
                    {{"address", "Start address"}, {"size", "Size of region to dump"}, {"filename", "Name of binary dump"}},
                    {spi_connection(), no_progress()}});
    // --diff takes a word and is not a flag: verify_flash compares the value with "yes", so that
    // spelling must stay the same in both places.
    list.push_back({"verify_flash",
                    true,
                    "Verify a binary blob against flash",
                    {{"addr_filename", "Address and binary file to verify there, separated by space", true}},
                    join({{{"--diff", "-d"}, "diff", Kind::Value, "Show differences", {"no", "yes"}, "", ""}},
                         flash_group(true))});
    list.push_back({"erase_flash", true, "Perform Chip Erase on SPI flash", {}, {spi_connection()}});
    list.push_back({"erase_region",
                    true,
                    "Erase a region of the flash",
                    {{"address", "Start address (must be multiple of 4096)"},
                     {"size", "Size of region to erase (must be multiple of 4096)"}},
                    {spi_connection()}});
    list.push_back({"version", false, "Print brennix version", {}, {}});
    list.push_back({"get_security_info", true, "Get some security-related data", {}, {}});
    // connects is false although the help speaks of a port and a chip, so the field must not be
    // read as a promise that a command leaves the serial port alone.
    list.push_back({"diagnose",
                    false,
                    "Check the serial port (--port, else every USB serial adapter) and the chip's bootloader; "
                    "exit status 0 when a chip answered",
                    {},
                    {}});
    return list;
}

}  // namespace

// Joins the names in table order, for example {"--chip", "-c"} to "--chip/-c"; an option with a
// single name is shown without a slash.
std::string OptionSpec::display() const { return fmt::format("{}", fmt::join(names, "/")); }

// Placeholder for the option's value in help and usage text. A flag has none, a list of choices
// gives "{1,2}", and otherwise the upper-cased dest is used, so "flash_size" becomes "FLASH_SIZE".
std::string OptionSpec::metavar() const {
    if (kind == Kind::Flag) return "";
    // In a fmt string a doubled brace prints one literal brace; the innermost pair is the
    // replacement field.
    if (!choices.empty()) return fmt::format("{{{}}}", fmt::join(choices, ","));
    std::string upper = dest;
    // The parameter is an unsigned char because std::toupper is undefined for negative values
    // other than EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper;
}

const std::vector<OptionSpec>& global_options() {
    // The entries carry no default values of their own. An env name says where a default may come
    // from, and the 7 attempts of --connect-attempts are mentioned in the help only.
    // --override-vddsdio is the one OptionalValue, so it may be given without a voltage.
    static const std::vector<OptionSpec> options = {
        {{"--chip", "-c"},
         "chip",
         Kind::Value,
         "Target chip type",
         {"auto", "esp8266", "esp32", "esp32s2", "esp32s3beta2", "esp32c3"},
         "BRENNIX_CHIP",
         ""},
        {{"--port", "-p"}, "port", Kind::Value, "Serial port device", {}, "BRENNIX_PORT", ""},
        {{"--baud", "-b"}, "baud", Kind::Value, "Serial port baud rate used when flashing/reading", {}, "BRENNIX_BAUD", ""},
        {{"--before"},
         "before",
         Kind::Value,
         "What to do before connecting to the chip",
         {"default_reset", "no_reset", "no_reset_no_sync"},
         "BRENNIX_BEFORE",
         ""},
        {{"--after", "-a"},
         "after",
         Kind::Value,
         "What to do after brennix is finished",
         {"hard_reset", "soft_reset", "no_reset"},
         "BRENNIX_AFTER",
         ""},
        {{"--no-stub"},
         "no_stub",
         Kind::Flag,
         "Disable launching the flasher stub, only talk to ROM bootloader. Some features will not be available.",
         {},
         "",
         ""},
        {{"--trace", "-t"}, "trace", Kind::Flag, "Enable trace-level output of brennix interactions.", {}, "", ""},
        {{"--override-vddsdio"},
         "override_vddsdio",
         Kind::OptionalValue,
         "Override ESP32 VDDSDIO internal voltage regulator (use with care)",
         {"1.8V", "1.9V", "OFF"},
         "",
         ""},
        {{"--connect-attempts"},
         "connect_attempts",
         Kind::Value,
         "Number of attempts to connect, negative or 0 for infinite. Default: 7.",
         {},
         "BRENNIX_CONNECT_ATTEMPTS",
         ""},
    };
    return options;
}

const std::vector<CommandSpec>& commands() {
    // The initialisation of a local static runs once, even with several threads calling. The list
    // is const from then on, which keeps the pointers from find_command valid until the program
    // ends.
    static const std::vector<CommandSpec> list = build_commands();
    return list;
}

// The comparison is exact and case-sensitive, without abbreviations. An unknown name gives
// nullptr, which the caller has to test before use.
const CommandSpec* find_command(const std::string& name) {
    for (const CommandSpec& command : commands()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace brennix::tool
