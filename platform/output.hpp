// The process-wide standard output: one swappable sink, whole lines written atomically.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// Where narration goes. Implementations must be safe to call from any thread;
// each call carries text that must not be interleaved with another call's text.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void write(std::string_view text) = 0;
    // Text that a device sent (a board's serial log). A sink that renders terminal escapes
    // renders them only here; everything else it shows as written.
    virtual void write_device(std::string_view text) { write(text); }
    virtual void flush() {}
    // True when the sink is an interactive terminal (progress lines overwrite themselves).
    virtual bool is_terminal() const { return false; }
    // False when the sink can only carry ASCII text.
    virtual bool accepts_utf8() const { return true; }
};

// The real standard output of the process.
std::shared_ptr<OutputSink> process_stdout_sink();
// A sink that throws everything away (the operating system's null device in spirit).
std::shared_ptr<OutputSink> null_sink();

// The current sink: the calling thread's own while it has one (ScopedThreadOutput), else
// the process's (its standard output unless replaced).
std::shared_ptr<OutputSink> output();
// Installs `sink` as the current sink and returns the one it replaces: the calling thread's
// own sink while it has one, else the process's.
std::shared_ptr<OutputSink> swap_output(std::shared_ptr<OutputSink> sink);

// Writes `text` followed by a line end, as one atomic write.
void write_line(std::string_view text);
// Writes a device's line (see OutputSink::write_device) followed by a line end.
void write_device_line(std::string_view text);
// Writes `text` as is (no line end added), as one atomic write.
void write_text(std::string_view text);
void flush_output();
bool output_is_terminal();

// Swaps the sink for the lifetime of the guard.
class ScopedOutput {
public:
    explicit ScopedOutput(std::shared_ptr<OutputSink> sink) : previous_(swap_output(std::move(sink))) {}
    ~ScopedOutput() { swap_output(std::move(previous_)); }
    ScopedOutput(const ScopedOutput&) = delete;
    ScopedOutput& operator=(const ScopedOutput&) = delete;

private:
    std::shared_ptr<OutputSink> previous_;
};

// Gives the calling thread a sink of its own for the lifetime of the guard: what the thread
// writes goes there, and its quiet calls swap only it, while every other thread keeps
// writing to the process's sink. Guards nest.
class ScopedThreadOutput {
public:
    explicit ScopedThreadOutput(std::shared_ptr<OutputSink> sink);
    ~ScopedThreadOutput();
    ScopedThreadOutput(const ScopedThreadOutput&) = delete;
    ScopedThreadOutput& operator=(const ScopedThreadOutput&) = delete;

private:
    std::shared_ptr<OutputSink> previous_;
};

// A sink that collects everything written into a string (tests, the quiet call's callers).
class StringSink : public OutputSink {
public:
    void write(std::string_view text) override;
    std::string text() const;
    void clear();
    bool terminal = false;
    bool is_terminal() const override { return terminal; }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace platform

// Front-end lines: brace placeholders.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    platform::write_line(fmt::format(format, std::forward<Args>(args)...));
}

// Library lines: printf placeholders.
template <typename... Args>
void say_printf(const char* format, const Args&... args) {
    platform::write_line(fmt::sprintf(format, args...));
}
