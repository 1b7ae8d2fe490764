// The serial log monitor over a real pseudo-terminal and over the scripted port.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "flasher/log_monitor.hpp"
#include "flasher/run.hpp"
#include "platform/output.hpp"
#include "platform/serial.hpp"
#include "platform/testing/fake_serial.hpp"

namespace {

// Collects output and hangs the board's end up once a given line has been written, so that
// everything sent before the hang-up is read first.
class HangUpSink : public platform::StringSink {
public:
    HangUpSink(int fd, std::string last_line) : fd_(fd), last_(std::move(last_line)) {}
    void write(std::string_view text) override {
        StringSink::write(text);
        if (fd_ >= 0 && text.find(last_) != std::string_view::npos) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HangUpSink() override {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
    std::string last_;
};

struct Board {
    int master = -1;
    std::string device;
    Board() {
        int slave;
        char name[256];
        EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
        ::close(slave);
        device = name;
    }
    void send(std::string_view s) const { ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size()); }
};

const std::string BOARD_OUTPUT = "boot: ok\r\nbad \xFF\xC3 utf8 \xC3\xA9\r\n\r\nhalf\rjoined\nlast\n";
const std::string EXPECTED_LINES =
    "[00:16:40] boot: ok\n"
    "[00:16:40] bad  utf8 \xC3\xA9\n"
    "[00:16:40] \n"
    "[00:16:40] halfjoined\n"
    "[00:16:40] last\n"
    "Serial port closed!\n";

TEST(ShowLogs, PrintsTimeStampedLinesUntilThePseudoTerminalHangsUp) {
    Board board;
    auto port = platform::open_serial_port(board.device, 921600);
    board.send(BOARD_OUTPUT);
    auto sink = std::make_shared<HangUpSink>(board.master, "last");
    platform::ScopedOutput guard(sink);
    platform::FakeClock clock(1000.0);  // 00:16:40
    flasher::show_logs(port, clock);
    EXPECT_EQ(sink->text(), "Showing logs:\n" + EXPECTED_LINES);
    EXPECT_FALSE(port->is_open());
}

TEST(ShowLogs, LogModeOpensTheChosenPortByName) {
    Board board;
    board.send(BOARD_OUTPUT);
    auto sink = std::make_shared<HangUpSink>(board.master, "last");
    platform::ScopedOutput guard(sink);
    platform::FakeClock clock(1000.0);
    flasher::FlasherOptions options;
    options.port = board.device;
    options.show_logs = true;
    options.package = std::string("unused.zip");  // never opened in this mode
    flasher::run_quorvinflasher_args(options, clock);
    EXPECT_EQ(sink->text(), "Using '" + board.device + "' as serial port.\nShowing logs:\n" + EXPECTED_LINES);
}

class AsciiSink : public platform::StringSink {
public:
    bool accepts_utf8() const override { return false; }
};

TEST(ShowLogs, EscapesWhatAnAsciiOutputCannotShow) {
    auto port = std::make_shared<platform::testing::FakeSerialPort>();
    port->feed("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xB5\n");
    port->vanish_when_drained();
    auto sink = std::make_shared<AsciiSink>();
    platform::ScopedOutput guard(sink);
    platform::FakeClock clock(3600.0 * 13 + 61);
    flasher::show_logs(port, clock);
    EXPECT_EQ(sink->text(), "Showing logs:\n[13:01:01] caf\\xe9 \\u20ac \\U0001f600 \\xb5\nSerial port closed!\n");
    EXPECT_FALSE(port->is_open());
}

TEST(ShowLogs, DropsEveryInvalidUtf8Sequence) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : {Case{"a\x80" "b", "ab"}, Case{"\xC0\xAF", ""}, Case{"\xE2\x82" "A", "A"},
                          Case{"\xED\xA0\x80", ""}, Case{"\xF4\x90\x80\x80", ""}, Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                          Case{"tail\xE2", "tail"}}) {
        EXPECT_EQ(flasher::decode_utf8_dropping_invalid(c.in), c.out);
    }
}

// A port that counts its reads.
class CountingPort : public platform::testing::FakeSerialPort {
public:
    platform::Bytes read(size_t size) override {
        ++reads;
        return FakeSerialPort::read(size);
    }
    size_t reads = 0;
};

// Lines of the captured output, without the time stamps.
std::vector<std::string> log_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = text.find('\n') + 1;  // after "Showing logs:"
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        lines.push_back(line.rfind("[00:16:40] ", 0) == 0 ? line.substr(11) : line);
    }
    return lines;
}

TEST(ShowLogs, ReadsInBlocksAndPrintsOverlongLinesInParts) {
    const size_t max = flasher::MAX_LOG_LINE;
    // 2.5 lines' worth of garbage without a line feed, a euro sign across the first cut,
    // then a short line.
    std::string endless(max * 5 / 2, 'g');
    endless.replace(max - 1, 3, "\xE2\x82\xAC");
    auto port = std::make_shared<CountingPort>();
    port->feed(endless + "\nshort\n");
    port->vanish_when_drained();
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard(sink);
    platform::FakeClock clock(1000.0);
    flasher::show_logs(port, clock);

    auto lines = log_lines(sink->text());
    ASSERT_EQ(lines.size(), 5u) << sink->text().size();
    EXPECT_EQ(lines[0], std::string(max - 1, 'g'));  // the cut keeps the euro sign whole
    EXPECT_EQ(lines[1], "\xE2\x82\xAC" + std::string(max - 3, 'g'));
    EXPECT_EQ(lines[0].size() + lines[1].size() + lines[2].size(), endless.size());
    EXPECT_EQ(lines[3], "short");
    EXPECT_EQ(lines[4], "Serial port closed!");
    EXPECT_LE(port->reads, endless.size() / flasher::LOG_READ_BLOCK + 4) << "one byte per read";
}

TEST(ShowLogs, AnUnfinishedLastLineIsPrintedWhenThePortCloses) {
    auto port = std::make_shared<platform::testing::FakeSerialPort>();
    port->feed("done\npartial");
    port->vanish_when_drained();
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard(sink);
    platform::FakeClock clock(1000.0);
    flasher::show_logs(port, clock);
    EXPECT_EQ(log_lines(sink->text()), (std::vector<std::string>{"done", "partial", "Serial port closed!"}));
}

}  // namespace
