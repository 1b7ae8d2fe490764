// The main window's catalog handlers: platform and release lists, the release description.
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <thread>
#include <unordered_map>

#include "catalog/catalog_urls.hpp"
#include "catalog/url.hpp"
#include "gui/catalog_choice.hpp"
#include "gui/main_frame.hpp"
#include "gui/next_steps.hpp"
#include "gui/remote_file_event.hpp"
#include "gui/window_link.hpp"

namespace gui {
namespace {

// The view borrows the bytes and doesn't own them, so the caller must hold the SharedBytes for as
// long as the view is read. Both parse workers do this by capturing data by value. A null pointer
// gives an empty view.
std::string_view text_of(const catalog::SharedBytes& data) {
    return data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size()) : std::string_view();
}

// Hands a catalog fetch's failure to the window.
class CatalogFetchObserver : public catalog::FetchObserver {
public:
    using OnFailure = std::function<void(const std::string&)>;
    CatalogFetchObserver(std::shared_ptr<WindowLink> link, OnFailure on_failure)
        : link_(std::move(link)), on_failure_(std::move(on_failure)) {}
    // The callback and the message are copied into the posted closure, so the call still works if
    // this observer is gone by the time it runs.
    void failed(const std::string& message) override {
        link_->call([on_failure = on_failure_, message] { on_failure(message); });
    }

private:
    std::shared_ptr<WindowLink> link_;
    OnFailure on_failure_;
};

// A list's labels and records, made on a worker so that the window thread only takes them.
template <typename Record>
struct ParsedList {
    // Moved into the frame's own vector by the closure that takes the result, so this is not to be
    // read after that.
    std::vector<Record> records;
    std::shared_ptr<const CatalogChoice::Items> labels;
    // A non-empty document text tells an unreadable list from one that is merely empty; skipped
    // counts the entries left out of a list that was read.
    catalog::LoadProblems problems;
};

// The prompt takes index 0, so the label at index i belongs to records[i - 1]. The selection
// handlers subtract one on the strength of this, so a label must neither be dropped nor moved
// without its record.
template <typename Record, typename Label>
std::shared_ptr<const CatalogChoice::Items> labels_of(const char* prompt, const std::vector<Record>& records,
                                                      Label label) {
    auto labels = std::make_shared<CatalogChoice::Items>();
    labels->reserve(records.size() + 1);
    labels->push_back(prompt);
    for (const auto& record : records) labels->push_back(label(record));
    return labels;
}

// Begins with a space so that it can follow a finished sentence directly: 0 adds nothing, 1 gives
// "1 entry ... is left out" and 3 gives "3 entries ... are left out".
std::string skipped_note(size_t skipped) {
    if (skipped == 0) return "";
    return " (" + std::to_string(skipped) + (skipped == 1 ? " entry" : " entries") +
           " of the list could not be read and " + (skipped == 1 ? "is" : "are") + " left out: see the console.)";
}

}  // namespace

// Everything derived from the old catalog is dropped before the new fetch starts, so no choice can
// point into a list that is about to be replaced.
void MainFrame::download_platforms() {
    ++catalog_generation_;  // a list still being parsed no longer counts
    catalog::flush_cache();
    platforms.clear();
    chosen_platform.reset();
    set_platform_info("");
    platform_choice->Disable();
    platform_choice->set_items({"Loading platforms ..."});
    // Cancelling alone is not enough: with the pointer reset as well, a late failure or a release
    // list still being parsed no longer matches releases_rf and is ignored.
    if (releases_rf) releases_rf->cancel();
    releases_rf.reset();
    releases.clear();
    chosen_release.reset();
    show_prompt_only_firmware_choice("");
    update_firmware_info_text();
    cancel_package_download("Download stopped: the catalog was reloaded.");
    if (activity == Activity::idle) set_status(wxString::FromUTF8("Loading the firmware catalog\u2026"));
    update_controls();
    // Held weakly so that the callback does not itself keep the file alive. If the file has gone,
    // lock() gives null and on_catalog_failed returns at once.
    std::weak_ptr<catalog::RemoteFile> fetch = platforms_rf;
    platforms_rf->set_observer(std::make_shared<CatalogFetchObserver>(
        link_, [this, fetch](const std::string& message) { on_catalog_failed(fetch.lock(), message); }));
    platforms_rf->get(true);
}

void MainFrame::show_prompt_only_firmware_choice(const char* item) {
    firmware_choice->Disable();
    firmware_choice->set_items({item});
}

// Decides by identity which fetch failed. A file that is neither the current platform fetch nor
// the current release fetch was replaced meanwhile, and its failure must not disturb the lists now
// shown.
void MainFrame::on_catalog_failed(const std::shared_ptr<catalog::RemoteFile>& file, const std::string& message) {
    if (!file) return;
    if (file == platforms_rf) {
        platform_choice->set_items({""});
        platform_choice->Disable();
    } else if (file == releases_rf) {
        show_prompt_only_firmware_choice("");
    } else {
        return;  // superseded
    }
    const std::string reason = plain_reason(message);
    // The server answered with an error: the connection works, the catalog does not.
    const bool server_error = reason.rfind("HTTP error", 0) == 0;
    show_catalog_failure(reason, server_error ? CatalogProblem::server : CatalogProblem::connection);
}

