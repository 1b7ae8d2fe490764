// The connection doctor's lines for the window: kept from a failed run until the window
// reports the failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gui {

// Keeps the diagnosis of the run on `claim_key` (its port, "" for the automatic choice);
// no lines forget what was kept.
void keep_run_diagnosis(const std::string& claim_key, std::vector<std::string> lines);

// The lines kept for the last run on `port` (taken: they are reported once), or else what
// the machine shows about the port without opening it; none when there is nothing to say.
std::vector<std::string> port_diagnosis(const std::optional<std::string>& port);

}  // namespace gui
