// The main window: port, platform and release choice, the flash and log buttons, the run's
// status and progress, the console.
#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/records.hpp"
#include "catalog/remote_file.hpp"
#include "flasher/options.hpp"
#include "flasher/trusted_keys.hpp"
#include "platform/output.hpp"

class wxBitmapButton;
class wxBoxSizer;
class wxButton;
class wxCheckBox;
class wxComboBox;
class wxCommandEvent;
class wxCloseEvent;
class wxFilePickerCtrl;
class wxGauge;
class wxPanel;
class wxSizer;
class wxStaticText;
class wxTextCtrl;

namespace gui {

class CatalogChoice;
class RedirectText;
class RemoteFileEvent;
class BoardList;
class StopSignal;
class WindowCompletionTarget;
class WindowLink;
struct RunOutcome;

inline constexpr const char* WINDOW_TITLE = "varnix-flasher (Based on quorvin/Ostrel Harrowflasher)";

// The window ids that route completion events to their handlers, taken once per process.
int EVT_DOWNLOAD_PLATFORMS();
int EVT_DOWNLOAD_RELEASES();
int EVT_DOWNLOAD_FIRMWARE();

// Colours of the status line's outcomes.
wxColour status_success_colour();
wxColour status_failure_colour();
// The background of the status area for an outcome of that colour; none for other colours.
wxColour status_tint(const wxColour& colour);

// "45%  123,456 / 456,789 bytes" for the progress bar's label; "" while the total is unknown.
std::string progress_label(uint64_t done, uint64_t total);

// `text` as a text area shows it: at most `limit` characters (a closing note counts the
// rest), and a break opportunity (U+200B) after every BREAK_EVERY characters of a longer
// word (a digest, a URL, a data: URI), so that the toolkit wraps it anywhere without
// searching the whole word for a place to break.
inline constexpr size_t BREAK_EVERY = 24;
wxString bounded_text(const wxString& text, size_t limit);
// The longest texts the window's areas show.
inline constexpr size_t DESCRIPTION_LIMIT = 2000;
inline constexpr size_t STATUS_LIMIT = 1000;

// A catalog name as the status line names it: long ones shortened with an ellipsis (the
// boxes' tool-tips have them whole).
std::string short_name(const std::string& name);
// "Varnix <version> for <platform>", with short names.
std::string release_title(const catalog::VarnixRelease& release);

// A failure message without the prefixes that say nothing ("Unexpected error: ") and
// without its closing full stop.
std::string plain_reason(const std::string& message);

// The port a typed or chosen entry of the port box names: the device part of a
// "device — description" label, or the text itself (a device path, rfc2217://, socket://, sim://).
std::optional<std::string> port_from_entry(const std::string& text);

class MainFrame : public wxFrame {
public:
    MainFrame(wxWindow* parent, const wxString& title);
    ~MainFrame() override;

    // What currently holds the flash and log buttons.
    enum class Activity { idle, downloading, flashing, logging };

    // State (read by the tests as well).
    std::optional<std::string> _port;
    std::vector<catalog::VarnixPlatform> platforms;
    std::shared_ptr<catalog::RemoteFile> platforms_rf;
    std::optional<catalog::VarnixPlatform> chosen_platform;
    std::vector<catalog::VarnixRelease> releases;
    std::shared_ptr<catalog::RemoteFile> releases_rf;
    std::optional<catalog::VarnixRelease> chosen_release;
    std::shared_ptr<catalog::RemoteFile> firmware_rf;
    std::optional<catalog::VarnixRelease> firmware_release;  // the release `firmware_rf` was fetched for
    Activity activity = Activity::idle;
    std::optional<flasher::RunPhase> run_phase;  // of the running flash or log session
    uint64_t progress_done = 0;                  // bytes, of the download or of the flash
    uint64_t progress_total = 0;                 // 0 while unknown

