// The main window's runs: the package download, flashing, the log session, Stop, the status
// line and the progress bar, local packages and saving the console.
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "catalog/url.hpp"
#include "flasher/helpers.hpp"
#include "gui/flashing_thread.hpp"
#include "gui/main_frame.hpp"
#include "gui/redirect_text.hpp"
#include "gui/remote_file_event.hpp"
#include "gui/window_link.hpp"

namespace gui {
namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool completed(const RemoteFileEvent& event, const std::shared_ptr<catalog::RemoteFile>& current) {
    return current && event.remote_file == current && current->status() == catalog::RemoteFile::STATUS_OK;
}

// Hands the latest of a stream of (done, total) figures to the GUI thread, at most one
// hand-over queued at a time: the bar shows the newest figure, however fast they come.
class ProgressRelay : public std::enable_shared_from_this<ProgressRelay> {
public:
    using Apply = std::function<void(uint64_t done, uint64_t total)>;
    ProgressRelay(std::shared_ptr<WindowLink> link, Apply apply) : link_(std::move(link)), apply_(std::move(apply)) {}

    void update(uint64_t done, uint64_t total) {
        done_.store(done);
        total_.store(total);
        if (pending_.exchange(true)) return;
        link_->call([self = shared_from_this()] {
            self->pending_.store(false);
            self->apply_(self->done_.load(), self->total_.load());
        });
    }

private:
    std::shared_ptr<WindowLink> link_;
    Apply apply_;
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> total_{0};
    std::atomic<bool> pending_{false};
};

// A package download's bytes and failure, for the status line and the bar.
class DownloadObserver : public catalog::FetchObserver {
public:
    DownloadObserver(std::shared_ptr<WindowLink> link, std::function<void(const std::string&)> on_failure,
                     ProgressRelay::Apply on_progress)
        : link_(link), on_failure_(std::move(on_failure)),
          relay_(std::make_shared<ProgressRelay>(std::move(link), std::move(on_progress))) {}
    void received(uint64_t bytes, uint64_t total) override { relay_->update(bytes, total); }
    void failed(const std::string& message) override {
        link_->call([on_failure = on_failure_, message] { on_failure(message); });
    }

private:
    std::shared_ptr<WindowLink> link_;
    std::function<void(const std::string&)> on_failure_;
    std::shared_ptr<ProgressRelay> relay_;
};

// A run's phases and written bytes, for the status line and the bar.
class WindowRunObserver : public flasher::RunObserver {
public:
    WindowRunObserver(std::shared_ptr<WindowLink> link, std::function<void(flasher::RunPhase)> on_phase,
                      ProgressRelay::Apply on_progress)
        : link_(link), on_phase_(std::move(on_phase)),
          relay_(std::make_shared<ProgressRelay>(std::move(link), std::move(on_progress))) {}
    void phase(flasher::RunPhase phase) override {
        link_->call([on_phase = on_phase_, phase] { on_phase(phase); });
    }
    void written(uint64_t done, uint64_t total) override { relay_->update(done, total); }
    void backed_up(uint64_t done, uint64_t total) override { relay_->update(done, total); }

private:
    std::shared_ptr<WindowLink> link_;
    std::function<void(flasher::RunPhase)> on_phase_;
    std::shared_ptr<ProgressRelay> relay_;
};


}  // namespace

// ---- status line and progress bar ----

void MainFrame::set_status(const wxString& text, const wxColour& colour) {
    status_text->SetForegroundColour(colour.IsOk() ? colour : GetForegroundColour());
    // Messages may carry text from the network: shown, like the console's, literally.
    status_label_ = wxString::FromUTF8(visible_controls(text.utf8_string()));
    relayout();
}

void MainFrame::show_progress(uint64_t done, uint64_t total) {
    progress_done = done;
    progress_total = total;
    if (total == 0 || done > total) {
        if (!pulse_timer_.IsRunning()) pulse_timer_.Start(100);
        return;
    }
    pulse_timer_.Stop();
    progress->SetValue(static_cast<int>(done * 1000 / total));
}

