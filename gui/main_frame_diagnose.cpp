// The connection doctor in the window: "Diagnose" beside the port box, and the diagnosis
// under a failed run's outcome.
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <mutex>
#include <thread>

#include "flasher/diagnosis.hpp"
#include "gui/board_list.hpp"
#include "gui/flashing_thread.hpp"
#include "gui/main_frame.hpp"
#include "gui/port_diagnosis.hpp"
#include "gui/window_link.hpp"
#include "platform/output.hpp"
#include "platform/port_doctor.hpp"

namespace gui {
namespace {

// The diagnosis of the last run's failure, kept by its worker until the window reports it.
struct RunDiagnosis {
    // Guards both fields below: a worker stores them while the GUI thread may be taking them.
    std::mutex mutex;
    std::string port;  // the run's claim key: its port, or "" for the automatic choice
    std::vector<std::string> lines;
};

RunDiagnosis& run_diagnosis() {
    // Allocated and not deleted, so no destructor runs at exit while a detached worker could still
    // use the mutex.
    static auto* kept = new RunDiagnosis();  // outlives every worker
    return *kept;
}

}  // namespace

// Only one diagnosis is kept: a newer failure replaces the older one, whichever port it belongs
// to.
void keep_run_diagnosis(const std::string& claim_key, std::vector<std::string> lines) {
    RunDiagnosis& kept = run_diagnosis();
    std::lock_guard guard(kept.mutex);
    kept.port = claim_key;
    kept.lines = std::move(lines);
}

std::vector<std::string> port_diagnosis(const std::optional<std::string>& port) {
    {
        RunDiagnosis& kept = run_diagnosis();
        std::lock_guard guard(kept.mutex);
        // The exchange empties the kept lines, so a run's diagnosis is handed out once. A later
        // request for the same port falls through to a new look at the port.
        if (kept.port == FlashingThread::claim_key(port) && !kept.lines.empty()) return std::exchange(kept.lines, {});
    }
    // With the automatic choice there is no named port to examine, so only a kept diagnosis could
    // have answered.
    if (!port) return {};
    return platform::diagnose_port_facts(*port, flasher::machine_sources());
}

void MainFrame::install_port_diagnosis() {
    diagnose_btn = new wxButton(panel_, wxID_ANY, "Diagnose");
    diagnose_btn->SetToolTip("Check the serial port and whether the board answers in its bootloader");
    port_row->Add(diagnose_btn, 0, wxEXPAND | wxLEFT, 4);
    diagnose_btn->Bind(wxEVT_BUTTON, &MainFrame::on_diagnose, this);
    // The arguments are ignored in favour of _port, because the kept diagnosis is filed under the
    // claim key made from it, not under the display name in a message.
    diagnose_port = [this](const std::string&, const std::string&) { return port_diagnosis(_port); };
}

void MainFrame::on_diagnose(wxCommandEvent&) {
    if (activity != Activity::idle || port_is_busy()) return;
    // "All connected boards": every adapter is checked.
    const std::optional<std::string> port = _port == ALL_BOARDS_PORT ? std::nullopt : _port;
    const std::string key = FlashingThread::claim_key(port);
    // port_is_busy tested the key of _port. For all boards the key claimed here is that of the
    // automatic choice, so it can still be taken.
    if (!port_claims().claim(key)) return;
    console_ctrl->ChangeValue("");
    diagnose_btn->Disable();
    const wxString name = wxString::FromUTF8(port.value_or("every USB serial adapter"));
    set_status("Diagnosing " + name + wxString::FromUTF8("\u2026"));
    // The check runs off the GUI thread so the window stays responsive. The worker itself touches
    // no member: `this` is used only inside the call handed to link.
    std::thread([link = link_, port, key, name, this] {
        // Stays false when the check throws, so an exception ends in the red "no chip answered"
        // status with its text in the console.
        bool answered = false;
        try {
            answered = flasher::diagnose_ports(port);
        } catch (const std::exception& e) {
            say("Unexpected error: {}", e.what());
        }
        // Released before the result is posted, so the port is free again by the time the button
        // is enabled.
        port_claims().release(key);
        link->call([this, answered, name] {
            diagnose_btn->Enable();
            if (answered) {
                set_status("Diagnosis: a chip answered in its bootloader on " + name + ". The connection works.",
                           status_success_colour());
            } else {
                set_status("Diagnosis: no chip answered in its bootloader on " + name +
                               ". The console shows the cause and what to do.",
                           status_failure_colour());
            }
        });
    }).detach();
}

}  // namespace gui
