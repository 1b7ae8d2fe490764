// The main window's runs: the package download, flashing, the log session, Stop, the status
// line and the progress bar, local packages and saving the console.
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/filename.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalog/url.hpp"
#include "flasher/helpers.hpp"
#include "flasher/package_signature.hpp"
#include "gui/catalog_choice.hpp"
#include "gui/board_list.hpp"
#include "gui/flashing_thread.hpp"
#include "gui/main_frame.hpp"
#include "gui/next_steps.hpp"
#include "gui/redirect_text.hpp"
#include "gui/remote_file_event.hpp"
#include "gui/window_link.hpp"
#include "platform/port_check.hpp"

namespace gui {
namespace {

// std::tolower is undefined for negative values other than EOF, so each char goes through unsigned
// char first. That matters for the bytes of UTF-8 text, which are negative where char is signed.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Only the text is lowered, so `part` must be given in lower case: "md5" finds "MD5 mismatch",
// while "MD5" would find nothing.
bool contains(const std::string& text, const char* part) { return lower(text).find(part) != std::string::npos; }

// The failure that a stop or a vanished adapter leaves on the line.
bool looks_disconnected(const std::string& message) {
    // All entries are lower case because contains compares them with the lowered message. One
    // match is enough.
    for (const char* part : {"serial port closed", "disconnected", "no such device", "input/output error",
                             "broken pipe", "connection reset", "device reports readiness"}) {
        if (contains(message, part)) return true;
    }
    return false;
}

// Hands the latest of a stream of (done, total) figures to the GUI thread, at most one
// hand-over queued at a time: the bar shows the newest figure, however fast they come.
class ProgressRelay : public std::enable_shared_from_this<ProgressRelay> {
public:
    using Apply = std::function<void(uint64_t done, uint64_t total)>;
    ProgressRelay(std::shared_ptr<WindowLink> link, Apply apply) : link_(std::move(link)), apply_(std::move(apply)) {}

