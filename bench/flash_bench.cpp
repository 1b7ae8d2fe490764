// The installer's whole flashing run on the paced virtual board (pace=1,
// flash_timing=typical, and once the datasheet maximums, flash_timing=max), for a few
// packages and upload rates. For each case it prints the wall time, the physical limit
// (every byte that crossed the wire at its rate or, where that is longer, the flash's time
// to program the images, plus the chip erase and the protocol's fixed waits), their ratio, the time of each phase, the sent
// compressed size against zlib level 9, and the peak memory of the installer: the process
// that flashed, with the virtual board in a process of its own (its memory is shown apart).
// Then the start-up time of the installer's command line (`quorvinflasher --help`).
//
//   flash_bench [--quick] [--only TEXT]   all cases (--quick: the example package only;
//                                         --only: the rows whose "package baud" holds TEXT)
//   flash_bench --case PACKAGE BAUD FLASH_FILE FLASH_MB TIMING   one run, in a process of its own
//   flash_bench --way-back [BAUD]   the backup and changed-only re-flash cases (way_back_bench.cpp)
//   flash_bench --model [...]   the writes in board time on the CPU model (model_bench.cpp)
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/board_process.hpp"
#include "bench/model_bench.hpp"
#include "bench/way_back_bench.hpp"
#include "flasher/flash_sequence.hpp"
#include "flasher/package.hpp"
#include "platform/clock.hpp"
#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "platform/forwarding_port.hpp"
#include "platform/output.hpp"
#include "platform/serial.hpp"
#include "sim/flash_chip.hpp"
#include "sim/sim_port.hpp"

namespace fs = std::filesystem;

namespace {

// The board's flash times (sim::FlashTiming): chip erase per MB, and a 256-byte page as the
// ESP32 programs it, in eight 32-byte operations (its controller's buffer), each paying the
// flash's first-byte time: 3.38 ms at the datasheet maximums, 0.86 ms typical.
struct Timing {
    double chip_erase_per_mb;
    double page_program;
};
Timing timing_of(const std::string& name) {
    const sim::FlashTiming f = name == "max" ? sim::FlashTiming::max() : sim::FlashTiming::typical();
    return {f.chip_erase_per_mb, 8 * std::min(f.page_program, f.first_byte + 31 * f.per_byte)};
}

double now() { return platform::real_clock().monotonic(); }

// Counts the bytes that cross the wire, by the rate they cross at.
class CountingPort : public platform::ForwardingPort {
public:
    using ForwardingPort::ForwardingPort;
    platform::Bytes read(size_t size) override {
        platform::Bytes b = inner_->read(size);
        bytes_at[inner_->baudrate()] += b.size();
        return b;
    }
    void write(std::span<const uint8_t> data) override {
        bytes_at[inner_->baudrate()] += data.size();
        inner_->write(data);
    }
    void reset_input_buffer() override {
        bytes_at[inner_->baudrate()] += inner_->in_waiting();  // it crossed the wire all the same
        inner_->reset_input_buffer();
    }

    std::map<unsigned, uint64_t> bytes_at;
};

// The real clock, adding up the fixed waits (reset pulses, settling) the run asks for.
class WaitCountingClock : public platform::Clock {
public:
    double monotonic() override { return platform::real_clock().monotonic(); }
    double wall_time() override { return platform::real_clock().wall_time(); }
    void sleep(double s) override {
        waits += s > 0 ? s : 0;
        platform::real_clock().sleep(s);
    }
    double waits = 0;
};

// Time-stamps the run's output lines, to split the run into phases.
class PhaseSink : public platform::OutputSink {
public:
    void write(std::string_view text) override {
        pending_ += text;
        size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            lines.push_back({now(), pending_.substr(0, nl)});
            pending_.erase(0, nl + 1);
        }
    }
    std::vector<std::pair<double, std::string>> lines;

private:
    std::string pending_;
};

struct Phases {
    std::map<std::string, double> seconds;
};

// Phase boundaries by the run's own lines; time between them goes to the phase begun last.
Phases split(const std::vector<std::pair<double, std::string>>& lines, double start, double end) {
    static const std::pair<const char*, const char*> starts[] = {
        {"Starting firmware upgrade", "connect"}, {"Uploading stub", "stub upload"},
        {"Erasing flash", "erase"},              {"Compressed ", "write"},
        {"Wrote ", "verify"},                    {"Leaving", "verify"},
        {"Hard Resetting", "reset"},             {"Done! Flashing", "log hand-over"}};
    Phases p;
    std::string phase = "connect";
    double since = start;
    for (const auto& [t, text] : lines) {
        for (const auto& [prefix, name] : starts) {
            if (text.rfind(prefix, 0) == 0) {
                p.seconds[phase] += t - since;
                phase = name;
                since = t;
            }
        }
    }
    p.seconds[phase] += end - since;
    return p;
}

