// The backup and the changed-only re-flash on the paced virtual board (pace=1,
// flash_timing=typical, 4 MB of flash), each run in a process of its own:
//   1. a board holding 4 MB of random data is backed up (and the example package flashed),
//   2. the example package is flashed again with --no-erase (nothing changed),
//   3. the same with one byte changed in the firmware (one 64 KiB piece changed).
// For each it prints the time measured against the target's limit:
//   backup:    within 1.10 x (the wire time of the whole flash + the digest time),
//   re-flash:  within 1.3 x (connect + stub start + digest time), plus 1.1 x the changed
//              piece's wire time when one changed.
// The digest time is what the MD5 requests took, request sent to answer read, counted at
// the port.
#include "bench/way_back_bench.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/board_process.hpp"
#include "flasher/flash_sequence.hpp"
#include "flasher/package.hpp"
#include "platform/clock.hpp"
#include "platform/forwarding_port.hpp"
#include "platform/output.hpp"
#include "platform/zip.hpp"

namespace fs = std::filesystem;

namespace bench {

namespace {

double now() { return platform::real_clock().monotonic(); }

// Adds up the time of every MD5 request: from the request's frame to its answer's.
class DigestTimingPort : public platform::ForwardingPort {
public:
    using ForwardingPort::ForwardingPort;
    void write(std::span<const uint8_t> data) override {
        if (data.size() >= 3 && data[0] == 0xC0 && data[1] == 0x00 && data[2] == 0x13) {
            asked_at_ = now();
            seen_.clear();
        }
        inner_->write(data);
    }
    platform::Bytes read(size_t size) override {
        platform::Bytes b = inner_->read(size);
        if (asked_at_ >= 0) {
            // The answer's first bytes may come in one read and the rest in the next.
            seen_.insert(seen_.end(), b.begin(), b.end());
            static const uint8_t answer[] = {0xC0, 0x01, 0x13};
            if (std::search(seen_.begin(), seen_.end(), std::begin(answer), std::end(answer)) != seen_.end()) {
                digest_seconds += now() - asked_at_;
                asked_at_ = -1;
            }
            if (seen_.size() > 2) seen_.erase(seen_.begin(), seen_.end() - 2);
        }
        return b;
    }
    double digest_seconds = 0;

private:
    double asked_at_ = -1;
    platform::Bytes seen_;
};

// The run's lines with the time each was written.
class TimedLines : public platform::OutputSink {
public:
    void write(std::string_view text) override {
        pending_ += text;
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1))
            lines.push_back({now(), pending_.substr(0, nl)});
    }
    // When the first line starting with `prefix` was written (the last one when `last`).
    double at(const std::string& prefix, bool last = false) const {
        double found = -1;
        for (const auto& [t, text] : lines) {
            if (text.rfind(prefix, 0) != 0) continue;
            found = t;
            if (!last) break;
        }
        if (found < 0) throw std::runtime_error("no line starting with '" + prefix + "'");
        return found;
    }
    std::string line(const std::string& prefix) const {
        for (const auto& entry : lines)
            if (entry.second.rfind(prefix, 0) == 0) return entry.second;
        return "";
    }
    std::vector<std::pair<double, std::string>> lines;

private:
    std::string pending_;
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// One run in this process: KIND is "backup" or "reflash"; prints one result line.
int way_back_case(const std::string& kind, const std::string& package, unsigned baud, const std::string& flash_file,
                  const std::string& backup) {
    BoardProcess board =
        start_board_process(fmt::format("sim://esp32?pace=1&flash_timing=typical&flash={}", flash_file), 115200);
    auto port = std::make_shared<DigestTimingPort>(board.port);
    platform::register_serial_scheme("bench", [port](const std::string&, unsigned) { return port; });
    auto sink = std::make_shared<TimedLines>();
    flasher::FlasherOptions options;
    options.upload_baud_rate = static_cast<int>(baud);
    options.package = package;
    if (kind == "backup") options.backup = backup;
    if (kind == "reflash") options.no_erase = true;
    double start = now();
    {
        platform::ScopedOutput out(sink);
        try {
            flasher::run_flashing_sequence("bench://", options, platform::real_clock());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "run failed: %s\n", e.what());
            return 1;
        }
    }
    port->close();
    finish_board_process(board);
    if (kind == "backup") {
        double began = sink->at("Backing up "), saved = sink->at("Backup saved");
        double wire = 4.0 * (1 << 20) * 10 / baud;
        std::printf("measured %.3f wire %.3f digest %.3f\n", saved - began, wire, port->digest_seconds);
    } else {
        double connect = sink->at("Uploading stub") - start;
        double stub = sink->at(" - Flash Size") - sink->at("Uploading stub");
        double measured = sink->at("Hard Resetting") - start;
        unsigned long long compressed = 0, piece = 0;
        std::string wrote = sink->line("Wrote ");
        if (!wrote.empty()) std::sscanf(wrote.c_str(), "Wrote %llu bytes (%llu compressed)", &piece, &compressed);
        std::printf("measured %.3f connect %.3f stub %.3f digest %.3f piece %llu compressed %llu\n", measured, connect,
                    stub, port->digest_seconds, piece, compressed);
    }
    return 0;
}