    // Controls.
    wxComboBox* choice = nullptr;
    wxBitmapButton* reload_ports_btn = nullptr;
    CatalogChoice* platform_choice = nullptr;
    CatalogChoice* firmware_choice = nullptr;
    wxBitmapButton* reload_catalog_btn = nullptr;
    wxTextCtrl* platform_info_text = nullptr;  // read-only, two lines high, scrolls
    wxTextCtrl* firmware_info_text = nullptr;
    wxCheckBox* erase_check = nullptr;  // "Erase the whole flash first"
    wxButton* flash_btn = nullptr;
    wxButton* logs_btn = nullptr;
    wxButton* diagnose_btn = nullptr;  // "Diagnose", beside the port box
    wxTextCtrl* status_text = nullptr;  // read-only, a few lines high, scrolls; tinted with a run's outcome
    wxGauge* progress = nullptr;
    wxStaticText* progress_text = nullptr;
    BoardList* board_list = nullptr;  // one row per board while every connected board is flashed
    wxButton* stop_btn = nullptr;
    wxButton* local_package_btn = nullptr;
    wxButton* save_log_btn = nullptr;
    wxTextCtrl* console_ctrl = nullptr;
    wxStaticText* firmware_selection_label = nullptr;
    wxCheckBox* backup_check = nullptr;         // "Back up the board first"
    wxFilePickerCtrl* backup_picker = nullptr;  // where the backup goes

    // Rows that take more controls: the port row (after the reload button) and the options
    // row under the release description (check boxes that shape a flash).
    wxBoxSizer* port_row = nullptr;
    wxBoxSizer* options_row = nullptr;

    // Extra lines that explain why `port` failed a check or a run (`failure` is the
    // reason in words); none when it is not set. Appended to the window's report.
    std::function<std::vector<std::string>(const std::string& port, const std::string& failure)> diagnose_port;

    // Publisher keys: the user's own (File > Trust a Publisher Key...) and the machine's.
    // While any is trusted, a package is flashed only when its signature verifies.
    std::string user_keys_dir = flasher::user_trusted_keys_dir();
    std::string system_keys_dir = flasher::SYSTEM_TRUSTED_KEYS_DIR;
    // The signature check of the latest flash, shown under the release description: "Signed
    // by ..." or the refusal; "" when there was none.
    std::string signature_line;
    void show_signature(bool good, const std::string& detail, const std::string& key_id);

    // Asks the user a yes/no question; replaceable by tests.
    std::function<bool(const wxString& question)> confirm;

    // The status line's message as set, before wrapping; with its note.
    wxString status_message() const;

    // Handlers (GUI thread).
    void download_platforms();
    void on_platforms_downloaded(RemoteFileEvent& event);
    void on_platform_selected(wxCommandEvent& event);
    void download_releases();
    void on_releases_downloaded(RemoteFileEvent& event);
    void on_release_selected(wxCommandEvent& event);
    void update_firmware_info_text(const std::optional<std::string>& text = std::nullopt);
    void on_flash_btn(wxCommandEvent& event);
    void download_firmware();
    void on_firmware_downloaded(RemoteFileEvent& event);
    void on_logs_clicked(wxCommandEvent& event);
    // Checks the chosen port (or every adapter) and its board's bootloader on a worker.
    void on_diagnose(wxCommandEvent& event);
    void on_select_port(wxCommandEvent& event);
    void on_port_typed(wxCommandEvent& event);
    void on_reload(wxCommandEvent& event);
    void on_stop(wxCommandEvent& event);
    void on_close(wxCloseEvent& event);
    std::vector<std::string> _get_serial_ports();
    // Looks at the serial ports (a timer does, every second and a half): the port box follows
    // adapters as they appear and vanish.
    void poll_ports();

    // Flashes a package file from disk (no catalog digest to check).
    void flash_local_package(const std::string& path);
    // Writes the console's text to `path`; false (with a red status) when that fails.
    bool save_log(const std::string& path);
    // Writes a whole-flash backup back onto the board (File > Restore Backup...).
    void restore_backup(const std::string& path);
    // Where a flash run saves the board's flash first: absent when the check box is clear; a
    // directory when the file is to be named after the board.
    std::optional<std::string> backup_target() const;
    // "<documents or home>/backup-<chip>-<MAC>-<YYYYMMDD-HHMMSS>.bin", the picker's default.
    static std::string default_backup_path();

    // The size factor for a width of "MMMMMMMMMM" in pixels.
    static double size_factor(int text_width);

private:
    void create_controls(wxPanel* panel);
    void create_menu();
    void create_backup_controls(wxPanel* panel);
    wxSizer* backup_row();
    void bind_backup_handlers();
    void update_backup_controls(bool idle);
    void layout_controls(wxPanel* panel);
    void bind_handlers();
    // The Diagnose button, and the diagnosis that follows a failed check or run.
    void install_port_diagnosis();
    void set_size_for_font();
    wxTimer port_timer_;
    void show_prompt_only_firmware_choice(const char* item);
    std::shared_ptr<catalog::RemoteFile> make_remote_file(const std::string& url, int id);
    void fill_port_choice();
    void relayout();
    // The largest client size the screen's work area leaves room for.
    wxSize largest_client_size() const;
    void set_platform_info(const wxString& text);

