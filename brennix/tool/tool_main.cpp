/*
 * Takes one run of the tool from its raw arguments to an exit status. `_main` expands the
 * arguments, calls `main` and turns exceptions into statuses; `main` parses and sends the
 * subcommand down one of three paths: port diagnosis, work on files alone, or work on a connected
 * chip. The chip path finds a port, describes the chip, settles on the stub or the ROM loader,
 * configures it, calls the operation from a table and then resets. One ToolArgs record goes by
 * reference through these steps, and `prepare` changes it, so the operation sees the loader really
 * in use.
 */
#include "brennix/tool/tool_main.hpp"

#include "brennix/families/stub_loaders.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "brennix/families/registry.hpp"
#include "brennix/families/stub_loaders.hpp"
#include "brennix/flash/flash_ops.hpp"
#include "brennix/link/esploader.hpp"
#include "brennix/link/connect_error.hpp"
#include "brennix/link/probe.hpp"
#include "platform/port_doctor.hpp"
#include "platform/serial_open_error.hpp"
#include "brennix/tool/operations.hpp"
#include "platform/serial.hpp"

namespace brennix::tool {
namespace {

using ChipOperation = void (*)(ESPLoader&, ToolArgs&);
using FileOperation = void (*)(ToolArgs&);

// Subcommands that need a connection. The lookup comes after connecting and preparing, and `at`
// throws std::out_of_range for a missing name, so a new chip subcommand must be entered here.
const std::map<std::string, ChipOperation>& chip_operations() {
    static const std::map<std::string, ChipOperation> table = {
        {"load_ram", load_ram},
        {"dump_mem", dump_mem},
        {"read_mem", read_mem},
        {"write_mem", write_mem},
        {"write_flash", write_flash},
        {"run", run},
        {"read_mac", read_mac},
        {"chip_id", chip_id},
        {"flash_id", flash_id},
        {"read_flash_status", read_flash_status},
        {"write_flash_status", write_flash_status},
        {"read_flash", read_flash},
        {"verify_flash", verify_flash},
        {"erase_flash", erase_flash},
        {"erase_region", erase_region},
        {"get_security_info", get_security_info},
    };
    return table;
}

// Searched before a port is opened, so these subcommands work with no chip attached. A name
// entered in both tables would run from this one.
const std::map<std::string, FileOperation>& file_operations() {
    static const std::map<std::string, FileOperation> table = {
        {"image_info", image_info},
        {"make_image", make_image},
        {"elf2image", elf2image},
        {"version", version},
    };
    return table;
}

// "auto" is not in the table and would throw std::out_of_range, so `connect_on` deals with it
// before calling here.
ChipFamily family_of(const std::string& chip) {
    static const std::map<std::string, ChipFamily> families = {
        {"esp8266", ChipFamily::ESP8266}, {"esp32", ChipFamily::ESP32},
        {"esp32s2", ChipFamily::ESP32S2}, {"esp32s3beta2", ChipFamily::ESP32S3BETA2},
        {"esp32c3", ChipFamily::ESP32C3},
    };
    return families.at(chip);
}

// The port stays open from the connection to the end of the run, and is closed then,
// also when the run fails.
class PortCloser {
public:
    explicit PortCloser(platform::SerialPortPtr port) : port_(std::move(port)) {}
    // A destructor that lets an exception out ends the process, so a failing close is swallowed
    // here; the error that is already unwinding the run stays the one reported.
    ~PortCloser() {
        try {
            if (port_ && port_->is_open()) port_->close();
        } catch (const std::exception&) {
        }
    }
    // The normal ending: unlike the destructor, this lets a close error reach the caller. Dropping
    // the pointer afterwards leaves the destructor nothing to do.
    void close() {
        if (port_ && port_->is_open()) port_->close();
        port_.reset();
    }
    PortCloser(const PortCloser&) = delete;
    PortCloser& operator=(const PortCloser&) = delete;

private:
    platform::SerialPortPtr port_;
};

std::unique_ptr<ESPLoader> connect_on(const std::string& port, const ToolArgs& args, unsigned baud,
                                      platform::Clock& clock) {
    if (args.chip == "auto") {
        return ESPLoader::detect_chip(port, baud, args.before, args.trace, args.connect_attempts, clock);
    }
    std::unique_ptr<ESPLoader> esp = family_entry(family_of(args.chip)).make_rom_loader(port, baud, args.trace, clock);
    esp->connect(args.before, args.connect_attempts);
    return esp;
}

// A named port is returned alone, without enumeration. The sort compares text, so "COM10" comes
// before "COM9", and `find_chip`, walking from the back, tries COM9 first.
std::vector<std::string> ports_to_try(const ToolArgs& args) {
    if (args.port) return {*args.port};
    std::vector<std::string> names;
    for (const platform::PortInfo& info : platform::enumerate_serial_ports()) names.push_back(info.device);
    std::sort(names.begin(), names.end());
    say_printf("Found %d serial ports", names.size());
    return names;
}

// Tries the ports from the last name to the first; the first that connects wins.
std::unique_ptr<ESPLoader> find_chip(const ToolArgs& args, unsigned initial_baud, platform::Clock& clock) {
    std::vector<std::string> ports = ports_to_try(args);
    for (auto port = ports.rbegin(); port != ports.rend(); ++port) {
        say_printf("Serial port %s", *port);
        try {
            return connect_on(*port, args, initial_baud, clock);
        } catch (const FatalError& e) {
            // With a named port there is no other to try. The bare `throw` keeps the exception's
            // own type, which `_main` examines to add a diagnosis.
            if (args.port) throw;
            say_printf("%s failed to connect: %s", *port, e.what());
        } catch (const platform::SerialError& e) {
            if (args.port) throw;
            say_printf("%s failed to connect: %s", *port, e.what());
        }
    }
    // Reached only when the ports were enumerated and none connected, or none was found. This is a
    // plain FatalError, so `_main` adds no diagnosis for a single port.
    throw FatalError(fmt::sprintf("Could not connect to an Espressif device on any of the %d available serial ports.",
                                  ports.size()));
}

void print_chip_summary(ESPLoader& esp) {
    // In Secure Download Mode the summary ends with the name; description, features, crystal and
    // MAC are not asked for.
    if (esp.secure_download_mode) {
        say_printf("Chip is %s in Secure Download Mode", esp.chip_name());
        return;
    }
    say_printf("Chip is %s", esp.get_chip_description());
    say_printf("Features: %s", fmt::format("{}", fmt::join(esp.get_chip_features(), ", ")));
    say_printf("Crystal is %dMHz", esp.get_crystal_freq());
    print_mac(esp);
}

// Voltage override, baud rate, SPI attachment and flash size, in that order.
void configure(ESPLoader* esp, ToolArgs& args, unsigned initial_baud) {
    if (args.override_vddsdio) esp->override_vddsdio(*args.override_vddsdio);
    // The connection already runs at `initial_baud`, so only a higher rate needs a change. If
    // 921600 is requested and the connection began at 115200, the rate is raised here; a request
    // for 9600 was in force from the start.
    if (args.baud > initial_baud) {
        try {
            esp->change_baud(static_cast<unsigned>(args.baud));
        } catch (const NotImplementedInROMError&) {
            say_printf("WARNING: ROM doesn't support changing baud rate. Keeping initial baud rate %d", initial_baud);
        }
    }
    // A connection given by the user takes the place of the ROM loader's default attachment. With
    // a stub and no such option, neither branch runs.
    if (args.has_spi_connection && args.spi_connection) {
        if (esp->chip_name() != "ESP32") {
            throw FatalError(fmt::sprintf("Chip %s does not support --spi-connection option.", esp->chip_name()));
        }
        say_printf("Configuring SPI flash mode...");
        esp->flash_spi_attach(*args.spi_connection);
    } else if (args.no_stub) {
        attach_flash_for_rom(*esp);
    }
    if (args.has_flash_size) {
        say_printf("Configuring flash size...");
        detect_flash_size(*esp, args.flash);
        // "keep" names no size to convert, so the chip's flash parameters are left alone. The test
        // follows the detection because that call works with the same record.
        if (args.flash.flash_size != "keep") {
            esp->flash_set_parameters(static_cast<uint32_t>(flash_size_bytes(args.flash.flash_size)));
        }
    }
}

// Stub, then `configure`. A stub that does not start, or stops answering before the
// operation, leaves the work to the ROM loader `rom`. Returns the connection to use.
ESPLoader* prepare(ESPLoader* rom, std::unique_ptr<ESPLoader>& stub, ToolArgs& args, unsigned initial_baud) {
    // The security information does not change while the chip runs, and the ROMs that have the
    // request answer it (the stubs do not): no stub for it there.
    if (args.operation == "get_security_info" && rom_answers_security_info(*rom)) args.no_stub = true;
    if (!args.no_stub) {
        if (rom->secure_download_mode) {
            say_printf("WARNING: Stub loader is not supported in Secure Download Mode, setting --no-stub");
            args.no_stub = true;
        } else {
            // A null result means the ROM loader carries on. `no_stub` must say so before
            // `configure` runs, or the flash would not be attached for the ROM.
            stub = run_stub_or_rom(*rom);
            if (!stub) args.no_stub = true;
        }
    }
    // The flash operations have a record of their own, so the decision is copied into it, and
    // again below if the stub is given up.
    args.flash.no_stub = args.no_stub;
    if (stub) {
        try {
            configure(stub.get(), args, initial_baud);
            return stub.get();
        } catch (const FatalError& error) {
            // The stub object goes before the ROM loader takes the chip back, and `no_stub` is set
            // in both records so that the second `configure` follows the ROM branch.
            stub.reset();
            return_to_rom(*rom, std::string("The flasher stub stopped answering (") + error.what() + ")");
            args.no_stub = true;
            args.flash.no_stub = true;
        }
    }
    // After a failed stub the whole configuration is repeated on the ROM loader. A FatalError from
    // this pass goes to the caller, as there is nothing further to fall back on.
    configure(rom, args, initial_baud);
    return rom;
}

// load_ram is tested first, so it gets no reset whatever `after` says. Any value other than the
// two resets means staying in the bootloader, where only a running stub has to be left.
void reset_after(ESPLoader& esp, const ToolArgs& args) {
    if (args.operation == "load_ram") {
        say_printf("Exiting immediately.");
    } else if (args.after == "hard_reset") {
        say_printf("Hard resetting via RTS pin...");
        esp.hard_reset();
    } else if (args.after == "soft_reset") {
        say_printf("Soft resetting...");
        esp.soft_reset(false);
    } else {
        say_printf("Staying in bootloader.");
        if (esp.is_stub()) esp.soft_reset(true);
    }
}

void run_on_chip(ToolArgs& args, platform::Clock& clock) {
    // With "no_reset_no_sync" the requested rate is used at once, and `configure` then has nothing
    // to raise. Otherwise the start is the lower of the ROM's rate and the requested one.
    const auto initial_baud = static_cast<unsigned>(
        args.before == "no_reset_no_sync" ? args.baud : std::min<int64_t>(ESP_ROM_BAUD, args.baud));
    std::unique_ptr<ESPLoader> rom = find_chip(args, initial_baud, clock);
    // Declared after `rom` and before `stub`: on failure the stub object is destroyed first, then
    // the port is closed, then the ROM loader goes.
    PortCloser closer(rom->_port);

    print_chip_summary(*rom);
    std::unique_ptr<ESPLoader> stub;
    // `esp` owns nothing; it points at either `stub` or `rom`, which must both live until the
    // reset is done.
    ESPLoader* esp = prepare(rom.get(), stub, args, initial_baud);

    chip_operations().at(*args.operation)(*esp, args);
    args.flash.addr_filename.clear();  // closes the files

    // Reached only when the operation returned normally. If it throws, no reset is sent, but
    // `closer` still closes the port.
    reset_after(*esp, args);
    closer.close();
}

}  // namespace

int main(const std::vector<std::string>& custom_commandline, const ToolEnvironment& env) {
    ToolArgs args = parse_command_line(custom_commandline, env.getenv);
    say_printf("brennix v%s", VERSION);
    if (!args.operation) {
        platform::write_text(help_text());
        return 1;
    }
    // "diagnose" is in neither table and must be caught before the lookups. It probes ports itself
    // instead of going through `find_chip`.
    if (*args.operation == "diagnose") {
        bool answered = platform::run_port_diagnosis(
            args.port, [&env](const std::string& port) { return probe_bootloader(port, *env.clock); },
            platform::MachineSources{});
        return answered ? 0 : 1;
    }
    if (auto found = file_operations().find(*args.operation); found != file_operations().end()) {
        found->second(args);
        return 0;
    }
    run_on_chip(args, *env.clock);
    return 0;
}

int _main(const std::vector<std::string>& argv, const ToolEnvironment& env) {
    // Lives outside the `try`, so the handlers below still write to the caller's sink.
    std::optional<platform::ScopedOutput> scoped;
    if (env.output) scoped.emplace(env.output);
    std::ostream& errors = env.errors ? *env.errors : std::cerr;
    try {
        std::vector<std::string> expanded = expand_file_arguments(argv);
        // Drops the program name. The `min` covers an empty `argv`: the start is then begin() + 0,
        // and `main` gets an empty list.
        return main(std::vector<std::string>(expanded.begin() + std::min<size_t>(1, expanded.size()), expanded.end()),
                    env);
    } catch (const CommandLineExit& e) {
        // Status 0 is an ending with text for standard output. For other statuses that output is
        // flushed first, so the error text comes after what was already printed.
        if (e.status == 0) {
            platform::write_text(e.what());
        } else {
            platform::flush_output();
            errors << e.what() << std::flush;
        }
        return e.status;
    } catch (const FatalError& e) {
        platform::write_line("");
        say_printf("A fatal error occurred: %s", e.what());
        // Only a connection failure on a named port arrives with this type; it carries the port
        // and the bytes received, from which the extra lines are made.
        if (const auto* silent = dynamic_cast<const ConnectError*>(&e)) {
            for (const std::string& line :
                 platform::diagnose_no_answer(silent->port, silent->received, platform::MachineSources{}))
                platform::write_line(line);
        }
        platform::flush_output();
        return 2;
    } catch (const std::exception& e) {
        platform::flush_output();
        errors << "brennix: error: " << e.what() << std::endl;
        // These lines go to the error stream, below the message they explain.
        if (const auto* refused = dynamic_cast<const platform::SerialOpenError*>(&e)) {
            for (const std::string& line :
                 platform::diagnose_open_failure(refused->device, refused->error, platform::MachineSources{}))
                errors << line << "\n";
            errors << std::flush;
        }
        return 1;
    }
}

}  // namespace brennix::tool