void MainFrame::show_catalog_failure(const std::string& reason, CatalogProblem problem) {
    if (activity != Activity::idle) return;  // the run's status stays; the console has the line
    std::string next;
    switch (problem) {
        case CatalogProblem::connection: next = next_step::CATALOG_CONNECTION; break;
        case CatalogProblem::server: next = next_step::CATALOG_SERVER; break;
        case CatalogProblem::content: next = next_step::CATALOG_CONTENT; break;
    }
    set_status(wxString::FromUTF8("Could not load the firmware catalog: " + reason + ". " + next),
               status_failure_colour());
}

void MainFrame::on_platforms_downloaded(RemoteFileEvent& event) {
    if (!completed(event, platforms_rf)) return;
    parse_platforms(platforms_rf->data());
}

// The frame's members are read here, before the thread starts, or in the posted closure; the
// worker itself uses only its captured copies. Keep it so when adding code, since the thread is
// detached and nothing waits for it.
void MainFrame::parse_platforms(catalog::SharedBytes data) {
    std::thread([this, data, link = link_, generation = catalog_generation_] {
        auto parsed = std::make_shared<ParsedList<catalog::VarnixPlatform>>();
        parsed->records = catalog::VarnixPlatform::loads(text_of(data), &parsed->problems);
        // Every entry can be told apart: a nameless one says so, a repeated name is numbered.
        std::unordered_map<std::string, int> seen;
        parsed->labels = labels_of("-- Select Platform --", parsed->records,
                                   [&seen](const catalog::VarnixPlatform& platform) {
                                       const std::string name =
                                           platform.name.empty() ? "(a platform without a name)" : platform.name;
                                       // A new key starts at 0, so the first use counts 1 and
                                       // keeps the bare name. Two platforms called "A" become "A"
                                       // and "A (2)"; two nameless ones are numbered the same way.
                                       const int n = ++seen[name];
                                       return n == 1 ? name : name + " (" + std::to_string(n) + ")";
                                   });
        link->call([this, generation, parsed] {
            // A reload fetches through the same platforms_rf object, so comparing pointers could
            // not expose an old result. The counter does: a parse begun at generation 4 is dropped
            // once a reload has made it 5.
            if (generation != catalog_generation_) return;
            platforms = std::move(parsed->records);
            if (platforms.empty()) {
                platform_choice->set_items({""});
                platform_choice->Disable();
                show_catalog_failure(parsed->problems.document.empty()
                                         ? std::string("the platform list names no platforms")
                                         : "the platform list cannot be read: " + parsed->problems.document,
                                     CatalogProblem::content);
                return;
            }
            platform_choice->set_items(parsed->labels);
            set_catalog_controls_enabled();
            if (activity == Activity::idle) {
                set_status(wxString::FromUTF8("Choose a platform and a firmware release, then press \"Flash Varnix "
                                              "Firmware\"." +
                                              skipped_note(parsed->problems.skipped)));
            }
        });
    }).detach();
}