void MainFrame::on_pulse() {
    const bool waiting = activity == Activity::downloading ||
                         (run_phase && (*run_phase == flasher::RunPhase::reading_package ||
                                        *run_phase == flasher::RunPhase::connecting ||
                                        *run_phase == flasher::RunPhase::erasing)) ||
                         (activity == Activity::flashing && !run_phase);
    if (!waiting) {
        pulse_timer_.Stop();
        return;
    }
    progress->Pulse();
}

void MainFrame::update_controls() {
    const bool idle = activity == Activity::idle;
    flash_btn->Enable(idle && chosen_release.has_value());
    logs_btn->Enable(idle);
    local_package_btn->Enable(idle);
    if (wxMenuBar* bar = GetMenuBar()) bar->Enable(local_package_btn->GetId(), idle);
    stop_btn->Enable(!idle);
    update_backup_controls(idle);
}

bool MainFrame::flash_in_progress() const {
    return activity == Activity::flashing && (!run_phase || *run_phase < flasher::RunPhase::flashed);
}

bool MainFrame::port_is_busy() {
    const std::string key = FlashingThread::claim_key(_port);
    if (!port_claims().in_use(key)) return false;
    FlashingThread::say_port_in_use(key);
    set_status(wxString::FromUTF8("Serial port '" + key + "' is still in use by a running flash or log session."),
               status_failure_colour());
    return true;
}

// ---- the package download ----

void MainFrame::on_flash_btn(wxCommandEvent&) {
    console_ctrl->ChangeValue("");
    download_firmware();
}

void MainFrame::download_firmware() {
    if (!chosen_platform || !chosen_release || !releases_rf || activity != Activity::idle) return;
    // A port that a run still holds is refused before anything is downloaded.
    if (port_is_busy()) return;
    say("Retrieving firmware");
    std::string url;
    try {
        url = catalog::resolve_url(releases_rf->url(), chosen_release->url);
    } catch (const std::exception& e) {
        say("Unexpected error: {}", e.what());
        set_status(wxString::FromUTF8(std::string("Failed: ") + e.what()), status_failure_colour());
        return;
    }
    if (firmware_rf) firmware_rf->cancel();
    firmware_rf = make_remote_file(url, EVT_DOWNLOAD_FIRMWARE());
    firmware_release = chosen_release;  // the digest the package is checked against
    std::weak_ptr<catalog::RemoteFile> fetch = firmware_rf;
    firmware_rf->set_observer(std::make_shared<DownloadObserver>(
        link_, [this, fetch](const std::string& message) { on_download_failed(fetch.lock(), message); },
        [this, fetch](uint64_t done, uint64_t total) {
            if (activity == Activity::downloading && fetch.lock() == firmware_rf) show_progress(done, total);
        }));
    activity = Activity::downloading;
    run_phase.reset();
    progress->SetValue(0);
    show_progress(0, 0);
    set_status(wxString::FromUTF8("Downloading the package of " + chosen_release->platform_name + " " +
                                  chosen_release->version + "\u2026"));
    update_controls();
    firmware_rf->get(false);
}

void MainFrame::on_download_failed(const std::shared_ptr<catalog::RemoteFile>& file, const std::string& message) {
    if (activity != Activity::downloading || !file || file != firmware_rf) return;
    activity = Activity::idle;
    pulse_timer_.Stop();
    progress->SetValue(0);
    set_status(wxString::FromUTF8("Download failed: " + message), status_failure_colour());
    update_controls();
}

void MainFrame::cancel_package_download(const char* reason) {
    if (activity != Activity::downloading) return;
    if (firmware_rf) firmware_rf->cancel();
    firmware_rf.reset();  // its completion, should it still come, is ignored
    firmware_release.reset();
    activity = Activity::idle;
    pulse_timer_.Stop();
    progress->SetValue(0);
    set_status(reason);
    update_controls();
}