int way_back_driver(const std::string& self, const fs::path& root, unsigned baud) {
    fs::path dir = fs::temp_directory_path() / fmt::format("way_back_bench_{}", getpid());
    fs::create_directories(dir);
    fs::path flash = dir / "flash.bin", backup = dir / "backup.bin";
    const fs::path example = root / "examples" / "varnix-demo-1.0.0.zip";

    std::string known(4u << 20, '\0');
    std::mt19937 rng(3);
    for (char& c : known) c = static_cast<char>(rng());
    std::ofstream(flash, std::ios::binary) << known;

    // The example package with one byte of its firmware changed, in the piece at 0x20000.
    fs::path changed_zip = dir / "changed.zip";
    {
        std::string zip = read_text(example);
        platform::ZipArchive archive(std::vector<uint8_t>(zip.begin(), zip.end()));
        fs::path members = dir / "changed";
        fs::create_directories(members);
        for (const char* name : {"release.json", "bootloader.bin", "partitions.bin", "firmware.bin"}) {
            auto bytes = archive.read(name);
            if (std::string(name) == "firmware.bin") bytes.at(0x10000 + 0x1234) ^= 0x5A;
            std::ofstream(members / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        std::string cmd = fmt::format("cd '{}' && zip -q -j '{}' release.json bootloader.bin partitions.bin firmware.bin",
                                      members.string(), changed_zip.string());
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("zip failed");
    }

    auto child = [&](const std::string& kind, const fs::path& package) {
        std::string cmd = fmt::format("'{}' --way-back-case {} '{}' {} '{}' '{}'", self, kind, package.string(), baud,
                                      flash.string(), backup.string());
        FILE* pipe = ::popen(cmd.c_str(), "r");
        if (!pipe) throw std::runtime_error("popen failed");
        std::string out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, pipe)) out += buf;
        if (::pclose(pipe) != 0) throw std::runtime_error(kind + " case failed");
        return out;
    };

    std::printf("| case | baud | measured s | limit s | ratio | target | parts |\n|---|---|---|---|---|---|---|\n");
    std::string out = child("backup", example);
    double measured = 0, wire = 0, digest = 0;
    std::sscanf(out.c_str(), "measured %lf wire %lf digest %lf", &measured, &wire, &digest);
    bool exact = read_text(backup) == known;
    std::printf("| backup of 4 MB | %u | %.2f | %.2f | %.3f | 1.10 | wire %.2f + digest %.2f; backup %s |\n", baud,
                measured, wire + digest, measured / (wire + digest), wire, digest,
                exact ? "identical" : "DIFFERS");
    std::fflush(stdout);

    for (const auto& [name, package] : {std::pair<std::string, fs::path>{"re-flash, nothing changed", example},
                                        {"re-flash, one 64 KiB piece changed", changed_zip}}) {
        out = child("reflash", package);
        double connect = 0, stub = 0;
        unsigned long long piece = 0, compressed = 0;
        std::sscanf(out.c_str(), "measured %lf connect %lf stub %lf digest %lf piece %llu compressed %llu", &measured,
                    &connect, &stub, &digest, &piece, &compressed);
        double piece_wire = compressed * 10.0 / baud;
        double limit = 1.3 * (connect + stub + digest) + 1.1 * piece_wire;
        std::printf("| %s | %u | %.2f | %.2f | %.3f | 1.00 | connect %.2f + stub %.2f + digest %.2f (x 1.3)%s |\n",
                    name.c_str(), baud, measured, limit, measured / limit, connect, stub, digest,
                    piece ? fmt::format(" + {} bytes ({} compressed) on the wire {:.2f} (x 1.1)", piece, compressed,
                                        piece_wire)
                                .c_str()
                          : "");
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return 0;
}

}  // namespace bench