    // Runs and their outcome (main_frame_run.cpp).
    bool port_is_busy();
    void start_run(flasher::FlasherSettings settings, Activity kind);
    void start_all_boards_run(flasher::FlasherSettings settings);  // board_list.cpp
    void on_run_phase(flasher::RunPhase phase);
    void on_package_read(const std::string& version);
    std::string flashed_outcome() const;
    void on_run_progress(uint64_t done, uint64_t total);
    void on_run_end(const RunOutcome& outcome);
    void on_download_failed(const std::shared_ptr<catalog::RemoteFile>& file, const std::string& message);
    void end_download(const std::string& status);
    void cancel_package_download(const char* reason);
    void update_controls();
    void set_status(const wxString& text, const wxColour& colour = wxNullColour);
    void set_status(const char* utf8_text, const wxColour& colour = wxNullColour) {
        set_status(wxString::FromUTF8(utf8_text), colour);
    }
    // A note after the status (a saved log); replaced by the next note or status.
    void set_status_note(const wxString& note);
    void show_status();
    // The status for a failed port check or run on `port`: the reason, the diagnosis where
    // there is one, and what to do next.
    void report_port_failure(const std::string& port, const std::string& reason, const std::string& next_step);
    // Checks the port a run would use before anything is downloaded; false (reported) when
    // it cannot be used.
    bool check_port_first();
    void show_run_failure(const RunOutcome& outcome);
    void set_catalog_controls_enabled();
    void show_progress(uint64_t done, uint64_t total);
    // The bar and its byte count empty, its pulse stopped.
    void clear_progress();
    bool flash_in_progress() const;
    // The run has not reached the erase (connecting, backing up): the board holds what it held.
    bool nothing_written_yet() const;
    // What a stop now would leave on the board, as the question before it says.
    std::string stop_consequence() const;
    void on_pulse();

    // Catalog lists are parsed off the GUI thread; a result that arrives after a newer
    // fetch or a reload was started is dropped.
    void parse_platforms(catalog::SharedBytes data);
    void parse_releases(catalog::SharedBytes data);
    void on_catalog_failed(const std::shared_ptr<catalog::RemoteFile>& file, const std::string& reason);
    // What kept the catalog from the window: the connection, the server's answer, or what it sent.
    enum class CatalogProblem { connection, server, content };
    void show_catalog_failure(const std::string& reason, CatalogProblem problem);
    uint64_t catalog_generation_ = 0;

    std::shared_ptr<WindowCompletionTarget> completion_target_;
    std::shared_ptr<WindowLink> link_;
    std::shared_ptr<RedirectText> console_sink_;
    std::shared_ptr<platform::OutputSink> previous_output_;
    std::shared_ptr<StopSignal> run_stop_;
    std::vector<std::string> port_devices_;  // the devices behind the port box's items
    bool filling_ports_ = false;
    // The texts as set, before wrapping inserted line breaks into the controls' labels.
    wxString platform_info_label_;
    wxColour status_colour_;
    wxString firmware_info_label_;  // the release description, without the signature line
    wxString status_label_;
    wxString status_note_;
    std::string flashing_what_;  // "Varnix 1.0.0 for <platform>", the package of the running flash
    std::string flashing_version_;  // the version its package names, once read
    bool flashing_local_ = false;
    bool restoring_ = false;       // the running flash writes a backup back
    bool board_answered_ = false;  // the running flash's chip was identified
    wxPanel* panel_ = nullptr;
    wxStaticText* platform_info_label_row_ = nullptr;  // the empty label beside the platform's description
    wxSize base_min_client_size_;  // by the font; the layout may need more
    wxSize chosen_client_size_;    // as made or as the user last sized it
    wxSize requested_client_size_;  // the size the window last gave itself
    bool sizing_ = false;          // the window is changing its own size
    bool menu_open_ = false;       // a menu has the keyboard
    wxTimer catalog_timer_;
    wxTimer pulse_timer_;
};

}  // namespace gui
