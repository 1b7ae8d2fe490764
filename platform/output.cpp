/*
 * Sends text to the calling thread's own sink when it has one, otherwise to a process-wide sink
 * that starts as standard output. The write functions fetch the sink anew on each call and hold a
 * shared pointer to it, so a swap meanwhile cannot destroy it. One mutex guards the choice of the
 * process's sink, and the standard output and string sinks each lock their own around the text.
 */
#include "platform/output.hpp"

#include <unistd.h>

#include <cstdio>

namespace platform {
namespace {

class StdoutSink : public OutputSink {
public:
    void write(std::string_view text) override {
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    void flush() override {
        std::lock_guard lock(mutex_);
        std::fflush(stdout);
    }
    bool is_terminal() const override { return ::isatty(STDOUT_FILENO) == 1; }

private:
    std::mutex mutex_;
};

class NullSink : public OutputSink {
public:
    void write(std::string_view) override {}
};

std::mutex& current_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<OutputSink>& current() {
    static std::shared_ptr<OutputSink> sink = process_stdout_sink();
    return sink;
}

// The calling thread's own sink; empty when the thread writes to the process's sink.
std::shared_ptr<OutputSink>& thread_sink() {
    thread_local std::shared_ptr<OutputSink> sink;
    return sink;
}

}  // namespace

std::shared_ptr<OutputSink> process_stdout_sink() {
    static auto sink = std::make_shared<StdoutSink>();
    return sink;
}

std::shared_ptr<OutputSink> null_sink() {
    static auto sink = std::make_shared<NullSink>();
    return sink;
}

std::shared_ptr<OutputSink> output() {
    if (const auto& own = thread_sink()) return own;
    std::lock_guard lock(current_mutex());
    return current();
}

std::shared_ptr<OutputSink> swap_output(std::shared_ptr<OutputSink> sink) {
    // A null sink becomes the discarding one: an empty thread slot means "use the process's sink",
    // and an empty process slot would be dereferenced by the writers.
    if (!sink) sink = null_sink();
    if (auto& own = thread_sink()) {
        std::swap(own, sink);
        return sink;
    }
    std::lock_guard lock(current_mutex());
    std::swap(current(), sink);
    return sink;
}

void write_line(std::string_view text) {
    // One buffer and one write keep the text and its line end together while other threads write.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    output()->write(line);
}

void write_device_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    output()->write_device(line);
}

void write_text(std::string_view text) { output()->write(text); }

void flush_output() { output()->flush(); }

bool output_is_terminal() { return output()->is_terminal(); }

ScopedThreadOutput::ScopedThreadOutput(std::shared_ptr<OutputSink> sink) : previous_(std::move(thread_sink())) {
    thread_sink() = sink ? std::move(sink) : null_sink();
}

// Must run on the thread that made the guard, newest guard first; restoring an empty value returns
// the thread to the process's sink.
ScopedThreadOutput::~ScopedThreadOutput() { thread_sink() = std::move(previous_); }

void StringSink::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    text_.append(text);
}

std::string StringSink::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void StringSink::clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
}

}  // namespace platform
