// The main window: port, platform and release choice, the flash and log buttons, the console.
#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/records.hpp"
#include "catalog/remote_file.hpp"
#include "platform/output.hpp"

class wxBitmapButton;
class wxButton;
class wxChoice;
class wxCommandEvent;
class wxCloseEvent;
class wxStaticText;
class wxTextCtrl;

namespace gui {

class RedirectText;
class RemoteFileEvent;
class WindowCompletionTarget;

inline constexpr const char* WINDOW_TITLE = "varnix-flasher (Based on quorvin/Ostrel Harrowflasher)";

// The window ids that route completion events to their handlers, taken once per process.
int EVT_DOWNLOAD_PLATFORMS();
int EVT_DOWNLOAD_RELEASES();
int EVT_DOWNLOAD_FIRMWARE();

class MainFrame : public wxFrame {
public:
    MainFrame(wxWindow* parent, const wxString& title);
    ~MainFrame() override;

    // State (read by the tests as well).
    std::optional<std::string> _port;
    std::vector<catalog::VarnixPlatform> platforms;
    std::shared_ptr<catalog::RemoteFile> platforms_rf;
    std::optional<catalog::VarnixPlatform> chosen_platform;
    std::vector<catalog::VarnixRelease> releases;
    std::shared_ptr<catalog::RemoteFile> releases_rf;
    std::optional<catalog::VarnixRelease> chosen_release;
    std::shared_ptr<catalog::RemoteFile> firmware_rf;

    // Controls.
    wxChoice* choice = nullptr;
    wxBitmapButton* reload_ports_btn = nullptr;
    wxChoice* platform_choice = nullptr;
    wxChoice* firmware_choice = nullptr;
    wxBitmapButton* reload_catalog_btn = nullptr;
    wxStaticText* platform_info_text = nullptr;
    wxStaticText* firmware_info_text = nullptr;
    wxButton* flash_btn = nullptr;
    wxButton* logs_btn = nullptr;
    wxTextCtrl* console_ctrl = nullptr;
    wxStaticText* firmware_selection_label = nullptr;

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
    void on_select_port(wxCommandEvent& event);
    void on_reload(wxCommandEvent& event);
    void on_close(wxCloseEvent& event);
    std::vector<std::string> _get_serial_ports();

    // The size factor for a width of "MMMMMMMMMM" in pixels.
    static double size_factor(int text_width);

private:
    void create_controls(wxWindow* panel);
    void layout_controls(wxWindow* panel);
    void bind_handlers();
    void set_size_for_font();
    void show_prompt_only_firmware_choice(const char* item);
    std::shared_ptr<catalog::RemoteFile> make_remote_file(const std::string& url, int id);

    std::shared_ptr<WindowCompletionTarget> completion_target_;
    std::shared_ptr<RedirectText> console_sink_;
    std::shared_ptr<platform::OutputSink> previous_output_;
    wxTimer catalog_timer_;
};

}  // namespace gui
