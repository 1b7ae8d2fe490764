// The front end's failure type.
#pragma once

#include <stdexcept>
#include <string>

namespace flasher {

// Every failure the front end anticipates. Its message is what the user is shown; an empty
// message means the lines already written say everything.
class QuorvinflasherError : public std::runtime_error {
public:
    explicit QuorvinflasherError(const std::string& message = "") : std::runtime_error(message) {}
};

// The chip that had answered stopped answering in the middle of a step, or answered with
// what is no answer (a timeout, a garbled packet, an error status).
class LinkFailure : public QuorvinflasherError {
public:
    using QuorvinflasherError::QuorvinflasherError;
};

// The serial port went away in the middle of a step: the board was unplugged, or its
// adapter reset. The message is the step's own failure message with the port's failure
// text, then one plain sentence saying what happened, the same at every step.
class BoardDisconnected : public QuorvinflasherError {
public:
    static constexpr const char* SENTENCE = "The board was disconnected.";
    BoardDisconnected(const std::string& step_message, const std::string& port_failure)
        : QuorvinflasherError(step_message + port_failure + "\n" + SENTENCE) {}
};

// The flash identification reads all ones or all zeros: nothing answers on the flash pins
// (a board whose flash sits on other pins, or none at all). The same on any loader.
class NoFlashError : public QuorvinflasherError {
public:
    explicit NoFlashError(const std::string& message) : QuorvinflasherError(message) {}
};

// A release package that cannot be read as one (malformed manifest, bad offset, short
// firmware image). Not anticipated by the flashing run: it reaches the entry point as is.
class PackageFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace flasher