    // Called from the worker's side. The figures are stored before the flag is tested, so a call
    // that is already queued picks them up. If 100 updates arrive before the GUI thread gets to
    // it, one call runs and shows the 100th.
    void update(uint64_t done, uint64_t total) {
        done_.store(done);
        total_.store(total);
        // A true old value means a hand-over is already waiting, and it will read the figures just
        // stored.
        if (pending_.exchange(true)) return;
        // The shared pointer keeps the relay alive until the queued call has run, even if its
        // observer is gone by then. It requires the relay to be owned by a shared_ptr, as
        // make_shared does below.
        link_->call([self = shared_from_this()] {
            // Cleared before the figures are read. An update that arrives in between queues
            // another call; cleared afterwards, the last figure could be stored without anyone
            // showing it.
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
    // `link` is copied into link_ first and moved into the relay last. That order comes from the
    // declaration order of the members, so relay_ has to stay declared after link_.
    DownloadObserver(std::shared_ptr<WindowLink> link, std::function<void(const std::string&)> on_failure,
                     ProgressRelay::Apply on_progress)
        : link_(link), on_failure_(std::move(on_failure)),
          relay_(std::make_shared<ProgressRelay>(std::move(link), std::move(on_progress))) {}
    void received(uint64_t bytes, uint64_t total) override { relay_->update(bytes, total); }
    void failed(const std::string& message) override {
        // The callback and the message are copied into the call, so it does not depend on this
        // observer still existing when the GUI thread runs it.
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
        // Each phase is handed over separately, unlike the byte counts: a skipped phase would
        // leave run_phase and the status line wrong.
        link_->call([on_phase = on_phase_, phase] { on_phase(phase); });
    }
    void package_read(const std::string& version) override {
        link_->call([on_version = on_version, version] {
            if (on_version) on_version(version);
        });
    }
    // This and the two callbacks below are optional and tested for emptiness when they run. Set
    // them before the run starts, since the worker's calls copy them without a lock.
    std::function<void(const std::string&)> on_version;
    // The chip answered and was identified: a later failure is not the connection's.
    void identified(const std::string&, const std::string&) override {
        link_->call([on_identified = on_identified] {
            if (on_identified) on_identified();
        });
    }
    std::function<void()> on_identified;
    void signature_checked(bool good, const std::string& detail, const std::string& key_id) override {
        link_->call([on_signature = on_signature, good, detail, key_id] {
            if (on_signature) on_signature(good, detail, key_id);
        });
    }
    std::function<void(bool, const std::string&, const std::string&)> on_signature;
    void written(uint64_t done, uint64_t total) override { relay_->update(done, total); }
    // Backup and writing share one relay, because they are separate phases of a run and the bar
    // shows one of them at a time.
    void backed_up(uint64_t done, uint64_t total) override { relay_->update(done, total); }

private:
    std::shared_ptr<WindowLink> link_;
    std::function<void(flasher::RunPhase)> on_phase_;
    std::shared_ptr<ProgressRelay> relay_;
};


}  // namespace

// Gives a fragment that callers embed in their own sentences and close with their own full stop.
// "Unexpected error: Unexpected error: port gone.\n" loses the prefix twice, then the line break
// and the stop, and becomes "port gone".
std::string plain_reason(const std::string& message) {
    std::string reason = message;
    // The form with the space comes first, so the space goes with it. The second form catches a
    // message that has nothing, or no space, after the colon.
    for (const char* prefix : {"Unexpected error: ", "Unexpected error:"}) {
        while (reason.rfind(prefix, 0) == 0) reason.erase(0, std::string_view(prefix).size());
    }
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ' || reason.back() == '\n')) reason.pop_back();
    // A message such as "." is trimmed to nothing, and an empty reason would leave a gap in the
    // caller's sentence.
    return reason.empty() ? std::string("see the console") : reason;
}

// ---- status line and progress bar ----

wxColour status_tint(const wxColour& colour) {
    // The colour itself is the marker of an outcome: callers pass exactly one of the two status
    // colours to get a tint, and anything else gives an invalid colour that set_status turns into
    // the plain background.
    if (colour == status_success_colour()) return wxColour(0xE3, 0xF4, 0xE6);
    if (colour == status_failure_colour()) return wxColour(0xFB, 0xE6, 0xE6);
    return wxNullColour;
}

void MainFrame::set_status(const wxString& text, const wxColour& colour) {
    // Messages may carry text from the network: shown, like the console's, literally.
    status_label_ = wxString::FromUTF8(visible_controls(text.utf8_string()));
    // A note belongs to the status it was added to, so a new status drops it.
    status_note_.clear();
    // A run's outcome stands out: its colour on a tint of it; anything else plain.
    const wxColour tint = status_tint(colour);
    // Both colours are set each time, falling back to the panel's, so a plain status does not
    // inherit the red or green of the one before.
    status_text->SetForegroundColour(colour.IsOk() ? colour : panel_->GetForegroundColour());
    status_text->SetBackgroundColour(tint.IsOk() ? tint : panel_->GetBackgroundColour());
    show_status();
}

// Leaves the message and its colours alone, so a saved log does not wipe out a run's result.
void MainFrame::set_status_note(const wxString& note) {
    status_note_ = wxString::FromUTF8(visible_controls(note.utf8_string()));
    show_status();
}

void MainFrame::show_status() {
    // Only the displayed copy is shortened and given break points; status_label_ and status_note_
    // keep the text as set.
    const wxString shown = bounded_text(status_message(), STATUS_LIMIT);
    status_text->ChangeValue(shown);
    // Its headline ("Failed:", "Done!", "Download failed:") in bold, the rest plain.
    size_t headline = 0;
    // Looks for the first ':', '!' or '.' that is followed by a space, within the first 40
    // characters. "Done! Flashing" matches at index 4, so headline is 5 and the mark itself is
    // bold too. The space is required so that a colon or dot inside a name or URL does not end the
    // headline.
    for (size_t i = 0; i + 1 < shown.length() && i < 40; ++i) {
        const wxUniChar c = shown[i];
        if ((c == ':' || c == '!' || c == '.') && shown[i + 1] == ' ') {
            headline = i + 1;
            break;
        }
    }
    if (headline > 0) {
        // Applied after ChangeValue, since replacing the text would lose the style set on a range
        // of it.
        wxFont bold = status_text->GetFont();
        bold.SetWeight(wxFONTWEIGHT_BOLD);
        status_text->SetStyle(0, static_cast<long>(headline), wxTextAttr(wxNullColour, wxNullColour, bold));
    }
    // Long messages scroll, and the headline is at the top.
    status_text->ShowPosition(0);
}

// Builds the status from the reason, one line per diagnosis point, and the next step last. The
// reason must come without a closing full stop, because one is added here.
void MainFrame::report_port_failure(const std::string& port, const std::string& reason, const std::string& next_step) {
    std::string text = "Serial port " + port + ": " + reason + ".";
    // The connection diagnosis, where there is one, says more about the port.
    if (diagnose_port) {
        // Each of its points on a line of its own, after the reason.
        for (const std::string& line : diagnose_port(port, reason)) {
            // The console gets the line as it came; only the copy for the status line has its
            // marker replaced.
            say("{}", line);
            std::string point = line;
            // The marker " * " is three characters long, so " * Check the cable" becomes a bullet
            // followed by "Check the cable". Lines without it are taken over unchanged.
            if (point.rfind(" * ", 0) == 0) point = "\u2022 " + point.substr(3);
            text += "\n" + point;
        }
    }
    set_status(wxString::FromUTF8(text + "\n" + next_step), status_failure_colour());
}

// Sets a red status itself before each false return, so callers simply return. It handles three
// cases in turn: all boards, no port chosen, and a named port.
bool MainFrame::check_port_first() {
    if (_port == ALL_BOARDS_PORT) {
        if (flasher::list_serial_ports().empty()) {
            say("No serial port found: plug the boards in first.");
            set_status(wxString::FromUTF8("No serial port found. " + std::string(next_step::BOARDS_APPEAR)),
                       status_failure_colour());
            return false;
        }
        // One file cannot hold several boards' flash: each board's backup is named after it.
        const auto target = backup_target();
        // backup_target gives a directory while the picker still holds the placeholder name, and
        // then each board gets a file of its own. A path that is not an existing directory is
        // refused.
        if (target && !std::filesystem::is_directory(*target)) {
            say("Several boards cannot share the backup file {}. Nothing was downloaded or written.", *target);
            set_status(wxString::FromUTF8("Several boards cannot share one backup file. " +
                                          std::string(next_step::SEVERAL_BOARDS_ONE_FILE)),
                       status_failure_colour());
            return false;
        }
        return true;
    }
    if (!_port) {
        // The run would choose the only adapter there is.
        const auto ports = flasher::list_serial_ports();
        // With one adapter the choice is unambiguous and _port stays unset for the run to resolve.
        // None or several are refused, each with its own wording.
        if (ports.size() == 1) return true;
        const std::string problem = ports.empty() ? "No serial port found" : "Several serial ports are connected";
        say("{}: choose the board's port first.", problem);
        set_status(wxString::FromUTF8(problem + ". " + std::string(next_step::CONNECT_BOARD)),
                   status_failure_colour());
        return false;
    }
    const auto problem = platform::serial_port_problem(*_port);
    if (!problem) return true;
    say("Serial port '{}' cannot be used: {}. Nothing was downloaded.", *_port, *problem);
    // Asked only after the port has proved unusable, to choose between advice on picking another
    // name and a diagnosis of the port.
    if (const auto what = platform::not_a_serial_port(*_port)) {
        // A file or a device of another kind: no diagnosis of a port helps, another name does.
        set_status(wxString::FromUTF8(*what + ". " + std::string(next_step::NOT_A_PORT)), status_failure_colour());
        return false;
    }
    report_port_failure(*_port, *problem, std::string(next_step::PORT_UNUSABLE));
    return false;
}

void MainFrame::show_progress(uint64_t done, uint64_t total) {
    progress_done = done;
    progress_total = total;
    // An unknown total, or a count beyond it, gives no meaningful fraction, so the bar pulses
    // every 100 ms instead. The running timer is left alone, since starting it again would put off
    // its next tick.
    if (total == 0 || done > total) {
        if (!pulse_timer_.IsRunning()) pulse_timer_.Start(100);
        return;
    }
    pulse_timer_.Stop();
    // The bar counts in thousandths: 300,000 of 1,200,000 bytes gives 250. The multiplication
    // comes first because the integer division would otherwise give 0 until the end.
    progress->SetValue(static_cast<int>(done * 1000 / total));
    progress_text->SetLabel(wxString::FromUTF8(progress_label(done, total)));
}

void MainFrame::on_pulse() {
    // Lists the states without a known position: a download, the reading, connecting and erasing
    // phases, and a flash that has not reported a phase yet. In any other state the timer stops
    // itself at its next tick, so a missed Stop does not leave the bar pulsing.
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

void MainFrame::set_catalog_controls_enabled() {
    // A log session leaves the catalog free to browse; a download or a flash holds it.
    const bool free = activity == Activity::idle || activity == Activity::logging;
    // An empty list keeps its box disabled even when the catalog is free. Releases also need a
    // chosen platform, since they belong to one.
    platform_choice->Enable(free && !platforms.empty());
    firmware_choice->Enable(free && !releases.empty() && chosen_platform.has_value());
    reload_catalog_btn->Enable(free);
}

// Derives the enabled state of the controls from activity and the current choices, so call it
// after changing either. Code that sets activity without it leaves the buttons as they were.
void MainFrame::update_controls() {
    const bool idle = activity == Activity::idle;
    flash_btn->Enable(idle && chosen_release.has_value());
    logs_btn->Enable(idle);
    if (diagnose_btn) diagnose_btn->Enable(idle);
    local_package_btn->Enable(idle);
    // The menu entry for a local package is found by the button's id, so the two must keep sharing
    // it.
    if (wxMenuBar* bar = GetMenuBar()) bar->Enable(local_package_btn->GetId(), idle);
    stop_btn->Enable(!idle);
    // A run takes the keyboard to Stop (the button that started it is disabled): Escape and
    // Space then reach the window wherever the keyboard was.
    if (!idle && (!FindFocus() || !FindFocus()->IsEnabled())) stop_btn->SetFocus();
    // The run's port and its choices stay as they were started until it ends.
    choice->Enable(idle);
    reload_ports_btn->Enable(idle);
    erase_check->Enable(idle);
    set_catalog_controls_enabled();
    update_backup_controls(idle);
}

// A flash without a reported phase counts as in progress. The comparison relies on RunPhase being
// declared in the order of a run, with `flashed` after every step that writes.
bool MainFrame::flash_in_progress() const {
    return activity == Activity::flashing && (!run_phase || *run_phase < flasher::RunPhase::flashed);
}

// Also depends on the declaration order of RunPhase: the phases before `erasing` must be those
// that leave the flash untouched.
bool MainFrame::nothing_written_yet() const { return run_phase && *run_phase < flasher::RunPhase::erasing; }

std::string MainFrame::stop_consequence() const {
    if (nothing_written_yet()) return "Nothing has been written to the board yet.";
    return "The board may not boot until it is flashed again.";
}

// Asks about the claim and does not take it, so a free answer is no reservation. start_run still
// has to handle a worker that cannot start.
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
    // Cleared before the checks, so their messages open a fresh console.
    console_ctrl->ChangeValue("");
    download_firmware();
}

// First half of flashing a catalog release: check the port, resolve the address, start the fetch.
// on_firmware_downloaded takes over when the package has arrived, and on_download_failed when it
// has not.
void MainFrame::download_firmware() {
    if (!chosen_platform || !chosen_release || !releases_rf || activity != Activity::idle) return;
    // The port is checked before anything is downloaded: one that a run still holds, or
    // one that cannot be opened, is reported at once.
    if (port_is_busy() || !check_port_first()) return;
    say("Retrieving firmware");
    std::string url;
    try {
        // The release's address may be relative, and then counts from the address of the release
        // list it came from. A failure here leaves activity idle, because nothing has been changed
        // yet.
        url = catalog::resolve_url(releases_rf->url(), chosen_release->url);
    } catch (const std::exception& e) {
        say("Unexpected error: {}", e.what());
        set_status(wxString::FromUTF8(std::string("Failed: ") + e.what()), status_failure_colour());
        return;
    }
    // An earlier fetch is cancelled before its pointer is replaced. Whatever it still reports no
    // longer matches firmware_rf and is dropped.
    if (firmware_rf) firmware_rf->cancel();
    firmware_rf = make_remote_file(url, EVT_DOWNLOAD_FIRMWARE());
    firmware_release = chosen_release;  // the digest the package is checked against
    // Weak, because the file holds the observer and the observer holds these callbacks: a shared
    // pointer here would keep the file alive through itself. It also tells the callbacks which
    // fetch they belong to.
    std::weak_ptr<catalog::RemoteFile> fetch = firmware_rf;
    firmware_rf->set_observer(std::make_shared<DownloadObserver>(
        link_, [this, fetch](const std::string& message) { on_download_failed(fetch.lock(), message); },
        [this, fetch](uint64_t done, uint64_t total) {
            // Figures already queued when the download was stopped or replaced are ignored.
            if (activity == Activity::downloading && fetch.lock() == firmware_rf) show_progress(done, total);
        }));
    activity = Activity::downloading;
    run_phase.reset();
    progress->SetValue(0);
    progress_text->SetLabel("");
    // A total of 0 starts the pulse, which runs until the first figure with a known size arrives.
    show_progress(0, 0);
    set_status(wxString::FromUTF8("Downloading " + release_title(*chosen_release) + "\u2026"));
    update_controls();
    // Started last, when the observer, activity and status are in place, so that an early
    // completion or failure finds the download state its handler checks for.
    firmware_rf->get(false);
}

void MainFrame::clear_progress() {
    pulse_timer_.Stop();
    progress->SetValue(0);
    progress_text->SetLabel("");
    progress_done = progress_total = 0;
}

void MainFrame::on_download_failed(const std::shared_ptr<catalog::RemoteFile>& file, const std::string& message) {
    // A null file means that the fetch has been released since, and a different one that it was
    // replaced. Either way the message is about a download the window has given up.
    if (activity != Activity::downloading || !file || file != firmware_rf) return;
    activity = Activity::idle;
    clear_progress();
    const std::string reason = plain_reason(message);
    // The prefix decides the advice: a reason that starts with "HTTP error" came from a server
    // that answered, anything else is treated as a connection problem. Rewording that prefix where
    // it is made would change the advice here.
    const bool server_error = reason.rfind("HTTP error", 0) == 0;
    set_status(wxString::FromUTF8("Download failed: " + reason + ". Nothing was flashed. " +
                                  std::string(server_error ? next_step::PACKAGE_SERVER : next_step::PACKAGE_CONNECTION)),
               status_failure_colour());
    update_controls();
}

// Does nothing unless a download is running, so it can be called without checking first. `reason`
// becomes the whole status line.
void MainFrame::cancel_package_download(const char* reason) {
    if (activity != Activity::downloading) return;
    if (firmware_rf) firmware_rf->cancel();
    firmware_rf.reset();  // its completion, should it still come, is ignored
    firmware_release.reset();
    activity = Activity::idle;
    clear_progress();
    set_status(reason);
    update_controls();
}

// Second half of flashing a catalog release: compare the digest, work out where the signature is,
// and hand the package to start_run. Activity goes back to idle first, since start_run sets it
// again only once the worker has started.
void MainFrame::on_firmware_downloaded(RemoteFileEvent& event) {
    if (!completed(event, firmware_rf) || activity != Activity::downloading) return;
    activity = Activity::idle;
    pulse_timer_.Stop();
    // The choice can be gone by the time the package arrives. The digest, title and signature
    // below come from firmware_release, the release the fetch was started for, and not from
    // chosen_release.
    if (!chosen_release || !firmware_release) {
        set_status("Download dropped: no release is chosen any more.");
        update_controls();
        return;
    }
    const std::string digest = firmware_rf->sha256();
    // Only the catalog's digest is lowered, so a catalog in upper case still matches. The computed
    // one has to be in lower case already.
    const bool good = lower(firmware_release->sha256) == digest;
    say("sha256 {} {}", digest, good ? "OK" : "CHECKSUM ERROR");
    if (!good) {
        progress->SetValue(0);
        set_status(wxString::FromUTF8("CHECKSUM ERROR: the downloaded package's SHA-256 digest " + digest +
                                      " differs from the catalog's " + lower(firmware_release->sha256) +
                                      ". Nothing was flashed. " + std::string(next_step::DOWNLOAD_AGAIN)),
                   status_failure_colour());
        update_controls();
        return;
    }
    catalog::SharedBytes data = firmware_rf->data();
    flasher::FlasherSettings settings;
    settings.port = _port;
    // The bytes are copied into a stream of their own, so the run does not depend on firmware_rf,
    // which the next download replaces.
    settings.package = std::make_shared<std::istringstream>(std::string(data->begin(), data->end()));
    // Checked only while publisher keys are trusted: beside the package, or where the catalog says.
    settings.signature_url = firmware_rf->url() + flasher::SIGNATURE_SUFFIX;
    if (!firmware_release->signature_url.empty()) {
        try {
            // An address given by the catalog replaces the default beside the package. A relative
            // one counts from the release list, or from the package when that list is no longer
            // held.
            settings.signature_url = catalog::resolve_url(releases_rf ? releases_rf->url() : firmware_rf->url(),
                                                          firmware_release->signature_url);
        } catch (const std::exception&) {
            settings.signature_url = firmware_release->signature_url;  // refused as a signature that is not there
        }
    }
    flashing_what_ = release_title(*firmware_release);
    flashing_local_ = false;
    restoring_ = false;
    start_run(std::move(settings), Activity::flashing);
}

// ---- flashing and log sessions ----

void MainFrame::on_logs_clicked(wxCommandEvent&) {
    console_ctrl->ChangeValue("");
    // A log comes from one port, so the entry for all boards is turned away before any port is
    // examined.
    if (_port == ALL_BOARDS_PORT) return set_status("Choose one board's port to show its log.", status_failure_colour());
    if (activity != Activity::idle || port_is_busy() || !check_port_first()) return;
    flasher::FlasherSettings settings;
    settings.port = _port;
    // No package, backup or erase choice is set: with the logging kind, start_run skips the steps
    // that belong to a flash.
    settings.show_logs = true;
    start_run(std::move(settings), Activity::logging);
}

void MainFrame::flash_local_package(const std::string& path) {
    if (activity != Activity::idle) return;
    console_ctrl->ChangeValue("");
    if (port_is_busy() || !check_port_first()) return;
    say("Flashing the local package {}: a file from disk has no catalog digest, so none is checked.", path);
    flasher::FlasherSettings settings;
    settings.port = _port;
    // A path is passed here, where the catalog's way passes a stream in memory. The file is read
    // by the run, so one that cannot be used shows up as a failed run.
    settings.package = path;
    flashing_what_ = "the package " + short_name(wxFileName(wxString::FromUTF8(path)).GetFullName().utf8_string());
    // Makes flashed_outcome add the version read from the package, since a file name need not tell
    // it, and makes show_run_failure ask for another file.
    flashing_local_ = true;
    restoring_ = false;
    start_run(std::move(settings), Activity::flashing);
}

// Common end of the catalog, local package, restore and log ways. The caller has checked the port
// and, for a flash, set flashing_what_, flashing_local_ and restoring_. The window's state changes
// only after the worker has started, so a refused start leaves activity idle.
void MainFrame::start_run(flasher::FlasherSettings settings, Activity kind) {
    auto observer = std::make_shared<WindowRunObserver>(
        link_, [this](flasher::RunPhase phase) { on_run_phase(phase); },
        [this](uint64_t done, uint64_t total) {
            // Only these two phases have a position to show. A last backup figure that is
            // delivered after erasing has begun would otherwise stop the pulse and bring back the
            // old bar.
            if (activity == Activity::flashing &&
                (run_phase == flasher::RunPhase::writing || run_phase == flasher::RunPhase::backing_up))
                show_progress(done, total);
        });
    observer->on_version = [this](const std::string& version) { on_package_read(version); };
    observer->on_identified = [this] {
        if (activity == Activity::flashing) board_answered_ = true;
    };
    observer->on_signature = [this](bool good, const std::string& detail, const std::string& key_id) {
        show_signature(good, detail, key_id);
    };
    // A restore is left out because a backup is no release package. For a package, a key file that
    // cannot be loaded stops the flash instead of counting as no key, which would skip the
    // signature check.
    if (kind == Activity::flashing && !settings.restore) {
        // Read at every flash: a key added or removed since counts at once.
        try {
            settings.trusted_keys = std::make_shared<const flasher::TrustedKeys>(
                flasher::load_trusted_keys({}, {system_keys_dir, user_keys_dir}));
        } catch (const flasher::QuorvinflasherError& e) {
            say("{}", e.what());
            set_status(wxString::FromUTF8(std::string("Not flashed: ") + e.what() + ". " +
                                          std::string(next_step::FIX_KEY_FILE)),
                       status_failure_colour());
            update_controls();
            return;
        }
    }
    settings.observer = observer;
    // Unchecked, the board keeps what the package does not overwrite (its stored settings).
    if (kind == Activity::flashing) settings.no_erase = !erase_check->GetValue();
    // The way back is asked for before the run is handed on, whichever boards it goes to.
    if (kind == Activity::flashing) settings.backup = backup_target();
    // The all-boards run gets the same observer, keys, erase choice and backup target, then goes
    // its own way. The single worker below is not created.
    if (kind == Activity::flashing && _port == ALL_BOARDS_PORT) return start_all_boards_run(std::move(settings));
    // The rows of an earlier run over all boards would say nothing about this one.
    if (board_list->IsShown()) board_list->Hide();
    flashing_version_.clear();
    FlashingThread worker(std::move(settings));
    // The outcome is handed to the GUI thread through link, because on_run_end changes controls.
    worker.on_end([link = link_, this](const RunOutcome& outcome) { link->call([this, outcome] { on_run_end(outcome); }); });
    // A false return means the port was claimed after port_is_busy looked. Returning here leaves
    // the session that holds it undisturbed.
    if (!worker.start()) {
        set_status("The serial port is still in use by a running flash or log session.", status_failure_colour());
        return;
    }
    // The worker object is local to this method, so the window keeps its stop signal as the handle
    // on the run. on_stop also uses it to recognise the run.
    run_stop_ = worker.stop_signal();
    board_answered_ = false;
    activity = kind;
    // Clears the phase left by the run before, on which the failure text and the bar depend.
    run_phase.reset();
    progress->SetValue(0);
    progress_text->SetLabel("");
    progress_done = progress_total = 0;
    set_status(kind == Activity::logging ? "Opening the serial port\u2026" : "Starting\u2026");
    // A flash pulses from the start, before its first phase; on_pulse has a case for exactly that.
    // A log session has no progress to wait for yet.
    if (kind == Activity::flashing) pulse_timer_.Start(100);
    update_controls();
}

void MainFrame::on_run_phase(flasher::RunPhase phase) {
    // A phase that arrives after the run has ended must not bring back a run's status in an idle
    // window.
    if (activity != Activity::flashing && activity != Activity::logging) return;
    using flasher::RunPhase;
    // Stored before the status is set, because the progress callback, the pulse, the stop question
    // and the final outcome all read it.
    run_phase = phase;
    const wxString port = wxString::FromUTF8(_port.value_or("the serial port"));
    switch (phase) {
        case RunPhase::reading_package:
            set_status(wxString::FromUTF8("Reading " + flashing_what_ + "\u2026"));
            break;
        case RunPhase::connecting:
            set_status("Connecting to the board (resetting it into its bootloader)\u2026");
            if (!pulse_timer_.IsRunning()) pulse_timer_.Start(100);
            break;
        case RunPhase::backing_up:
            pulse_timer_.Stop();
            // Zeroed because the pulse leaves the bar at no meaningful position, and the first
            // backup figure may take a moment.
            progress->SetValue(0);
            set_status("Backing up the board's flash\u2026");
            break;
        case RunPhase::erasing:
            set_status("Erasing the flash (this may take a while)\u2026");
            if (!pulse_timer_.IsRunning()) pulse_timer_.Start(100);
            break;
        case RunPhase::writing:
            pulse_timer_.Stop();
            // Starts again from zero, since a backup made earlier in this run left the bar at its
            // end.
            progress->SetValue(0);
            set_status(wxString::FromUTF8("Writing " + flashing_what_ + "\u2026"));
            break;
        case RunPhase::flashed:
            pulse_timer_.Stop();
            progress->SetValue(progress->GetRange());
            // The last written figure may have been dropped when the phase changed, so the label
            // is set to the full count here. Without a known total it is left alone.
            if (progress_total > 0) progress_text->SetLabel(wxString::FromUTF8(progress_label(progress_total, progress_total)));
            set_status(wxString::FromUTF8("Done! Flashing is complete! " + flashed_outcome() +
                                          " The board restarts; its log follows in the console below."),
                       status_success_colour());
            break;
        case RunPhase::showing_logs:
            // After a flash the green "Done!" message stays while the log runs; only a plain log
            // session gets this text.
            if (activity == Activity::logging) set_status("Showing the board's serial log. Stop ends the session.");
            break;
    }
}

void MainFrame::on_package_read(const std::string& version) {
    if (activity != Activity::flashing) return;
    flashing_version_ = version;
}

// For a release the title already has the version: "Varnix 1.0.0 for <platform> is on the board."
// For a local file it is added once known: "the package fw.zip (Varnix 1.0.0) is on the board."
std::string MainFrame::flashed_outcome() const {
    if (flashing_what_.empty()) return "The firmware is on the board.";
    if (!flashing_local_) return flashing_what_ + " is on the board.";
    return flashing_what_ + (flashing_version_.empty() ? "" : " (Varnix " + flashing_version_ + ")") +
           " is on the board.";
}

void MainFrame::show_run_failure(const RunOutcome& outcome) {
    using flasher::RunPhase;
    const std::string reason = plain_reason(outcome.message);
    const std::string port = _port.value_or("the serial port");
    // The phase reached decides what can be said about the board's contents. Up to reading the
    // package nothing has been sent, so the fault lies with the file, and the advice depends on
    // where it came from.
    if (!run_phase || *run_phase == RunPhase::reading_package) {
        set_status(wxString::FromUTF8("Failed: " + reason + ". Nothing was written to the board. " +
                                      (restoring_ ? std::string(next_step::CHOOSE_BACKUP)
                                       : flashing_local_
                                           ? "Choose a release package (.zip) made for this installer."
                                           : "The catalog's package cannot be used: choose another release, or tell "
                                             "the catalog's publisher.")),
                   status_failure_colour());
    } else if (*run_phase == RunPhase::connecting && board_answered_) {
        // The board answered; what it holds or what it was given did not fit.
        set_status(wxString::FromUTF8("Failed: " + reason + ". Nothing was written to the board. " +
                                      (restoring_ ? std::string(next_step::CHOOSE_BACKUP)
                                                  : "Choose a release made for this board.")),
                   status_failure_colour());
    } else if (*run_phase == RunPhase::connecting) {
        // No chip was identified, so the port or the wiring is in question, and this is the branch
        // that adds the connection diagnosis.
        report_port_failure(port, "could not connect to the board (" + reason + ")",
                            std::string(next_step::NO_CONNECTION));
    } else if (*run_phase == RunPhase::backing_up) {
        set_status(wxString::FromUTF8("Failed: the backup could not be made (" + reason +
                                      "). Nothing was erased or written: the board keeps its firmware."),
                   status_failure_colour());
    } else if (*run_phase == RunPhase::erasing || *run_phase == RunPhase::writing) {
        // Judged from words in the message: "MD5 of the flash differs" counts as a verification
        // failure. This is tested before the lost connection, so a message that fits both is
        // reported as a failed verification.
        const bool verification = contains(reason, "md5") || contains(reason, "verif") || contains(reason, "digest");
        std::string text;
        if (verification) {
            text = "Failed: the written flash did not verify (" + reason + "). " +
                   std::string(next_step::FLASH_AFTER_FAILED_VERIFY);
        } else if (looks_disconnected(reason)) {
            text = "Failed: the board was disconnected while it was flashed (" + reason +
                   "). " + std::string(next_step::RECONNECT_AND_FLASH);
        } else {
            text = "Failed while flashing: " + reason +
                   ". " + std::string(next_step::RECONNECT_AND_FLASH);
        }
        set_status(wxString::FromUTF8(text), status_failure_colour());
    } else {
        // Reached from `flashed` onwards: the firmware is on the board and only the log broke off,
        // so the status keeps the success colour.
        set_status(wxString::FromUTF8(flashed_outcome() + " The log session ended: " + reason + "."),
                   status_success_colour());
    }
}

void MainFrame::on_run_end(const RunOutcome& outcome) {
    // Only a running flash or log session can end, so a second end for the same run changes
    // nothing.
    if (activity != Activity::flashing && activity != Activity::logging) return;
    // This and was_flashing are taken before activity is reset, since the choice of message below
    // needs both.
    const bool flashed = run_phase && *run_phase >= flasher::RunPhase::flashed;
    const bool was_flashing = activity == Activity::flashing;
    activity = Activity::idle;
    run_stop_.reset();
    // A bar that pulsed (connecting, erasing) shows no position: it is cleared.
    if (pulse_timer_.IsRunning() || !run_phase || *run_phase == flasher::RunPhase::connecting ||
        *run_phase == flasher::RunPhase::reading_package || *run_phase == flasher::RunPhase::erasing)
        clear_progress();
    pulse_timer_.Stop();
    if (outcome.kind == RunOutcome::failed && was_flashing) {
        // The bar keeps its position: it shows how far the flash got.
        show_run_failure(outcome);
    } else if (outcome.kind == RunOutcome::failed) {
        set_status(wxString::FromUTF8("The log session failed: " + plain_reason(outcome.message) +
                                      ". " + std::string(next_step::LOG_AGAIN)),
                   status_failure_colour());
    } else if (was_flashing && flashed) {
        set_status(wxString::FromUTF8("Done! Flashing is complete! " + flashed_outcome() +
                                      " The log session has ended; the serial port is free."),
                   status_success_colour());
    } else if (was_flashing && nothing_written_yet()) {
        // The else-if order matters: a finished flash is handled above, so what remains was cut
        // short, either before the erase, as here, or during or after it, where the board has to
        // be flashed again.
        set_status("Flashing stopped before anything was written: the board is unchanged.", status_failure_colour());
    } else if (was_flashing) {
        set_status(wxString::FromUTF8("Flashing stopped. " + std::string(next_step::FLASH_AFTER_STOP)),
                   status_failure_colour());
    } else if (outcome.kind == RunOutcome::stopped) {
        set_status("Log session stopped; the serial port is free.");
    } else {
        set_status("Log session ended: the serial port closed.");
    }
    // Reset after the last use of the phase and before update_controls, so the idle window holds
    // no trace of the run.
    run_phase.reset();
    update_controls();
    // Focus back on the button that started the run, now enabled again.
    wxButton* home = was_flashing && flash_btn->IsEnabled() ? flash_btn : logs_btn;
    if (home->IsEnabled()) home->SetFocus();
}

void MainFrame::on_stop(wxCommandEvent&) {
    switch (activity) {
        case Activity::idle:
            return;
        case Activity::downloading:
            // A download is ended at once on this thread, without a worker to wait for, so there
            // is no "Stopping" state.
            cancel_package_download("Download stopped.");
            return;
        case Activity::flashing:
            // Once the flash is complete only the log is left to stop, and no question is needed.
            if (flash_in_progress()) {
                // confirm may let other events run while the question is open, so this run can end
                // and another begin. The kept pointer identifies the run the user was asked about,
                // and holding it keeps its address from being reused.
                const std::shared_ptr<StopSignal> asked_for = run_stop_;
                const bool stop = confirm(wxString::FromUTF8("Stop flashing now?\n\n" + stop_consequence()));
                // The run may have ended while the question was open: its outcome stands.
                if (!stop || activity != Activity::flashing || run_stop_ != asked_for) return;
            }
            break;
        case Activity::logging:
            break;
    }
    // This only asks: the worker ends in its own time, and on_run_end then sets the final status
    // and the buttons. Stop is disabled until then, so the request is not repeated.
    if (run_stop_) run_stop_->request();
    stop_btn->Disable();
    set_status("Stopping\u2026");
}

void MainFrame::on_close(wxCloseEvent& event) {
    // A close that cannot be vetoed, such as a forced one, goes ahead without a question, because
    // a refusal would have no effect.
    if (flash_in_progress() && event.CanVeto() &&
        !confirm(wxString::FromUTF8("Flashing is in progress. Close the window anyway?\n\n" + stop_consequence()))) {
        event.Veto();
        return;
    }
    // The timer and the fetches are stopped before Destroy, so the window does not begin new port
    // checks or go on downloading while it goes away.
    port_timer_.Stop();
    platforms_rf->cancel();
    if (releases_rf) releases_rf->cancel();
    if (firmware_rf) firmware_rf->cancel();
    Destroy();
}

// ---- ports ----

void MainFrame::on_select_port(wxCommandEvent&) {
    const int index = choice->GetSelection();
    // port_devices_ runs parallel to the box's items, so the index gives the bare device without
    // its description. With nothing selected the index is negative and _port stays as it was.
    if (index >= 0 && index < static_cast<int>(port_devices_.size())) _port = port_devices_[static_cast<size_t>(index)];
    // The device, at the start of its label, stays in view in the closed box.
    CallAfter([this] { choice->SetInsertionPoint(0); });
}

void MainFrame::on_port_typed(wxCommandEvent&) {
    // Filling the box changes its text from code, and such a change must not overwrite the user's
    // port.
    if (filling_ports_) return;
    const int index = choice->GetSelection();
    const std::string text = choice->GetValue().utf8_string();
    // The selection can outlast an edit of the text, so the index counts only while the text still
    // equals that item's label. After an edit the text itself is parsed.
    if (index >= 0 && index < static_cast<int>(port_devices_.size()) &&
        text == choice->GetString(static_cast<unsigned>(index)).utf8_string()) {
        _port = port_devices_[static_cast<size_t>(index)];
        return;
    }
    // Text that names no port leaves _port unset, which check_port_first treats as the automatic
    // choice.
    _port = port_from_entry(text);
}

void MainFrame::on_reload(wxCommandEvent&) { fill_port_choice(); }

std::vector<std::string> MainFrame::_get_serial_ports() {
    std::vector<std::string> names;
    for (const auto& entry : flasher::list_serial_ports()) names.push_back(entry.device);
    // More than a query: with no port chosen, the first one found becomes the choice. An existing
    // choice is kept even when it is not in the list.
    if ((!_port || _port->empty()) && !names.empty()) _port = names.front();
    // One empty name stands for "no ports", so callers get at least one entry. It is not written
    // to _port.
    if (names.empty()) return {""};
    return names;
}

// ---- the console's text ----

bool MainFrame::save_log(const std::string& path) {
    // Binary mode writes the console's text byte for byte, without changing line ends on Windows.
    // An existing file is replaced.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string text = console_ctrl->GetValue().utf8_string();
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closed before the test below, because buffered bytes are written only now and a full disk
    // may show up no earlier.
    out.close();
    if (!out) {
        set_status(wxString::FromUTF8("Could not save the log to " + path + ": " + std::strerror(errno)),
                   status_failure_colour());
        return false;
    }
    // Added as a note, so the outcome of the run whose log was saved stays readable.
    set_status_note(wxString::FromUTF8("(Log saved to " + path + ".)"));
    return true;
}

}  // namespace gui
