// varnix-sim: a virtual ESP chip served on a pseudo-terminal.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "sim/pty_server.hpp"
#include "sim/sim_options.hpp"
#include "sim/virtual_board.hpp"

namespace {

// The handler's only effect is this flag, which main hands to serve(); volatile sig_atomic_t is a
// type the language lets a signal handler write.
volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

// Left at their default action, these signals would end the process without unwinding main, so the
// flash image would not be written back and the link would stay behind.
void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked poll returns at once
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// A symbolic link to the pseudo-terminal, there while the board is served: an adapter that
// appears when the board starts and goes when it ends.
class PortLink {
public:
    // An empty `link` makes the object do nothing, here and in the destructor. symlink() does not
    // replace an existing path, so a leftover link makes this throw; the destructor then does not
    // run, and whatever was at that path stays.
    PortLink(const std::string& link, const std::string& device) : link_(link) {
        if (link_.empty()) return;
        if (::symlink(device.c_str(), link_.c_str()) != 0) {
            throw std::runtime_error("cannot make the link " + link_ + ": " + std::strerror(errno));
        }
    }
    ~PortLink() {
        if (!link_.empty()) ::unlink(link_.c_str());
    }
    // A copy would remove the link when it went out of scope, while the original still stood for
    // it.
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

private:
    std::string link_;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Serves a virtual ESP chip on a pseudo-terminal and prints its device as \"PORT <device>\"."};
    app.set_version_flag("--version", "varnix-sim 1.3.0");
    std::string chip;
    std::string flash_path;
    std::string flash_size = "4MB";
    std::string mac;
    std::string boot_log;
    bool usb = false;
    bool secure_download = false;
    std::string link;
    int idle_reset_ms = sim::PtyServer::STUB_IDLE_RESET_MS;
    std::vector<std::string> extra;
    app.add_option("--chip", chip, "Chip family: " + sim::chip_names())->required();
    app.add_option("--flash", flash_path, "Flash image file, read at start and written back at exit");
    app.add_option("--flash-size", flash_size, "Flash size: 1MB, 2MB, 4MB, 8MB or 16MB")->capture_default_str();
    app.add_option("--mac", mac, "Factory MAC address, e.g. 24:0a:c4:01:02:03");
    app.add_flag("--usb", usb, "ESP32-S2 on its own USB port");
    app.add_flag("--secure-download", secure_download, "ROM in Secure Download Mode");
    app.add_option("--boot-log", boot_log, "File whose lines the application prints when it boots");
    app.add_option("--link", link, "Symbolic link to the pseudo-terminal, made at start and removed at exit");
    app.add_option("--stub-idle-reset-ms", idle_reset_ms,
                   "Host silence (ms) after which a running stub counts as reset by the host")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("-o,--option", extra, "Further board option KEY=VALUE (faults: drop, corrupt, refuse, ...)");
    // Returns from main on a parse error, and also after --help or --version, so nothing below
    // runs then.
    CLI11_PARSE(app, argc, argv);

    sim::BoardSetup setup;
    try {
        setup = sim::parse_sim_url("sim://" + chip);
        // Applied on every run, so without --flash-size the board gets "4MB".
        sim::apply_option(setup, "flash_size", flash_size);
        if (!flash_path.empty()) sim::apply_option(setup, "flash", flash_path);
        if (!mac.empty()) sim::apply_option(setup, "mac", mac);
        if (!boot_log.empty()) sim::apply_option(setup, "boot_log", boot_log);
        setup.config.usb = usb;
        setup.config.secure_download = secure_download;
        for (const std::string& kv : extra) {
            // Splits at the first '=' only: "drop=2" gives eq = 4, key "drop" and value "2", and
            // later '=' signs stay in the value. Without one, the whole text is the key and the
            // value is empty.
            auto eq = kv.find('=');
            sim::apply_option(setup, kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
        }
        // Checked inside this block so that a bad setting exits with 2; failures while starting or
        // serving exit with 1.
        sim::validate(setup.config);
    } catch (const std::exception& e) {
        std::cerr << "varnix-sim: " << e.what() << "\n";
        return 2;
    }

    try {
        // No modem lines on a pty to reset it with: the board starts in its bootloader, unless
        // it is one without the reset circuit anyway, which runs what `start` says.
        if (setup.config.auto_reset) setup.config.start = sim::BoardConfig::Start::Bootloader;
        // The constructor already boots the chip unless `start` is Idle, so `start` has to be
        // settled before this line.
        sim::VirtualBoard board(setup.config);
        if (setup.flash_path) sim::load_flash_file(board, *setup.flash_path);
        sim::PtyServer server(board);
        server.set_stub_idle_reset_ms(idle_reset_ms);
        install_signal_handlers();
        // Declared last, so it is destroyed first: the link goes before the server and the board
        // do.
        PortLink port_link(link, server.device());
        std::printf("PORT %s\n", server.device().c_str());
        // Into a pipe, stdout is normally block-buffered; unflushed, a parent process waiting for
        // the PORT line would not see it while the board is served.
        std::fflush(stdout);
        server.serve(stop_requested);
        // Reached only when serve() returns normally; an exception skips it and the image file is
        // not rewritten.
        if (setup.flash_path) sim::save_flash_file(board, *setup.flash_path);
    } catch (const std::exception& e) {
        std::cerr << "varnix-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