// --- One run, in its own process.

// This process's peak resident memory so far, in KiB: the kernel's high-water mark of its
// address space (VmHWM). Not ru_maxrss: that one carries over the peak of the process that
// forked this one, the driver with every package in memory, across the exec.
long own_peak_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int run_case(const std::string& package, unsigned baud, const std::string& flash_file, unsigned flash_mb,
             const std::string& timing) {
    // The board first, while this process is still small: it starts as a copy of it.
    bench::BoardProcess board = bench::start_board_process(
        fmt::format("sim://esp32?pace=1&flash_timing={}&flash_size={}MB&flash={}", timing, flash_mb, flash_file),
        115200);
    long before_kb = own_peak_kb();
    auto port = std::make_shared<CountingPort>(board.port);
    platform::register_serial_scheme("bench", [port](const std::string&, unsigned) { return port; });
    auto sink = std::make_shared<PhaseSink>();
    WaitCountingClock clock;
    flasher::FlasherOptions options;
    options.upload_baud_rate = static_cast<int>(baud);
    options.package = package;
    double start = now();
    {
        platform::ScopedOutput out(sink);
        try {
            flasher::run_flashing_sequence("bench://", options, clock);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "run failed: %s\n", e.what());
            return 1;
        }
    }
    double end = now();
    long installer_kb = own_peak_kb();
    port->close();  // the board writes the flash file back and ends
    long board_kb = bench::finish_board_process(board);
    // The wire, or the flash where programming the images takes longer than their bytes' time.
    const Timing t = timing_of(timing);
    double wire = 0;
    for (auto [rate, bytes] : port->bytes_at) wire += bytes * 10.0 / rate;
    double programming = 0;
    {
        platform::ScopedOutput quiet(platform::null_sink());
        for (const auto& e : flasher::read_release_package(package).addr_filename)
            programming += t.page_program * static_cast<double>((e.image.size() + 255) / 256);
    }
    double limit = t.chip_erase_per_mb * flash_mb + clock.waits + std::max(wire, programming);
    Phases phases = split(sink->lines, start, end);
    std::printf("wall %.3f limit %.3f waits %.3f\n", end - start, limit, clock.waits);
    std::printf("memory installer_kb=%ld board_kb=%ld before_kb=%ld\n", installer_kb, board_kb, before_kb);
    for (auto& [name, s] : phases.seconds) std::printf("phase %s=%.3f\n", name.c_str(), s);
    return 0;
}

// --- The driver: packages, child processes, the table.

