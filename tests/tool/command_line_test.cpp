// The command line's edge cases, each a run of the tool: parsing, environment defaults,
// @file arguments, port search, the preparation steps and the exit statuses.
#include <functional>

#include "tests/tool/tool_fixture.hpp"

// Table rows name only the fields they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tooltest {
namespace {

// One row of the table, filled by position: a row that needs a late field must spell out those
// before it, which is why many hold `{}`, `""` or `sim::BoardConfig{}` as fillers. Fields left off
// the end take the defaults below, so a new field belongs at the end, where the existing rows keep
// their meaning.
struct Case {
    std::string name;
    std::vector<std::string> args;  // "@DIR@" stands for the test's directory
    // The rows expect 0 for success, 1 for such things as an unusable port, an unreadable argument
    // file or a diagnosis without an answer, and 2 both for rejected arguments and for fatal
    // errors during the run.
    int status = 0;
    // Pieces of the output, with "@DIR@" expanded before the search. Other output may stand
    // between them.
    std::vector<std::string> out_has;  // in this order
    // Must appear nowhere in the output. These are compared as written, without expanding "@DIR@",
    // so a row must not use the marker here.
    std::vector<std::string> out_lacks;
    // One piece of the error output, with "@DIR@" expanded. Empty means that the error output is
    // not looked at, not that it has to be empty.
    std::string err_has;
    std::map<std::string, std::string> env;
    // A row that says nothing gets a default board, even when its arguments are rejected at
    // parsing. Having none takes an explicit `std::nullopt`, as in the version row.
    std::optional<sim::BoardConfig> board = sim::BoardConfig{};  // absent: no board plugged in
    // An empty list leaves the port enumerator alone, so a row cannot use it to describe a system
    // without ports.
    std::vector<std::string> ports;                               // the system's ports, when set
    // Runs after the tool has finished, on the board as the run left it, and is skipped when no
    // board is plugged in.
    std::function<void(sim::VirtualBoard&)> check;
};

// Makes a board that differs from the default one only in its chip, as a single expression that
// fits into a table row.
sim::BoardConfig chip(sim::Chip c) {
    sim::BoardConfig config;
    config.chip = c;
    return config;
}

// Replaces each marker, wherever it stands in the text. In "@@DIR@/args.txt" the match starts at
// the second "@", so the first one stays in front of the path and still marks an argument file.
std::string with_dir(std::string text, const std::string& dir) {
    // The 5 is the marker's length. The search starts over from the beginning after each
    // replacement, so `dir` must not contain the marker itself, or the loop would not end.
    for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir);
    return text;
}

// Several expected texts, one row's port list and the line written to args.txt spell this name
// out, so a change here has to be made there too.
const char* const BOARD = "tsim://board";