void MainFrame::on_firmware_downloaded(RemoteFileEvent& event) {
    if (!completed(event, firmware_rf) || activity != Activity::downloading) return;
    activity = Activity::idle;
    pulse_timer_.Stop();
    if (!chosen_release || !firmware_release) {
        set_status("Download dropped: no release is chosen any more.");
        update_controls();
        return;
    }
    const std::string digest = firmware_rf->sha256();
    const bool good = lower(firmware_release->sha256) == digest;
    say("sha256 {} {}", digest, good ? "OK" : "CHECKSUM ERROR");
    if (!good) {
        progress->SetValue(0);
        set_status(wxString::FromUTF8("CHECKSUM ERROR: the downloaded package's SHA-256 digest " + digest +
                                      " differs from the catalog's " + lower(firmware_release->sha256) +
                                      ". Nothing was flashed."),
                   status_failure_colour());
        update_controls();
        return;
    }
    catalog::SharedBytes data = firmware_rf->data();
    flasher::FlasherSettings settings;
    settings.port = _port;
    settings.package = std::make_shared<std::istringstream>(std::string(data->begin(), data->end()));
    start_run(std::move(settings), Activity::flashing);
}

// ---- flashing and log sessions ----

void MainFrame::on_logs_clicked(wxCommandEvent&) {
    console_ctrl->ChangeValue("");
    if (activity != Activity::idle || port_is_busy()) return;
    flasher::FlasherSettings settings;
    settings.port = _port;
    settings.show_logs = true;
    start_run(std::move(settings), Activity::logging);
}

void MainFrame::flash_local_package(const std::string& path) {
    if (activity != Activity::idle) return;
    console_ctrl->ChangeValue("");
    if (port_is_busy()) return;
    say("Flashing the local package {}: a file from disk has no catalog digest, so none is checked.", path);
    flasher::FlasherSettings settings;
    settings.port = _port;
    settings.package = path;
    start_run(std::move(settings), Activity::flashing);
}

void MainFrame::start_run(flasher::FlasherSettings settings, Activity kind) {
    settings.observer = std::make_shared<WindowRunObserver>(
        link_, [this](flasher::RunPhase phase) { on_run_phase(phase); },
        [this](uint64_t done, uint64_t total) {
            if (activity == Activity::flashing &&
                (run_phase == flasher::RunPhase::writing || run_phase == flasher::RunPhase::backing_up))
                show_progress(done, total);
        });
    if (kind == Activity::flashing) settings.backup = backup_target();
    FlashingThread worker(std::move(settings));
    worker.on_end([link = link_, this](const RunOutcome& outcome) { link->call([this, outcome] { on_run_end(outcome); }); });
    if (!worker.start()) {
        set_status("The serial port is still in use by a running flash or log session.", status_failure_colour());
        return;
    }
    run_stop_ = worker.stop_signal();
    activity = kind;
    run_phase.reset();
    progress->SetValue(0);
    progress_done = progress_total = 0;
    set_status(kind == Activity::logging ? "Opening the serial port\u2026" : "Starting\u2026");
    if (kind == Activity::flashing) pulse_timer_.Start(100);
    update_controls();
}

void MainFrame::on_run_phase(flasher::RunPhase phase) {
    if (activity != Activity::flashing && activity != Activity::logging) return;
    using flasher::RunPhase;
    run_phase = phase;
    const wxString port = wxString::FromUTF8(_port.value_or("the serial port"));
    switch (phase) {
        case RunPhase::reading_package:
            set_status("Reading the package\u2026");
            break;
        case RunPhase::connecting:
            set_status("Connecting to the board (resetting it into its bootloader)\u2026");
            if (!pulse_timer_.IsRunning()) pulse_timer_.Start(100);
            break;
        case RunPhase::backing_up:
            pulse_timer_.Stop();
            progress->SetValue(0);
            set_status("Backing up the board's flash\u2026");
            break;
        case RunPhase::erasing:
            set_status("Erasing the flash (this may take a while)\u2026");
            if (!pulse_timer_.IsRunning()) pulse_timer_.Start(100);
            break;
        case RunPhase::writing:
            pulse_timer_.Stop();
            progress->SetValue(0);
            set_status("Writing the firmware\u2026");
            break;
        case RunPhase::flashed:
            pulse_timer_.Stop();
            progress->SetValue(progress->GetRange());
            set_status("Done! Flashing is complete! The board restarts; its log follows in the console.",
                       status_success_colour());
            break;
        case RunPhase::showing_logs:
            if (activity == Activity::logging) set_status("Showing the board's serial log. Stop ends the session.");
            break;
    }
}

