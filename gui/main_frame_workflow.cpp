// The main window's catalog handlers: platform and release lists, the release description.
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <thread>

#include "catalog/catalog_urls.hpp"
#include "catalog/url.hpp"
#include "gui/main_frame.hpp"
#include "gui/remote_file_event.hpp"
#include "gui/window_link.hpp"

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

// True for the completion of `current` that carries content.
bool completed(const RemoteFileEvent& event, const std::shared_ptr<catalog::RemoteFile>& current) {
    return current && event.remote_file == current && current->status() == catalog::RemoteFile::STATUS_OK;
}

std::string_view text_of(const catalog::SharedBytes& data) {
    return data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size()) : std::string_view();
}

}  // namespace

void MainFrame::download_platforms() {
    ++catalog_generation_;  // a list still being parsed no longer counts
    catalog::flush_cache();
    platforms.clear();
    chosen_platform.reset();
    set_platform_info("");
    platform_choice->Disable();
    set_items(platform_choice, {"Loading platforms ..."});
    if (releases_rf) releases_rf->cancel();
    releases_rf.reset();
    releases.clear();
    chosen_release.reset();
    show_prompt_only_firmware_choice("");
    update_firmware_info_text();
    cancel_package_download("Download stopped: the catalog was reloaded.");
    update_controls();
    platforms_rf->get(true);
}

void MainFrame::show_prompt_only_firmware_choice(const char* item) {
    firmware_choice->Disable();
    set_items(firmware_choice, {item});
}

void MainFrame::on_platforms_downloaded(RemoteFileEvent& event) {
    if (!completed(event, platforms_rf)) return;
    parse_platforms(platforms_rf->data());
}

void MainFrame::parse_platforms(catalog::SharedBytes data) {
    std::thread([this, data, link = link_, generation = catalog_generation_] {
        auto parsed = catalog::VarnixPlatform::loads(text_of(data));
        link->call([this, generation, parsed = std::move(parsed)] {
            if (generation != catalog_generation_) return;
            platforms = parsed;
            std::vector<std::string> names{"-- Select Platform --"};
            for (const auto& platform : platforms) names.push_back(platform.name);
            set_items(platform_choice, names);
            platform_choice->Enable();
            relayout();
        });
    }).detach();
}

void MainFrame::on_platform_selected(wxCommandEvent& event) {
    const int s = event.GetSelection();
    cancel_package_download("Download stopped: the platform changed.");
    if (s >= 1 && s <= static_cast<int>(platforms.size())) {
        chosen_platform = platforms[static_cast<size_t>(s - 1)];
        set_platform_info(wxString::FromUTF8(chosen_platform->description));
        download_releases();
        relayout();
        return;
    }
    chosen_platform.reset();
    set_platform_info("");
    // A release list still on its way no longer belongs to anything shown.
    if (releases_rf) releases_rf->cancel();
    releases_rf.reset();
    releases.clear();
    show_prompt_only_firmware_choice("");
    update_firmware_info_text();
    chosen_release.reset();
    update_controls();
}

void MainFrame::download_releases() {
    if (!chosen_platform) return;
    show_prompt_only_firmware_choice("Loading firmware list ...");
    update_firmware_info_text();
    releases.clear();
    chosen_release.reset();
    update_controls();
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
    if (!completed(event, releases_rf) || !chosen_platform) return;
    parse_releases(releases_rf->data());
}

void MainFrame::parse_releases(catalog::SharedBytes data) {
    std::thread([this, data, link = link_, list = releases_rf, build = chosen_platform->build,
                 name = chosen_platform->name] {
        auto parsed = catalog::VarnixRelease::loads(text_of(data), build, name);
        link->call([this, list, parsed = std::move(parsed)] {
            // Superseded (another platform, the prompt, a reload) while it was parsed.
            if (list != releases_rf || !chosen_platform) return;
            releases = parsed;
            std::vector<std::string> versions{"-- Select Firmware --"};
            for (const auto& release : releases) versions.push_back(release.version);
            set_items(firmware_choice, versions);
            firmware_choice->Enable();
        });
    }).detach();
}

void MainFrame::on_release_selected(wxCommandEvent& event) {
    const int s = event.GetSelection();
    std::optional<catalog::VarnixRelease> chosen;
    if (s >= 1 && s <= static_cast<int>(releases.size())) chosen = releases[static_cast<size_t>(s - 1)];
    if (chosen != firmware_release) cancel_package_download("Download stopped: the release changed.");
    chosen_release = chosen;
    update_firmware_info_text(chosen_release ? std::optional(chosen_release->info_text()) : std::nullopt);
    if (activity == Activity::idle && chosen_release) {
        set_status(wxString::FromUTF8("Ready to flash " + chosen_release->platform_name + " " + chosen_release->version +
                                      ": press \"Flash Varnix Firmware\"."));
    }
    update_controls();
}

void MainFrame::update_firmware_info_text(const std::optional<std::string>& text) {
    // Catalog text is shown as it stands: no "&" mnemonics. relayout() wraps it to the
    // width of its area and makes room for it.
    firmware_info_label_ = text ? wxString::FromUTF8(*text) : wxString("\n\n\n\n\n");
    relayout();
}

}  // namespace gui