// Builds the rows afresh on each call. They hold "@DIR@" rather than a path because the test's
// directory is known only inside the fixture; the test expands the marker as it uses each row.
std::vector<Case> cases() {
    // The default chip with secure download on. Its row expects the tool to give up the stub by
    // itself and still write through the ROM.
    sim::BoardConfig secure;
    secure.secure_download = true;
    // Makes a row's `check` from the state wanted at the end. The inner lambda copies `state`,
    // since the outer one's parameter is gone by the time the check runs.
    auto state_is = [](sim::VirtualBoard::State state) {
        return [state](sim::VirtualBoard& b) { EXPECT_EQ(b.state(), state); };
    };
    // Some rows hide a sum. Baud 0x1C200 is 115200 and 0xE1000 is 921600. Address 0x80000 is
    // 524288, the very end of a 512KB flash, so even 5 bytes do not fit there. Pins 6,17,8,11,16
    // (CLK,Q,D,HD,CS) pack as 6 | 17<<6 | 8<<12 | 16<<18 | 11<<24 = 0x0b408446, with CS below HD,
    // and go out little-endian as 4684400b.
    return {
        {"chip name is lower-cased without dashes", {"-c", "ESP32-S2", "-p", BOARD, "read_mac"}, 0,
         {"Chip is ESP32-S2"}, {}, "", {}, chip(sim::Chip::ESP32S2)},
        {"unknown chip", {"-c", "esp32s3", "version"}, 2, {}, {"brennix v3.0"},
         "brennix: error: argument --chip/-c: invalid choice: 'esp32s3' (choose from 'auto', 'esp8266', 'esp32', "
         "'esp32s2', 'esp32s3beta2', 'esp32c3')"},
        {"hexadecimal baud rate equal to the ROM's", {"-p", BOARD, "--baud", "0x1C200", "read_mac"}, 0,
         {"MAC: 24:0a:c4:01:02:03"}, {"Changing baud rate"}},
        {"faster baud rate after connecting", {"-p", BOARD, "--baud", "921600", "read_mac"}, 0,
         {"Stub running...", "Changing baud rate to 921600", "Changed.", "MAC: "}},
        {"baud rate that is no number", {"--baud", "fast", "read_mac"}, 2, {}, {},
         "argument --baud/-b: invalid arg_auto_int value: 'fast'"},
        {"decimal with a leading zero", {"--baud", "0115200", "read_mac"}, 2, {}, {},
         "invalid arg_auto_int value: '0115200'"},
        {"ROM that cannot change its rate", {"--no-stub", "-p", BOARD, "--baud", "921600", "read_mac"}, 0,
         {"WARNING: ROM doesn't support changing baud rate. Keeping initial baud rate 115200", "MAC: "}, {},
         "", {}, chip(sim::Chip::ESP8266)},
        {"megabit flash size", {"-p", BOARD, "write_flash", "--flash_size", "4m", "0x80000", "@DIR@/a.bin"}, 2,
         {"WARNING: Flash size arguments in megabits like '4m' are deprecated.",
          "Please use the equivalent size '512KB'.", "Megabit arguments may be removed in a future release.",
          "brennix v3.0", "will not fit in 524288 bytes of flash"},
         {}, "", {}, chip(sim::Chip::ESP8266)},
        {"megabit size with c1 layout", {"-p", BOARD, "write_flash", "-fs", "32m-c1", "0x0", "@DIR@/a.bin"}, 0,
         {"Please use the equivalent size '4MB-c1'.", "Hash of data verified."}, {}, "", {},
         chip(sim::Chip::ESP8266)},
        {"unknown flash size", {"write_flash", "--flash_size", "3MB", "0x1000", "@DIR@/a.bin"}, 2, {}, {},
         "brennix write_flash: error: argument --flash_size/-fs: 3MB is not a known flash size. Known sizes: 512KB, "
         "256KB, 1MB, 2MB, 4MB, 2MB-c1, 4MB-c1, 8MB, 16MB, detect, keep\n"},
        {"image sizes have no detect", {"elf2image", "-fs", "detect", "@DIR@/a.elf"}, 2, {}, {},
         "detect is not a known flash size. Known sizes: 512KB, 256KB, 1MB, 2MB, 4MB, 2MB-c1, 4MB-c1, 8MB, 16MB\n"},
        {"HSPI in any case", {"--trace", "-p", BOARD, "flash_id", "--spi-connection", "hspi"}, 0,
         {"Configuring SPI flash mode...", "op=0x0d data len=4 wait_response=1 timeout=3.000 data=01000000"}},
        {"five pins packed", {"--trace", "-p", BOARD, "flash_id", "-sc", "6,17,8,11,16"}, 0,
         {"Configuring SPI flash mode...", "op=0x0d data len=4 wait_response=1 timeout=3.000 data=4684400b"}},
        {"four pins", {"flash_id", "-sc", "1,2,3,4"}, 2, {}, {},
         "1,2,3,4 is not a valid list of comma-separate pin numbers. Must be 5 numbers - CLK,Q,D,HD,CS."},
        {"pin above 33", {"flash_id", "-sc", "1,2,3,4,34"}, 2, {}, {}, "Pin numbers must be in the range 0-33."},
        {"pin that is no number", {"flash_id", "-sc", "6,17,x,16,11"}, 2, {}, {},
         "['6', '17', 'x', '16', '11'] is not a valid argument. All pins must be numeric values"},
        {"spi connection name", {"flash_id", "-sc", "SPIX"}, 2, {}, {},
         "SPIX is not a valid spi-connection value. Values are SPI, HSPI, or a sequence of 5 pin numbers "
         "CLK,Q,D,HD,CS)."},
        {"spi connection off the ESP32", {"-p", BOARD, "flash_id", "-sc", "SPI"}, 2,
         {"Chip is ESP32-S2", "\nA fatal error occurred: Chip ESP32-S2 does not support --spi-connection option."},
         {"Manufacturer"}, "", {}, chip(sim::Chip::ESP32S2)},
        {"files sharing a sector", {"write_flash", "0x1000", "@DIR@/a.bin", "0x1800", "@DIR@/b.bin"}, 2, {}, {},
         "brennix write_flash: error: argument <address> <filename>: Detected overlap at address: 0x1800 for file: "
         "@DIR@/b.bin"},
        {"pairs out of address order keep their order",
         {"-p", BOARD, "write_flash", "0x10000", "@DIR@/app.bin", "0x1000", "@DIR@/boot.bin"}, 0,
         {"at 0x00010000", "at 0x00001000"}},
        {"address without a file", {"write_flash", "0x1000"}, 2, {}, {},
         "Must be pairs of an address and the binary filename to write there"},
        {"address that is no number", {"write_flash", "zz", "@DIR@/a.bin"}, 2, {}, {},
         "Address \"zz\" must be a number"},
        {"file that cannot be opened", {"verify_flash", "0x1000", "@DIR@/missing.bin"}, 2, {}, {},
         "can't open '@DIR@/missing.bin': No such file or directory"},
        {"arguments from a file", {"@@DIR@/args.txt"}, 0,
         {"brennix -p tsim://board write_flash 0x1000 @DIR@/my file.bin\n", "brennix v3.0",
          "Wrote 8 bytes (", "Hash of data verified."}},
        {"argument file that cannot be read", {"@@DIR@/no-args.txt"}, 1, {}, {},
         "Cannot read argument file '@DIR@/no-args.txt'"},
        {"VDDSDIO override without a value", {"--override-vddsdio", "-p", BOARD, "read_mac"}, 0, {"MAC: "}},
        {"VDDSDIO override outside the choices", {"--override-vddsdio", "2V", "read_mac"}, 2, {}, {},
         "argument --override-vddsdio: invalid choice: '2V'"},
        {"staying in the stub", {"-p", BOARD, "--after", "no_reset", "read_mac"}, 0, {"Staying in bootloader."},
         {"Hard resetting"}, "", {}, sim::BoardConfig{}, {}, state_is(sim::VirtualBoard::State::Stub)},
        {"staying in the ROM", {"-p", BOARD, "--after", "no_reset", "--no-stub", "read_mac"}, 0,
         {"Enabling default SPI flash mode...", "Staying in bootloader."}, {}, "", {}, sim::BoardConfig{}, {},
         state_is(sim::VirtualBoard::State::Rom)},
        {"hard reset boots the application", {"-p", BOARD, "chip_id"}, 0,
         {"Warning: ESP32 has no Chip ID. Reading MAC instead.", "Hard resetting via RTS pin..."}, {}, "", {},
         sim::BoardConfig{}, {}, state_is(sim::VirtualBoard::State::App)},
        // The stub lets the watchdog reset the chip, which keeps the download mode it latched.
        {"soft reset on an ESP8266 stub", {"-p", BOARD, "--after", "soft_reset", "chip_id"}, 0,
         {"Chip ID: 0x", "Soft resetting..."}, {}, "", {}, chip(sim::Chip::ESP8266), {},
         state_is(sim::VirtualBoard::State::Rom)},
        {"secure download mode gets no stub", {"-c", "esp32", "-p", BOARD, "write_flash", "0x10000", "@DIR@/b.bin"},
         0,
         {"Chip is ESP32 in Secure Download Mode",
          "WARNING: Stub loader is not supported in Secure Download Mode, setting --no-stub",
          "Enabling default SPI flash mode...", "Wrote 1024 bytes at 0x00010000"},
         {"Uploading stub"}, "", {}, secure},
        {"version", {"version"}, 0, {"brennix v3.0\n3.0\n"}, {}, "", {}, std::nullopt},
        {"no subcommand", {"-p", BOARD}, 1, {"brennix v3.0", "Run brennix {command} -h for additional help"},
         {"Connecting..."}},
        {"help", {"-h"}, 0, {"brennix v3.0 - ESP8266 ROM Bootloader Utility", "  load_ram", "  dump_mem",
                             "  write_flash", "  verify_flash", "  get_security_info"}},
        {"subcommand help", {"write_flash", "-h"}, 0,
         {"usage: brennix write_flash", "Address followed by binary filename, separated by space"}},
        {"compression both ways", {"write_flash", "-z", "-u", "0x0", "@DIR@/a.bin"}, 2, {}, {},
         "argument --no-compress/-u: not allowed with argument --compress/-z"},
        {"unknown subcommand", {"frobnicate"}, 2, {}, {}, "argument operation: invalid choice: 'frobnicate'"},
        {"abbreviated long options", {"--no-st", "--con", "1", "-p", BOARD, "read_mac"}, 0,
         {"Enabling default SPI flash mode..."}},
        {"ambiguous abbreviation", {"write_flash", "--no", "0x0", "@DIR@/a.bin"}, 2, {}, {}, "ambiguous option"},
        {"address beyond 32 bits", {"read_mem", "0x100000000"}, 2, {}, {},
         "argument address: 0x100000000 is out of range"},
        {"environment chip outside the choices", {"-p", "/dev/brennix-no-such-port", "read_mac"}, 2, {},
         {"Serial port"}, "environment variable BRENNIX_CHIP: invalid choice: 'esp99'", {{"BRENNIX_CHIP", "esp99"}}},
        {"environment chip converted like the option", {"-p", BOARD, "read_mac"}, 0, {"Chip is ESP8266"},
         {"Detecting chip type"}, "", {{"BRENNIX_CHIP", "ESP-8266"}}, chip(sim::Chip::ESP8266)},
        {"command line wins over the environment", {"-c", "auto", "-p", BOARD, "read_mac"}, 0,
         {"Detecting chip type... ESP32"}, {}, "", {{"BRENNIX_CHIP", "esp99"}}},
        {"environment baud rate", {"-p", BOARD, "read_mac"}, 0, {"Changing baud rate to 921600"}, {}, "",
         {{"BRENNIX_BAUD", "0xE1000"}}},
        {"environment port", {"read_mac"}, 0, {"Serial port tsim://board", "MAC: "}, {"Found"}, "",
         {{"BRENNIX_PORT", BOARD}}},
        {"environment flash size outside the choices", {"-p", "/dev/brennix-no-such-port", "write_flash",
                                                         "0x0", "@DIR@/a.bin"},
         2, {}, {"Serial port"}, "environment variable BRENNIX_FS: 3MB is not a known flash size",
         {{"BRENNIX_FS", "3MB"}}},
        {"environment flash size unused by the subcommand", {"-p", BOARD, "read_mac"}, 0, {"MAC: "}, {}, "",
         {{"BRENNIX_FS", "3MB"}}},
        {"environment mode outside the choices", {"-p", "/dev/brennix-no-such-port", "verify_flash", "0x0",
                                                   "@DIR@/a.bin"},
         2, {}, {}, "environment variable BRENNIX_FM: invalid choice: 'fast'", {{"BRENNIX_FM", "fast"}}},
        {"environment connect attempts that are no number", {"read_mac"}, 2, {}, {},
         "environment variable BRENNIX_CONNECT_ATTEMPTS: invalid int value: 'many'",
         {{"BRENNIX_CONNECT_ATTEMPTS", "many"}}},
        {"port search from the last name", {"read_mac"}, 0,
         {"Found 2 serial ports", "Serial port zsim://gone", "zsim://gone failed to connect: ",
          "Serial port tsim://board", "MAC: "},
         {}, "", {}, sim::BoardConfig{}, {"tsim://board", "zsim://gone"}},
        {"no port connects", {"--connect-attempts", "1", "read_mac"}, 2,
         {"Found 1 serial ports", "A fatal error occurred: Could not connect to an Espressif device on any of the 1 "
                                  "available serial ports."},
         {}, "", {}, std::nullopt, {"zsim://gone"}},
        {"the given port fails", {"-p", "sim://esp32?silent=1", "--connect-attempts", "1", "read_mac"}, 2,
         {"\nA fatal error occurred: Failed to connect to Espressif device: Timed out waiting for packet header\n"
          "Diagnosis:\n * Nothing at all came back from the board"}},
        {"diagnose a board that answers", {"-p", BOARD, "diagnose"}, 0,
         {"Port " + std::string(BOARD) + ":\n - opens: yes\n - bootloader: ESP32 answered\n",
          "Verdict: a chip answered in its bootloader on "},
         {"Connecting..."}},
        {"diagnose a board in its application", {"-p", "sim://esp32?start=app&auto_reset=0", "diagnose"}, 1,
         {"Verdict: no chip answered in its bootloader on sim://esp32?start=app&auto_reset=0.\nDiagnosis:\n",
          "did not enter the bootloader"}},
        {"the given port cannot be opened", {"-p", "zsim://gone", "read_mac"}, 1, {"Serial port zsim://gone"}, {},
         "brennix: error: could not open port zsim://gone"},
        // Paths that are no serial port are named for what they are, before anything opens them.
        {"a regular file as the port", {"-p", "@DIR@/a.bin", "read_mac"}, 1, {"Serial port @DIR@/a.bin"},
         {"Connecting"}, "brennix: error: @DIR@/a.bin is not a serial port but a regular file\nDiagnosis:\n"},
        {"a directory as the port", {"-p", "@DIR@", "read_mac"}, 1, {}, {"Connecting"},
         "brennix: error: @DIR@ is not a serial port but a directory"},
        {"/dev/null as the port", {"-p", "/dev/null", "write_flash", "0x0", "@DIR@/a.bin"}, 1, {}, {"Connecting"},
         "brennix: error: /dev/null is not a serial port but a device of another kind (mem)"},
        {"diagnose a regular file", {"-p", "@DIR@/a.bin", "diagnose"}, 1,
         {"Port @DIR@/a.bin:\n", " - serial port: no, a regular file\n",
          "Verdict: @DIR@/a.bin is not a serial port but a regular file.\n",
          "   Fix: give the board's serial port instead, such as /dev/ttyUSB0"},
         {" - opens", "Inappropriate ioctl"}},
    };
}

}  // namespace