std::string run_child(const std::string& self, const std::vector<std::string>& args, long& peak_kb) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::vector<char*> argv{const_cast<char*>(self.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    peak_kb = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("case failed");
    return text;
}

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::span<const uint8_t> bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

struct Package {
    std::string name;
    fs::path zip;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> images;  // offset, bytes
    std::vector<unsigned> bauds{460800, 921600};
    unsigned flash_mb = 4;
    std::string timing = "typical";  // the board's flash_timing
};

// A package of one firmware image at `offset`: an image header, then `body`.
Package make_package(const fs::path& dir, const std::string& name, std::vector<uint8_t> body, uint32_t offset) {
    fs::path d = dir / name;
    fs::create_directories(d);
    body[0] = 0xE9;  // image magic, one segment, DIO, 40 MHz / 4 MB
    body[1] = 0x01;
    body[2] = 0x02;
    body[3] = 0x20;
    write_file(d / "firmware.bin", body);
    std::ofstream(d / "release.json") << fmt::format(
        R"({{"version": "bench", "version_date": "-", "git_commit": "-", "files": [{{"filename": "firmware.bin", "offset": "0x{:x}"}}]}})",
        offset);
    fs::path zip = dir / (name + ".zip");
    std::string cmd = fmt::format("cd '{}' && zip -q -j '{}' release.json firmware.bin", d.string(), zip.string());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("zip failed");
    return {name, zip, {{offset, std::move(body)}}};
}

// `size` bytes of the machine code of system libraries: their text sections, taken at run
// time, one after the other in the order given until there are enough.
// The 16 MB package's libraries, libLLVM first.
const std::initializer_list<const char*> BIG_LIBRARIES = {
    "libLLVM-15.so.1",      "libLLVM-14.so.1", "libcrypto.so.3",  "libwx_gtk3u_core-3.2.so.0", "libgtk-3.so.0",
    "libc.so.6",            "libwx_baseu-3.2.so.0", "libperl.so.5.36", "libgnutls.so.30", "libstdc++.so.6"};

std::vector<uint8_t> machine_code(const fs::path& dir, size_t size, std::initializer_list<const char*> libs) {
    fs::path out = dir / "text.bin";
    std::vector<uint8_t> code;
    for (const char* name : libs) {
        fs::path lib = fs::path("/usr/lib/x86_64-linux-gnu") / name;
        std::string cmd = fmt::format("objcopy -O binary -j .text '{}' '{}' 2>/dev/null", lib.string(), out.string());
        if (!fs::exists(lib) || std::system(cmd.c_str()) != 0) continue;
        auto text = read_file(out);
        size_t take = std::min(text.size(), size - code.size());
        code.insert(code.end(), text.begin(), text.begin() + static_cast<long>(take));
        if (code.size() == size) return code;
    }
    throw std::runtime_error(fmt::format("the system libraries hold less than {} bytes of machine code", size));
}

Package example_package(const fs::path& root) {
    fs::path zip = root / "examples" / "varnix-demo-1.0.0.zip";
    platform::ScopedOutput quiet(platform::null_sink());
    flasher::ReleasePackage p = flasher::read_release_package(zip.string());
    Package out{"example package", zip, {}};
    for (const auto& e : p.addr_filename) out.images.push_back({e.offset, e.image});
    return out;
}

// The command line's start-up: `quorvinflasher --help` run as a child process, 20 times.
void print_startup() {
#ifdef QV_PROGRAM
    const std::string program = QV_PROGRAM;
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        double start = now();
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(program.c_str(), program.c_str(), "--help", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("\n`%s --help` failed\n", program.c_str());
            return;
        }
        ms.push_back((now() - start) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("\nStart-up, `quorvinflasher --help` (%zu runs): min %.1f ms, median %.1f ms, max %.1f ms\n",
                ms.size(), ms.front(), (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2, ms.back());
#endif
}

}  // namespace

int main(int argc, char** argv) {
    sim::register_sim_scheme();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 6 && args[0] == "--case")
        return run_case(args[1], std::stoul(args[2]), args[3], static_cast<unsigned>(std::stoul(args[4])), args[5]);
    if (args.size() == 6 && args[0] == "--way-back-case")
        return bench::way_back_case(args[1], args[2], static_cast<unsigned>(std::stoul(args[3])), args[4], args[5]);
    if (!args.empty() && args[0] == "--way-back") {
        unsigned baud = args.size() > 1 ? static_cast<unsigned>(std::stoul(args[1])) : 921600;
        return bench::way_back_driver(fs::canonical("/proc/self/exe").string(), fs::path(SOURCE_ROOT), baud);
    }
    if (!args.empty() && args[0] == "--model") {
        fs::path dir = fs::temp_directory_path() / fmt::format("flash_bench_{}", getpid());
        fs::create_directories(dir);
        int status = bench::model_bench({args.begin() + 1, args.end()}, [&](size_t size, int which) {
            return which == 0 ? machine_code(dir, size, {"libcrypto.so.3", "libc.so.6"}) : machine_code(dir, size, BIG_LIBRARIES);
        });
        fs::remove_all(dir);
        return status;
    }
    bool quick = false;
    std::string only;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--quick") quick = true;
        else if (args[i] == "--only" && i + 1 < args.size()) only = args[++i];
        else {
            std::fprintf(stderr, "unknown option %s\n", args[i].c_str());
            return 2;
        }
    }

    fs::path root = fs::path(SOURCE_ROOT);
    fs::path dir = fs::temp_directory_path() / fmt::format("flash_bench_{}", getpid());
    fs::create_directories(dir);
    std::vector<Package> packages;
    if (!quick) {
        packages.push_back(make_package(dir, "1 MB machine code",
                                        machine_code(dir, 1 << 20, {"libcrypto.so.3", "libc.so.6"}), 0x10000));
        packages.back().bauds = {460800, 921600, 2000000};
        // The same on a flash at its datasheet maximums (3 ms a page, 50 s for the chip erase).
        Package slow = packages.back();
        slow.name = "1 MB machine code, flash_timing=max";
        slow.bauds = {921600};
        slow.timing = "max";
        packages.push_back(std::move(slow));
        std::mt19937 rng(1);
        std::vector<uint8_t> noise(4 << 20);
        for (auto& b : noise) b = static_cast<uint8_t>(rng());
        packages.push_back(make_package(dir, "4 MB random data", std::move(noise), 0));
        packages.back().bauds = {460800, 921600, 2000000};
        // Where the bound on memory matters: 16 MB of flash, all but the first 64 KB written
        // with machine code. One rate is enough to see the memory.
        Package big = make_package(dir, "16 MB machine code",
                                   machine_code(dir, (16 << 20) - 0x10000, BIG_LIBRARIES),
                                   0x10000);
        big.bauds = {921600};
        big.flash_mb = 16;
        packages.push_back(std::move(big));
    }
    packages.push_back(example_package(root));

    std::string self = fs::canonical("/proc/self/exe").string();
    std::printf("| package | baud | wall s | limit s | ratio | connect | stub upload | erase | write | verify | reset "
                "| log hand-over | sent / zlib-9 bytes | installer peak MB | bound MB | board MB | flash |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    auto chosen = [&](const Package& pkg, unsigned baud) {
        return only.empty() || fmt::format("{} {}", pkg.name, baud).find(only) != std::string::npos;
    };
    for (const Package& pkg : packages) {
        if (std::none_of(pkg.bauds.begin(), pkg.bauds.end(), [&](unsigned b) { return chosen(pkg, b); })) continue;
        uint64_t best = 0, zlib9 = 0;
        for (const auto& [offset, image] : pkg.images) {
            best += platform::zlib_compress_best(image).size();
            zlib9 += platform::zlib_compress(image, 9).size();
        }
        // The bound on the installer's memory: 3 x the package's size + 30 MB.
        double bound_mb = 3.0 * static_cast<double>(fs::file_size(pkg.zip)) / (1 << 20) + 30;
        for (unsigned baud : pkg.bauds) {
            if (!chosen(pkg, baud)) continue;
            fs::path flash = dir / "flash.bin";
            fs::remove(flash);
            long peak_kb = 0;  // the case's process and its board's: not used
            std::string out = run_child(
                self,
                {"--case", pkg.zip.string(), std::to_string(baud), flash.string(), std::to_string(pkg.flash_mb),
                 pkg.timing},
                peak_kb);
            long installer_kb = 0, board_kb = 0, before_kb = 0;
            if (size_t at = out.find("memory "); at != std::string::npos)
                std::sscanf(out.c_str() + at, "memory installer_kb=%ld board_kb=%ld before_kb=%ld", &installer_kb,
                            &board_kb, &before_kb);
            double wall = 0, limit = 0, waits = 0;
            std::sscanf(out.c_str(), "wall %lf limit %lf waits %lf", &wall, &limit, &waits);
            std::map<std::string, double> phase;
            for (size_t pos = out.find("phase "); pos != std::string::npos; pos = out.find("phase ", pos + 1)) {
                size_t eq = out.find('=', pos), nl = out.find('\n', pos);
                phase[out.substr(pos + 6, eq - pos - 6)] = std::stod(out.substr(eq + 1, nl - eq - 1));
            }
            auto contents = read_file(flash);
            bool ok = true;
            for (auto [offset, image] : pkg.images) {
                // The installer sets the bootloader header's flash mode and size (bytes 2, 3),
                // and makes an appended SHA-256 digest (the image's last 32 bytes) anew.
                if (offset == 0x1000 && image.size() > 4 && contents.size() > offset + 4) {
                    const size_t body = image.size() > 32 ? image.size() - 32 : 0;
                    const auto before = platform::sha256(std::span<const uint8_t>(image.data(), body));
                    const bool appended = body > 0 && std::equal(before.begin(), before.end(), image.begin() + body);
                    image[2] = contents[offset + 2];
                    image[3] = contents[offset + 3];
                    if (appended) {
                        const auto after = platform::sha256(std::span<const uint8_t>(image.data(), body));
                        std::copy(after.begin(), after.end(), image.begin() + body);
                    }
                }
                ok = ok && contents.size() >= offset + image.size() &&
                     std::equal(image.begin(), image.end(), contents.begin() + offset);
            }
            std::printf("| %s | %u | %.2f | %.2f | %.3f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %llu / %llu "
                        "(%.2f %%) | %.1f | %.1f | %.1f | %s |\n",
                        pkg.name.c_str(), baud, wall, limit, wall / limit, phase["connect"], phase["stub upload"],
                        phase["erase"], phase["write"], phase["verify"], phase["reset"], phase["log hand-over"],
                        static_cast<unsigned long long>(best), static_cast<unsigned long long>(zlib9),
                        100.0 * (double(best) - double(zlib9)) / double(zlib9), installer_kb / 1024.0, bound_mb,
                        board_kb / 1024.0, ok ? "identical" : "DIFFERS");
            std::fflush(stdout);
        }
    }
    fs::remove_all(dir);
    print_startup();
    return 0;
}
