// Runs the chip tool in-process against a virtual board that stays plugged in between
// runs, as a board on a desk does: port name "tsim://board".
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "brennix/tool/tool_main.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"
#include "platform/serial.hpp"
#include "sim/sim_port.hpp"

namespace tooltest {

using Bytes = std::vector<uint8_t>;

// Result of one tool run. The status stays -1 until run() stores what the tool returned.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;

    // Matches a whole line of standard output, not a part: "Done" does not match "Done." and err
    // is not searched.
    bool has_line(const std::string& line) const {
        std::istringstream text(out);
        for (std::string l; std::getline(text, l);) {
            if (l == line) return true;
        }
        return false;
    }
    bool says(const std::string& text) const { return out.find(text) != std::string::npos; }
};

// The one slot for the board, empty when nothing is plugged in. Returning a reference to the
// pointer lets callers replace or reset it.
inline std::shared_ptr<sim::VirtualBoard>& plugged_board() {
    static std::shared_ptr<sim::VirtualBoard> board;
    return board;
}

// Repeatable test data: the same n and seed give the same bytes, with the arithmetic wrapping at
// 32 bits. Seed 0 starts at x = 1, steps to 1015568748, and its top byte gives 60 first.
inline Bytes pattern(size_t n, unsigned seed) {
    Bytes data(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        b = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

class ToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim::register_sim_scheme();
        // The slot is read at each open, not at registration, so a board plugged in later is
        // found. Each open makes a new port on the same board, which is how board state lasts
        // between runs.
        platform::register_serial_scheme("tsim", [](const std::string& url, unsigned baud) -> platform::SerialPortPtr {
            if (!plugged_board()) throw platform::SerialError("could not open port " + url + ": no board");
            return std::make_shared<sim::SimPort>(plugged_board(), baud, url);
        });
    }

    void SetUp() override {
        // Must be a writable array, as mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/brennix-tool-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        plugged_board().reset();
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing.
        std::filesystem::remove_all(dir, ignored);
    }

    // Plugs in a new board.
    sim::VirtualBoard& plug(sim::BoardConfig config = {}) {
        // Replaces any earlier board, so references from previous plug() or board() calls must not
        // be used afterwards.
        plugged_board() = std::make_shared<sim::VirtualBoard>(std::move(config));
        return *plugged_board();
    }
    // Needs a plug() earlier in the same test, since the slot is otherwise null.
    sim::VirtualBoard& board() { return *plugged_board(); }

    // Runs `brennix ARGS...` with the process-like entry (so @files are expanded).
    ToolRun run(std::vector<std::string> args, std::map<std::string, std::string> environment = {}) {
        args.insert(args.begin(), "brennix");
        auto sink = std::make_shared<platform::StringSink>();
        std::ostringstream errors;
        brennix::tool::ToolEnvironment env;
        env.clock = &clock;
        // Lookups see only the given map, so variables of the host shell do not leak in through
        // this hook.
        env.getenv = [environment](const std::string& name) -> std::optional<std::string> {
            auto found = environment.find(name);
            if (found == environment.end()) return std::nullopt;
            return found->second;
        };
        env.output = sink;
        env.errors = &errors;
        ToolRun result;
        result.status = brennix::tool::_main(args, env);
        result.out = sink->text();
        result.err = errors.str();
        return result;
    }
    // The same on the plugged-in board.
    ToolRun on_board(std::vector<std::string> args, std::map<std::string, std::string> environment = {}) {
        args.insert(args.begin(), {"-p", "tsim://board"});
        return run(std::move(args), std::move(environment));
    }

    std::string file(const std::string& name, const Bytes& data) {
        std::string path = (dir / name).string();
        // The temporary stream is destroyed at the end of this statement, so the data is flushed
        // and closed before the path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        return path;
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // A file that cannot be opened gives an empty result, just like an empty file.
    static Bytes read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Shared by the runs within one test; each test gets a new fixture object and so a new clock.
    platform::FakeClock clock;
    std::filesystem::path dir;
};

}  // namespace tooltest