// Runs every row in one test. The checks are all EXPECTs, so a failing row does not keep the later
// ones from running. The input files are written once and shared, so a row must leave them as they
// are.
TEST_F(ToolTest, CommandLineEdgeCases) {
    const std::string d = dir.string();
    // At 0x1000 these 5 bytes end long before 0x1800, yet the row that puts b.bin there expects an
    // overlap: both addresses lie in the 4 KB sector from 0x1000 to 0x1fff.
    file("a.bin", pattern(5, 1));
    // The secure download row writes these 100 bytes and expects 1024 to be reported, the data
    // being padded to a whole block.
    file("b.bin", pattern(100, 2));
    file("app.bin", pattern(3000, 3));
    file("boot.bin", pattern(2000, 4));
    // Seven bytes, for which the argument file's row expects "Wrote 8 bytes", padded to a multiple
    // of four. The space in the name tests quoting.
    file("my file.bin", pattern(7, 5));
    file("a.elf", pattern(64, 6));
    // The tool reads this file itself, so the marker has to be expanded before it is written. The
    // quotes keep the name with its space one argument; the command line that the tool echoes is
    // expected without them.
    std::string line = with_dir("-p tsim://board write_flash 0x1000 \"@DIR@/my file.bin\"\n", d);
    file("args.txt", Bytes(line.begin(), line.end()));

    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Takes out the board of the row before. Without this a row with no board would find the
        // old one still plugged in, in whatever state it was left.
        plugged_board().reset();
        if (c.board) plug(*c.board);
        if (!c.ports.empty()) {
            // The lambda owns a copy of the names, so it does not depend on the row.
            platform::set_port_enumerator([ports = c.ports] {
                std::vector<platform::PortInfo> list;
                for (const std::string& p : ports) list.push_back({p, "", "n/a"});
                return list;
            });
        }
        std::vector<std::string> args;
        // Expanding each argument by itself keeps it one argument, even if the directory's path
        // has a space.
        for (const std::string& a : c.args) args.push_back(with_dir(a, d));
        ToolRun r = run(args, c.env);
        // Done for each row and ahead of the checks, so that one row's port list cannot reach the
        // next.
        platform::set_port_enumerator({});

        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // Where the search for the next text starts; it only moves forward, which is what enforces
        // the order.
        size_t at = 0;
        for (const std::string& text : c.out_has) {
            size_t found = r.out.find(with_dir(text, d), at);
            EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << text << "\n" << r.out;
            // Moves one character past the start of the match, not past its end: the next text may
            // overlap this one, but a text listed twice needs a second occurrence. After a miss
            // `at` stays put, so the later texts are still searched for from the last match.
            if (found != std::string::npos) at = found + 1;
        }
        for (const std::string& text : c.out_lacks) EXPECT_FALSE(r.says(text)) << text << "\n" << r.out;
        if (!c.err_has.empty()) {
            EXPECT_NE(r.err.find(with_dir(c.err_has, d)), std::string::npos) << r.err;
        }
        // Status 2 alone does not mean a usage error: a fatal error such as an unsupported
        // --spi-connection also gives 2, but its row expects the message in the output and leaves
        // `err_has` empty. Only rows that expect error text along with status 2 must show the
        // usage line.
        if (c.status == 2 && !c.err_has.empty()) {
            EXPECT_NE(r.err.find("usage: brennix"), std::string::npos) << r.err;
        }
        // The test for a plugged board comes before `board()` is called, for rows that have none.
        if (c.check && plugged_board()) c.check(board());
    }
}

}  // namespace tooltest
