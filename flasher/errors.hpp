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

// A release package that cannot be read as one (malformed manifest, bad offset, short
// firmware image). Not anticipated by the flashing run: it reaches the entry point as is.
class PackageFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace flasher