void MainFrame::on_run_end(const RunOutcome& outcome) {
    if (activity != Activity::flashing && activity != Activity::logging) return;
    const bool flashed = run_phase && *run_phase >= flasher::RunPhase::flashed;
    const bool was_flashing = activity == Activity::flashing;
    activity = Activity::idle;
    run_stop_.reset();
    pulse_timer_.Stop();
    if (outcome.kind == RunOutcome::failed) {
        progress->SetValue(0);
        set_status(wxString::FromUTF8("Failed: " + (outcome.message.empty() ? std::string("see the console")
                                                                              : outcome.message)),
                   status_failure_colour());
    } else if (was_flashing && flashed) {
        set_status("Done! Flashing is complete! The log session has ended; the serial port is free.",
                   status_success_colour());
    } else if (was_flashing) {
        progress->SetValue(0);
        set_status("Flashing stopped. The board may not boot until it is flashed again.", status_failure_colour());
    } else if (outcome.kind == RunOutcome::stopped) {
        set_status("Log session stopped; the serial port is free.");
    } else {
        set_status("Log session ended: the serial port closed.");
    }
    run_phase.reset();
    update_controls();
}

void MainFrame::on_stop(wxCommandEvent&) {
    switch (activity) {
        case Activity::idle:
            return;
        case Activity::downloading:
            cancel_package_download("Download stopped.");
            return;
        case Activity::flashing:
            if (flash_in_progress() &&
                !confirm("Stop flashing now?\n\nThe board may not boot until it is flashed again."))
                return;
            break;
        case Activity::logging:
            break;
    }
    if (run_stop_) run_stop_->request();
    stop_btn->Disable();
    set_status("Stopping\u2026");
}

void MainFrame::on_close(wxCloseEvent& event) {
    if (flash_in_progress() && event.CanVeto() &&
        !confirm("Flashing is in progress. Close the window anyway?\n\nThe board may not boot until it is flashed "
                 "again.")) {
        event.Veto();
        return;
    }
    platforms_rf->cancel();
    if (releases_rf) releases_rf->cancel();
    if (firmware_rf) firmware_rf->cancel();
    Destroy();
}

// ---- ports ----

void MainFrame::on_select_port(wxCommandEvent&) {
    const int index = choice->GetSelection();
    if (index >= 0 && index < static_cast<int>(port_devices_.size())) _port = port_devices_[static_cast<size_t>(index)];
}

void MainFrame::on_port_typed(wxCommandEvent&) {
    if (filling_ports_) return;
    const int index = choice->GetSelection();
    const std::string text = choice->GetValue().utf8_string();
    if (index >= 0 && index < static_cast<int>(port_devices_.size()) &&
        text == choice->GetString(static_cast<unsigned>(index)).utf8_string()) {
        _port = port_devices_[static_cast<size_t>(index)];
        return;
    }
    _port = port_from_entry(text);
}

void MainFrame::on_reload(wxCommandEvent&) { fill_port_choice(); }

std::vector<std::string> MainFrame::_get_serial_ports() {
    std::vector<std::string> names;
    for (const auto& entry : flasher::list_serial_ports()) names.push_back(entry.device);
    if ((!_port || _port->empty()) && !names.empty()) _port = names.front();
    if (names.empty()) return {""};
    return names;
}

// ---- the console's text ----

bool MainFrame::save_log(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string text = console_ctrl->GetValue().utf8_string();
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        set_status(wxString::FromUTF8("Could not save the log to " + path + ": " + std::strerror(errno)),
                   status_failure_colour());
        return false;
    }
    if (activity == Activity::idle) {
        set_status(status_label_ + wxString::FromUTF8(" (Log saved to " + path + ".)"),
                   status_text->GetForegroundColour());
    }
    return true;
}

}  // namespace gui