// With three platforms, selections 1 to 3 map to platforms[0] to platforms[2]. The prompt at 0 and
// wxNOT_FOUND at -1 fall through to the clearing below.
void MainFrame::on_platform_selected(wxCommandEvent& event) {
    const int s = event.GetSelection();
    cancel_package_download("Download stopped: the platform changed.");
    if (s >= 1 && s <= static_cast<int>(platforms.size())) {
        chosen_platform = platforms[static_cast<size_t>(s - 1)];
        set_platform_info(wxString::FromUTF8(chosen_platform->description));
        download_releases();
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

// Expects chosen_platform to be set already. The old releases and choice are emptied first, so the
// controls are updated with nothing left over from the previous platform.
void MainFrame::download_releases() {
    if (!chosen_platform) return;
    show_prompt_only_firmware_choice("Loading firmware list ...");
    update_firmware_info_text();
    releases.clear();
    chosen_release.reset();
    update_controls();
    std::string url;
    try {
        // Resolved against the platform list's own address, so an entry may give its release list
        // as a relative path.
        url = catalog::resolve_url(platforms_rf->url(), chosen_platform->url);
    } catch (const std::exception& e) {
        say("Unexpected error: {}", e.what());
        show_prompt_only_firmware_choice("");
        show_catalog_failure(std::string("the release list's address is malformed (") + e.what() + ")",
                             CatalogProblem::content);
        return;
    }
    if (releases_rf) releases_rf->cancel();
    // Each request gets a new file object, and its pointer serves as the request's identity in
    // on_catalog_failed and parse_releases.
    releases_rf = make_remote_file(url, EVT_DOWNLOAD_RELEASES());
    std::weak_ptr<catalog::RemoteFile> fetch = releases_rf;
    // Set before get() so that a failure during the fetch already has somewhere to go.
    releases_rf->set_observer(std::make_shared<CatalogFetchObserver>(
        link_, [this, fetch](const std::string& message) { on_catalog_failed(fetch.lock(), message); }));
    if (activity == Activity::idle) {
        set_status(wxString::FromUTF8("Loading the firmware releases of " + short_name(chosen_platform->name) +
                                      "\u2026"));
    }
    releases_rf->get(true);
}

void MainFrame::on_releases_downloaded(RemoteFileEvent& event) {
    if (!completed(event, releases_rf) || !chosen_platform) return;
    parse_releases(releases_rf->data());
}

// The platform's fields are copied because chosen_platform may change or be reset while the worker
// runs. Holding list as a shared pointer also keeps the old file alive, so a newer one cannot
// reuse its address and pass the comparison below by accident. The full name goes to the loader,
// the short title to the status texts.
void MainFrame::parse_releases(catalog::SharedBytes data) {
    std::thread([this, data, link = link_, list = releases_rf, build = chosen_platform->build,
                 name = chosen_platform->name, title = short_name(chosen_platform->name)] {
        auto parsed = std::make_shared<ParsedList<catalog::VarnixRelease>>();
        parsed->records = catalog::VarnixRelease::loads(text_of(data), build, name, &parsed->problems);
        parsed->labels = labels_of("-- Select Firmware --", parsed->records,
                                   [](const catalog::VarnixRelease& release) { return release.version; });
        link->call([this, list, parsed, name = title] {
            // Superseded (another platform, the prompt, a reload) while it was parsed.
            if (list != releases_rf || !chosen_platform) return;
            // Records and labels are replaced in the same call on the window's side, which keeps
            // selection indexes and releases in step.
            releases = std::move(parsed->records);
            if (releases.empty()) {
                show_prompt_only_firmware_choice("");
                show_catalog_failure(parsed->problems.document.empty()
                                         ? "the release list of " + name + " names no releases"
                                         : "the release list of " + name +
                                               " cannot be read: " + parsed->problems.document,
                                     CatalogProblem::content);
                return;
            }
            firmware_choice->set_items(parsed->labels);
            set_catalog_controls_enabled();
            if (activity == Activity::idle) {
                set_status(wxString::FromUTF8("Choose one of the " + std::to_string(releases.size()) +
                                              " firmware releases of " + name + "." +
                                              skipped_note(parsed->problems.skipped)));
            }
        });
    }).detach();
}

void MainFrame::on_release_selected(wxCommandEvent& event) {
    const int s = event.GetSelection();
    std::optional<catalog::VarnixRelease> chosen;
    if (s >= 1 && s <= static_cast<int>(releases.size())) chosen = releases[static_cast<size_t>(s - 1)];
    // Compared with firmware_release, not with the previous chosen_release: picking the release it
    // already holds lets a running download go on.
    if (chosen != firmware_release) cancel_package_download("Download stopped: the release changed.");
    chosen_release = chosen;
    if (activity == Activity::idle) clear_progress();  // the last run's bar belongs to the last run
    // With no release chosen, the empty optional clears the description and any signature line
    // under it.
    update_firmware_info_text(chosen_release ? std::optional(chosen_release->info_text()) : std::nullopt);
    if (activity == Activity::idle && chosen_release) {
        set_status(wxString::FromUTF8("Ready to flash " + release_title(*chosen_release) +
                                      ": press \"Flash Varnix Firmware\"."));
    }
    update_controls();
}

void MainFrame::update_firmware_info_text(const std::optional<std::string>& text) {
    // Catalog text is shown as it stands, from its first line.
    firmware_info_label_ = text ? bounded_text(wxString::FromUTF8(*text), DESCRIPTION_LIMIT) : wxString();
    // A signature result belongs to the description it was shown with, so new text discards it.
    signature_line.clear();
    firmware_info_text->ChangeValue(firmware_info_label_);
    firmware_info_text->ShowPosition(0);
    firmware_info_text->SetInsertionPoint(0);
}

// Builds from the stored firmware_info_label_, not from what the control shows, so a second result
// replaces the first instead of piling up below it. key_id is used only when good is true.
void MainFrame::show_signature(bool good, const std::string& detail, const std::string& key_id) {
    signature_line = good ? "Signed by the publisher key " + key_id + ": " + detail : "Not flashed: " + detail + ".";
    wxString text = firmware_info_label_;
    // Puts the signature on its own line without leaving a blank one when the description already
    // ends in a line break; with no description it comes first.
    if (!text.empty() && !text.EndsWith("\n")) text += "\n";
    // The signature line is bounded separately, so a long description does not use up its room.
    firmware_info_text->ChangeValue(text + bounded_text(wxString::FromUTF8(signature_line), DESCRIPTION_LIMIT));
    firmware_info_text->ShowPosition(0);
}

}  // namespace gui
