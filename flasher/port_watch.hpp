// Watch mode's view of the ports: which are there now, each with a mark that changes when
// the port is unplugged and plugged in again, so that a board plugged in again is new.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace flasher {

class PortWatch {
public:
    // Every USB serial adapter when `ports` and `globs` are both empty; else the ports named
    // and the paths matching the shell patterns.
    PortWatch(std::vector<std::string> ports, std::vector<std::string> globs);

    // The ports present now (device name -> mark).
    std::map<std::string, std::string> present() const;

    // The ports that appeared (or came back with a new mark) since the last call; on the first
    // call every port present.
    std::vector<std::string> appeared();

private:
    std::vector<std::string> ports_;
    std::vector<std::string> globs_;
    std::map<std::string, std::string> seen_;
};

}  // namespace flasher
