// The installer's whole flashing run on the paced virtual board (pace=1,
// flash_timing=typical), for a few packages and upload rates. For each case it prints the
// wall time, the physical limit (every byte that crossed the wire at its rate, the chip
// erase and the protocol's fixed waits), their ratio, the time of each phase, the sent
// compressed size against zlib level 9, and the peak memory of the process that flashed.
//
//   flash_bench [--quick]      all cases (--quick: the example package only)
//   flash_bench --case PACKAGE BAUD FLASH_FILE   one run, in a process of its own
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "flasher/flash_sequence.hpp"
#include "flasher/package.hpp"
#include "platform/clock.hpp"
#include "platform/codec.hpp"
#include "platform/output.hpp"
#include "platform/serial.hpp"
#include "sim/sim_port.hpp"

namespace fs = std::filesystem;

namespace {

constexpr double CHIP_ERASE_SECONDS = 2.5 * 4;  // the board's 4 MB flash, typical timing

double now() { return platform::real_clock().monotonic(); }

// Counts the bytes that cross the wire, by the rate they cross at.
class CountingPort : public platform::SerialPort {
public:
    explicit CountingPort(platform::SerialPortPtr inner) : inner_(std::move(inner)) {}
    std::string name() const override { return inner_->name(); }
    platform::Bytes read(size_t size) override {
        platform::Bytes b = inner_->read(size);
        bytes_at[inner_->baudrate()] += b.size();
        return b;
    }
    size_t in_waiting() override { return inner_->in_waiting(); }
    void write(std::span<const uint8_t> data) override {
        bytes_at[inner_->baudrate()] += data.size();
        inner_->write(data);
    }
    std::optional<double> timeout() const override { return inner_->timeout(); }
    void set_timeout(std::optional<double> s) override { inner_->set_timeout(s); }
    unsigned baudrate() const override { return inner_->baudrate(); }
    void set_baudrate(unsigned baud) override { inner_->set_baudrate(baud); }
    void reset_input_buffer() override {
        bytes_at[inner_->baudrate()] += inner_->in_waiting();  // it crossed the wire all the same
        inner_->reset_input_buffer();
    }
    void reset_output_buffer() override { inner_->reset_output_buffer(); }
    void set_dtr(bool s) override { inner_->set_dtr(s); }
    void set_rts(bool s) override { inner_->set_rts(s); }
    bool dtr() const override { return inner_->dtr(); }
    bool rts() const override { return inner_->rts(); }
    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }

    std::map<unsigned, uint64_t> bytes_at;

private:
    platform::SerialPortPtr inner_;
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

struct CaseResult {
    double wall = 0, limit = 0, waits = 0;
    uint64_t sent = 0, zlib9 = 0;
    long peak_kb = 0;
    bool flash_ok = false;
    Phases phases;
};

// --- One run, in its own process.

int run_case(const std::string& package, unsigned baud, const std::string& flash_file) {
    auto port = std::make_shared<CountingPort>(
        sim::open_sim_port("sim://esp32?pace=1&flash_timing=typical&flash=" + flash_file, 115200));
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
    port->close();  // writes the flash file back
    double limit = CHIP_ERASE_SECONDS + clock.waits;
    for (auto [rate, bytes] : port->bytes_at) limit += bytes * 10.0 / rate;
    Phases phases = split(sink->lines, start, end);
    std::printf("wall %.3f limit %.3f waits %.3f\n", end - start, limit, clock.waits);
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

// 1 MB of the machine code of a system library: its text section, taken at run time.
std::vector<uint8_t> machine_code(const fs::path& dir, size_t size) {
    fs::path out = dir / "text.bin";
    for (const char* lib : {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "/usr/lib/x86_64-linux-gnu/libc.so.6"}) {
        std::string cmd = fmt::format("objcopy -O binary -j .text '{}' '{}' 2>/dev/null", lib, out.string());
        if (fs::exists(lib) && std::system(cmd.c_str()) == 0) {
            auto code = read_file(out);
            if (code.size() >= size) return std::vector<uint8_t>(code.begin(), code.begin() + static_cast<long>(size));
        }
    }
    throw std::runtime_error("no system library with 1 MB of machine code found");
}

Package example_package(const fs::path& root) {
    fs::path zip = root / "examples" / "varnix-demo-1.0.0.zip";
    platform::ScopedOutput quiet(platform::null_sink());
    flasher::ReleasePackage p = flasher::read_release_package(zip.string());
    Package out{"example package", zip, {}};
    for (const auto& e : p.addr_filename) out.images.push_back({e.offset, e.image});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    sim::register_sim_scheme();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "--case") return run_case(args[1], std::stoul(args[2]), args[3]);
    bool quick = !args.empty() && args[0] == "--quick";

    fs::path root = fs::path(SOURCE_ROOT);
    fs::path dir = fs::temp_directory_path() / fmt::format("flash_bench_{}", getpid());
    fs::create_directories(dir);
    std::vector<Package> packages;
    if (!quick) {
        packages.push_back(make_package(dir, "1 MB machine code", machine_code(dir, 1 << 20), 0x10000));
        std::mt19937 rng(1);
        std::vector<uint8_t> noise(4 << 20);
        for (auto& b : noise) b = static_cast<uint8_t>(rng());
        packages.push_back(make_package(dir, "4 MB random data", std::move(noise), 0));
    }
    packages.push_back(example_package(root));

    std::string self = fs::canonical("/proc/self/exe").string();
    std::printf("| package | baud | wall s | limit s | ratio | connect | stub upload | erase | write | verify | reset "
                "| log hand-over | sent / zlib-9 bytes | peak MB | flash |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (const Package& pkg : packages) {
        uint64_t best = 0, zlib9 = 0;
        for (const auto& [offset, image] : pkg.images) {
            best += platform::zlib_compress_best(image).size();
            zlib9 += platform::zlib_compress(image, 9).size();
        }
        for (unsigned baud : {460800u, 921600u}) {
            fs::path flash = dir / "flash.bin";
            fs::remove(flash);
            long peak_kb = 0;
            std::string out = run_child(self, {"--case", pkg.zip.string(), std::to_string(baud), flash.string()}, peak_kb);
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
                // The installer sets the bootloader header's flash mode and size (bytes 2, 3).
                if (offset == 0x1000 && image.size() > 4 && contents.size() > offset + 4) {
                    image[2] = contents[offset + 2];
                    image[3] = contents[offset + 3];
                }
                ok = ok && contents.size() >= offset + image.size() &&
                     std::equal(image.begin(), image.end(), contents.begin() + offset);
            }
            std::printf("| %s | %u | %.2f | %.2f | %.3f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %llu / %llu "
                        "(%.2f %%) | %.0f | %s |\n",
                        pkg.name.c_str(), baud, wall, limit, wall / limit, phase["connect"], phase["stub upload"],
                        phase["erase"], phase["write"], phase["verify"], phase["reset"], phase["log hand-over"],
                        static_cast<unsigned long long>(best), static_cast<unsigned long long>(zlib9),
                        100.0 * (double(best) - double(zlib9)) / double(zlib9), peak_kb / 1024.0,
                        ok ? "identical" : "DIFFERS");
            std::fflush(stdout);
        }
    }
    fs::remove_all(dir);
    return 0;
}
