// The main window's handlers: catalog, release and package fetches, flashing, ports, close.
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cctype>
#include <sstream>

#include "catalog/catalog_urls.hpp"
#include "catalog/url.hpp"
#include "flasher/helpers.hpp"
#include "gui/flashing_thread.hpp"
#include "gui/main_frame.hpp"
#include "gui/remote_file_event.hpp"

namespace gui {
namespace {

wxArrayString items(const std::vector<std::string>& texts) {
    wxArrayString out;
    for (const auto& text : texts) out.Add(wxString::FromUTF8(text));
    return out;
}

void set_items(wxChoice* control, const std::vector<std::string>& texts) {
    control->Set(items(texts));
    control->SetSelection(0);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// True for the completion of `current` that carries content.
bool completed(const RemoteFileEvent& event, const std::shared_ptr<catalog::RemoteFile>& current) {
    return current && event.remote_file == current && current->status() == catalog::RemoteFile::STATUS_OK;
}

std::string text_of(const catalog::SharedBytes& data) {
    return data ? std::string(data->begin(), data->end()) : std::string();
}

}  // namespace

void MainFrame::download_platforms() {
    catalog::flush_cache();
    platforms.clear();
    chosen_platform.reset();
    platform_info_text->SetLabelText("");
    platform_choice->Disable();
    set_items(platform_choice, {"Loading platforms ..."});
    releases.clear();
    chosen_release.reset();
    show_prompt_only_firmware_choice("");
    update_firmware_info_text();
    flash_btn->Disable();
    platforms_rf->get(true);
}

void MainFrame::show_prompt_only_firmware_choice(const char* item) {
    firmware_choice->Disable();
    set_items(firmware_choice, {item});
}

void MainFrame::on_platforms_downloaded(RemoteFileEvent& event) {
    if (!completed(event, platforms_rf)) return;
    platforms = catalog::VarnixPlatform::loads(text_of(platforms_rf->data()));
    std::vector<std::string> names{"-- Select Platform --"};
    for (const auto& platform : platforms) names.push_back(platform.name);
    set_items(platform_choice, names);
    platform_choice->Enable();
}

void MainFrame::on_platform_selected(wxCommandEvent& event) {
    const int s = event.GetSelection();
    if (s >= 1 && s <= static_cast<int>(platforms.size())) {
        chosen_platform = platforms[static_cast<size_t>(s - 1)];
        platform_info_text->SetLabelText(wxString::FromUTF8(chosen_platform->description));
        download_releases();
        return;
    }
    chosen_platform.reset();
    platform_info_text->SetLabelText("");
    show_prompt_only_firmware_choice("");
    update_firmware_info_text();
    flash_btn->Disable();
    chosen_release.reset();
}

void MainFrame::download_releases() {
    if (!chosen_platform) return;
    show_prompt_only_firmware_choice("Loading firmware list ...");
    update_firmware_info_text();
    flash_btn->Disable();
    releases.clear();
    chosen_release.reset();
    std::string url;
    try {
        url = catalog::resolve_url(platforms_rf->url(), chosen_platform->url);
    } catch (const std::exception& e) {
        say("Unexpected error: {}", e.what());
        return;
    }
    if (releases_rf) releases_rf->cancel();
    releases_rf = make_remote_file(url, EVT_DOWNLOAD_RELEASES());
    releases_rf->get(true);
}

void MainFrame::on_releases_downloaded(RemoteFileEvent& event) {
    if (!completed(event, releases_rf)) return;
    std::vector<std::string> versions{"-- Select Firmware --"};
    if (chosen_platform) {
        releases = catalog::VarnixRelease::loads(text_of(releases_rf->data()), chosen_platform->build,
                                                 chosen_platform->name);
        for (const auto& release : releases) versions.push_back(release.version);
    }
    set_items(firmware_choice, versions);
    firmware_choice->Enable();
}

void MainFrame::on_release_selected(wxCommandEvent& event) {
    const int s = event.GetSelection();
    if (s >= 1 && s <= static_cast<int>(releases.size())) {
        chosen_release = releases[static_cast<size_t>(s - 1)];
        update_firmware_info_text(chosen_release->info_text());
        flash_btn->Enable();
        return;
    }
    chosen_release.reset();
    update_firmware_info_text();
    flash_btn->Disable();
}

void MainFrame::update_firmware_info_text(const std::optional<std::string>& text) {
    // Catalog text is shown as it stands: no "&" mnemonics.
    firmware_info_text->SetLabelText(text ? wxString::FromUTF8(*text) : wxString("\n\n\n\n\n"));
    const int label_width = firmware_selection_label ? firmware_selection_label->GetSize().GetWidth() : 0;
    firmware_info_text->Wrap(GetClientSize().GetWidth() - label_width - 32);
}

void MainFrame::on_flash_btn(wxCommandEvent&) {
    console_ctrl->ChangeValue("");
    download_firmware();
}

void MainFrame::download_firmware() {
    if (!chosen_platform || !chosen_release || !releases_rf) return;
    say("Retrieving firmware");
    std::string url;
    try {
        url = catalog::resolve_url(releases_rf->url(), chosen_release->url);
    } catch (const std::exception& e) {
        say("Unexpected error: {}", e.what());
        return;
    }
    if (firmware_rf) firmware_rf->cancel();
    firmware_rf = make_remote_file(url, EVT_DOWNLOAD_FIRMWARE());
    firmware_rf->get(false);
}

void MainFrame::on_firmware_downloaded(RemoteFileEvent& event) {
    if (!completed(event, firmware_rf)) return;
    if (!chosen_release) return;
    const std::string digest = firmware_rf->sha256();
    const bool good = lower(chosen_release->sha256) == digest;
    say("sha256 {} {}", digest, good ? "OK" : "CHECKSUM ERROR");
    if (!good) return;
    flasher::FlasherSettings settings;
    settings.port = _port;
    settings.package = std::make_shared<std::istringstream>(text_of(firmware_rf->data()));
    FlashingThread(std::move(settings)).start();
}

void MainFrame::on_logs_clicked(wxCommandEvent&) {
    console_ctrl->ChangeValue("");
    flasher::FlasherSettings settings;
    settings.port = _port;
    settings.show_logs = true;
    FlashingThread(std::move(settings)).start();
}

void MainFrame::on_select_port(wxCommandEvent&) { _port = choice->GetStringSelection().utf8_string(); }

void MainFrame::on_reload(wxCommandEvent&) {
    choice->Set(items(_get_serial_ports()));
    choice->SetSelection(wxNOT_FOUND);
}

std::vector<std::string> MainFrame::_get_serial_ports() {
    std::vector<std::string> names;
    for (const auto& entry : flasher::list_serial_ports()) names.push_back(entry.device);
    if ((!_port || _port->empty()) && !names.empty()) _port = names.front();
    if (names.empty()) return {""};
    return names;
}

void MainFrame::on_close(wxCloseEvent&) {
    platforms_rf->cancel();
    if (releases_rf) releases_rf->cancel();
    if (firmware_rf) firmware_rf->cancel();
    Destroy();
}

}  // namespace gui
