// The main window against a catalog served on 127.0.0.1.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/utils.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "catalog/records.hpp"
#include "flasher/boards.hpp"
#include "gui/board_list.hpp"
#include "gui/catalog_choice.hpp"
#include "gui/flashing_thread.hpp"
#include "gui/main_frame.hpp"
#include "gui/next_steps.hpp"
#include "gui/trusted_keys_dialog.hpp"
#include "gui_test_support.hpp"
#include "platform/digest.hpp"
#include "platform/forwarding_port.hpp"
#include "platform/serial.hpp"
#include "platform/testing/local_http_server.hpp"
#include "sim/sim_port.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

namespace gui {
namespace {

using gui_test::run_pending;
using gui_test::run_until;
using platform::testing::LocalHttpServer;

// Device names that the enumerator in SetUp reports although no such device exists.
// WrongPortIsReportedBeforeTheDownload depends on PORT_A being absent, so the names must stay ones
// that no real machine has.
constexpr const char* PORT_A = "/dev/qv-test-no-such-port-a";
constexpr const char* PORT_B = "/dev/qv-test-no-such-port-b";
// A port that passes the check before a run but has no board behind it: nothing listens on
// this loopback port, so opening it fails at once. (/dev/null is refused by the check: it is
// no serial port.)
constexpr const char* NOT_A_BOARD = "socket://127.0.0.1:1";

// Reads a file of the source tree as raw bytes. Binary mode matters because the zip package read
// this way is hashed and served; a file that cannot be opened gives an empty string, which then
// shows up in the comparisons that use it.
std::string read_file(const std::string& relative) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> items_of(CatalogChoice* control) { return control->items(); }

// The port box is a standard toolkit list and the catalog lists are CatalogChoice controls. The
// two overloads turn both into a vector of UTF-8 strings, so that tests can compare a whole list,
// order included, in one expectation.
std::vector<std::string> items_of(wxItemContainerImmutable* control) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < control->GetCount(); ++i) out.push_back(control->GetString(i).utf8_string());
    return out;
}

// The text without white space and without the break opportunities (U+200B) the window
// puts into long words.
std::string without_spaces(const wxString& text) {
    // The break opportunity has to be replaced while the text is still a wxString: in UTF-8 it
    // becomes three bytes, none of which std::isspace would take for white space. The cast to
    // unsigned char below is needed because std::isspace is undefined for negative values.
    wxString bare = text;
    bare.Replace(wxString(wxUniChar(0x200B)), "");
    std::string out;
    for (char c : bare.utf8_string())
        if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

// Gives each test a local HTTP server with the example catalog and a made-up list of ports. The
// window is not opened in SetUp: a test first replaces the routes or the enumerator it wants
// different and then calls open_window, as loading begins with the window.
class MainFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ports are listed in the order B, A on purpose, together with a built-in port that
        // has no USB ids. StartsWithPortsListedAndTheCatalogLoading expects the window to show A
        // before B and to leave the built-in one out.
        platform::set_port_enumerator([] {
            return std::vector<platform::PortInfo>{{PORT_B, "FT232R - FT232R", "USB VID:PID=0403:6001"},
                                                   {PORT_A, "CP2102", "USB VID:PID=10C4:EA60"},
                                                   {"/dev/ttyS0", "built-in", "n/a"}};
        });
        serve_example_catalog();
    }
    void TearDown() override {
        // A test that closes its window itself sets `frame` to nullptr, which skips this block. It
        // also runs after a failed assertion, so it can't assume that the downloads the test
        // started have ended.
        if (frame) {
            // The download threads are waited for before the window closes, so that none is still
            // at work while its window goes away. A file that was never requested is null, and one
            // without a thread has nothing to wait for.
            for (const auto& rf : {frame->platforms_rf, frame->releases_rf, frame->firmware_rf}) {
                if (rf && rf->thread()) {
                    EXPECT_TRUE(rf->thread()->wait_finished(30.0));
                }
            }
            // Close(true) cannot be vetoed, so no question about a running flash keeps the window
            // open. The toolkit deletes a top-level window later, from its event loop, which is
            // why the pending events have to run afterwards.
            frame->Close(true);
            run_pending();
        }
        ::unsetenv("VARNIX_CATALOG_URL");
        // An empty function takes the test's enumerator out again, so that it does not reach into
        // the next test.
        platform::set_port_enumerator({});
    }

    // Registers the three example files at the paths the catalog refers to. Calling it again puts
    // the examples back over routes that a test has replaced;
    // CatalogFailuresAreToldInTheStatusLine does so at the start of each round.
    void serve_example_catalog() {
        server.route("/catalog/firmware/platforms.json", read_file("examples/catalog/firmware/platforms.json"));
        server.route("/catalog/firmware/demo/releases.json", read_file("examples/catalog/firmware/demo/releases.json"));
        server.route("/varnix-demo-1.0.0.zip", read_file("examples/varnix-demo-1.0.0.zip"));
    }
    void open_window(const std::string& catalog_base) {
        ::setenv("VARNIX_CATALOG_URL", catalog_base.c_str(), 1);
        // The variable with the catalog's address is set before the window is built, because the
        // window starts to load the catalog as it opens. The raw pointer does not own the window:
        // the toolkit deletes it after Close.
        frame = new MainFrame(nullptr, WINDOW_TITLE);
    }
    // Chooses an entry as a user would. SetSelection alone changes what is shown but sends no
    // event, so the matching event is built and processed by hand; its type differs between the
    // port box, a wxComboBox, and the catalog lists. Afterwards the work that the choice queued is
    // run.
    template <typename Control>
    void select(Control* control, int index) {
        control->SetSelection(index);
        wxCommandEvent event(std::is_same_v<Control, wxComboBox> ? wxEVT_COMBOBOX : wxEVT_CHOICE, control->GetId());
        event.SetEventObject(control);
        event.SetInt(index);
        control->GetEventHandler()->ProcessEvent(event);
        run_pending();
    }
    // Presses `button`; with `settle`, also runs what the press queued.
    void press(wxButton* button, bool settle = true) {
        // The event goes straight to the button's handler and is handled before ProcessEvent
        // returns. Without `settle` the calls it deferred stay queued, which lets a test look at
        // the state in between, such as the "Loading platforms ..." entry during a catalog reload.
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
        if (settle) run_pending();
    }
    std::string console() {
        // Lines written by a worker reach the control through deferred calls, so these run first.
        // Because of that, a condition that reads the console inside run_until also moves the
        // window's work forward.
        run_pending();
        return frame->console_ctrl->GetValue().utf8_string();
    }
    int count_in_console(const std::string& needle) {
        const std::string text = console();
        int n = 0;
        // The search goes on one character after the last hit, so overlapping occurrences count
        // too. Tests use the count to tell that a line came exactly once, which a plain search
        // would not show.
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    void wait_for_platforms() {
        // The platform box is disabled while its list loads and enabled once it is there, so its
        // state is the signal to wait for. The console's text is added to a failure, since it
        // tells how far the loading came.
        ASSERT_TRUE(run_until([&] { return frame->platform_choice->IsEnabled(); })) << console();
    }
    void wait_for_releases() {
        ASSERT_TRUE(run_until([&] { return frame->firmware_choice->IsEnabled(); })) << console();
    }
    void choose_first_release() {
        // Entry 0 of both lists is the prompt, so index 1 is the first real entry. The release
        // list is not requested until a platform is chosen, hence the second wait between the two
        // selections.
        wait_for_platforms();
        select(frame->platform_choice, 1);
        wait_for_releases();
        select(frame->firmware_choice, 1);
    }

    // The control lies wholly inside the window's client area and is shown there.
    void expect_inside_window(wxWindow* control) {
        // A change of text or size may have queued a new layout; the rectangles are right only
        // after it has run.
        run_pending();
        // The client area lies below the menu bar.
        const wxRect client(frame->ClientToScreen(wxPoint(0, 0)), frame->GetClientSize());
        // Both rectangles are in screen coordinates, which makes controls in nested panels
        // comparable with the frame. Contains is true only if the whole control fits, so one that
        // is cut off at an edge fails.
        const wxRect rect = control->GetScreenRect();
        EXPECT_TRUE(control->IsShownOnScreen());
        EXPECT_TRUE(client.Contains(rect)) << "control " << rect.x << "," << rect.y << " " << rect.width << "x"
                                           << rect.height << " outside the client area " << client.x << ","
                                           << client.y << " " << client.width << "x" << client.height;
    }
    // A click at the control's centre reaches the control itself.
    void expect_clickable(wxWindow* control) {
        expect_inside_window(control);
        const wxRect rect = control->GetScreenRect();
        const wxPoint centre(rect.x + rect.width / 2, rect.y + rect.height / 2);
        // The toolkit is asked which window lies at that point of the screen. If another control
        // covered this one, that control would be returned, although this one might lie inside the
        // window and count as shown.
        EXPECT_EQ(wxFindWindowAtPoint(centre), control);
    }
    std::string status() { return frame->status_message().utf8_string(); }

    LocalHttpServer server;
    MainFrame* frame = nullptr;
};

// Looks at the window twice: right after opening, when the ports are listed and nothing of the
// catalog is there, and again when the platform list has arrived. No pending events run before the
// first look, so the answer of the server can't have been handled yet.
TEST_F(MainFrameTest, StartsWithPortsListedAndTheCatalogLoading) {
    open_window(server.url("/catalog"));
    EXPECT_EQ(frame->GetTitle(), "varnix-flasher (Based on quorvin/Ostrel Harrowflasher)");
    // Each port with its adapter's description and USB ids; the one a run would use is shown.
    EXPECT_EQ(items_of(frame->choice), (std::vector<std::string>{std::string(PORT_A) + " \u2014 CP2102 (10C4:EA60)",
                                                                 std::string(PORT_B) + " \u2014 FT232R (0403:6001)",
                                                                 "All connected boards"}));
    EXPECT_EQ(frame->choice->GetSelection(), 0);
    EXPECT_EQ(frame->_port, PORT_A);
    EXPECT_FALSE(frame->platform_choice->IsEnabled());
    EXPECT_FALSE(frame->firmware_choice->IsEnabled());
    EXPECT_FALSE(frame->flash_btn->IsEnabled());
    EXPECT_TRUE(frame->logs_btn->IsEnabled());
    EXPECT_TRUE(frame->local_package_btn->IsEnabled());
    EXPECT_FALSE(frame->stop_btn->IsEnabled()) << "nothing runs";
    EXPECT_EQ(frame->firmware_info_text->GetValue(), "");
    EXPECT_EQ(frame->reload_ports_btn->GetToolTipText(), "Reload serial device list");
    EXPECT_EQ(frame->reload_catalog_btn->GetToolTipText(), "Reload platforms and firmware releases");
    EXPECT_EQ(frame->reload_ports_btn->GetBitmapLabel().GetSize(), wxSize(24, 24));

    // The expected sizes are worked out from the font in use, as the window does it, so the test
    // holds for different font settings. With a factor of 1.25 the client area is 906 x 812, since
    // the fractions of 906.25 and 812.5 are cut off.
    const double f = MainFrame::size_factor(frame->GetTextExtent("MMMMMMMMMM").GetWidth());
    EXPECT_EQ(frame->GetClientSize(), wxSize(static_cast<int>(725 * f), static_cast<int>(650 * f)));
    EXPECT_EQ(frame->GetMinClientSize(), wxSize(static_cast<int>(640 * f), static_cast<int>(480 * f)))
        << "the controls fit the window's minimum";

    wait_for_platforms();
    EXPECT_EQ(items_of(frame->platform_choice),
              (std::vector<std::string>{"-- Select Platform --", "Varnix Demo Board (ESP32)"}));
    EXPECT_EQ(frame->platform_choice->GetSelection(), 0);
    // The exact text shows that opening the window fetched the platform list and nothing else:
    // release lists wait for a platform to be chosen.
    EXPECT_EQ(console(), "Downloading " + server.url("/catalog/firmware/platforms.json") + "\n");
}

TEST_F(MainFrameTest, SizeFactorFollowsTheFont) {
    // The factor goes up in steps instead of growing with the width. Each step is tested at its
    // first width and at the one just below: 149 and 150, 179 and 180, 239 and 240. No window is
    // opened, as the function is static.
    const std::pair<int, double> cases[] = {{100, 1.0}, {149, 1.0}, {150, 1.25}, {179, 1.25},
                                            {180, 1.5}, {200, 1.5}, {239, 1.5},  {240, 2.0}};
    for (auto [width, factor] : cases) EXPECT_EQ(MainFrame::size_factor(width), factor) << width;
    // The cast drops the fraction: 725 * 1.5 is 1087.5 and becomes 1087. The window's expected
    // size is computed with the same cast in the first test.
    EXPECT_EQ(static_cast<int>(725 * 1.5), 1087);
    EXPECT_EQ(static_cast<int>(650 * 1.5), 975);
}

TEST_F(MainFrameTest, ExampleCatalogLeadsToAFlashableRelease) {
    open_window(server.url("/catalog"));
    wait_for_platforms();
    select(frame->platform_choice, 1);
    EXPECT_EQ(frame->platform_info_text->GetValue(), "ESP32 development board with the Varnix demo firmware.");
    wait_for_releases();
    EXPECT_EQ(items_of(frame->firmware_choice), (std::vector<std::string>{"-- Select Firmware --", "1.0.0"}));
    EXPECT_FALSE(frame->flash_btn->IsEnabled());

    select(frame->firmware_choice, 1);
    EXPECT_TRUE(frame->flash_btn->IsEnabled());
    ASSERT_TRUE(frame->chosen_release);
    EXPECT_EQ(frame->chosen_release->platform_build, "DEMO");
    // The window puts break opportunities into long words, so the shown text and the release's own
    // text are compared without them and without white space.
    EXPECT_EQ(without_spaces(frame->firmware_info_text->GetValue()), without_spaces(frame->chosen_release->info_text()));
    EXPECT_NE(frame->firmware_info_text->GetValue().Find("Platform: Varnix Demo Board (ESP32)"), wxNOT_FOUND);

    // The example catalog carries the example package's real digest.
    const std::string package = read_file("examples/varnix-demo-1.0.0.zip");
    // Ties two example files together: when the package is built anew, the digest in the example
    // catalog has to be updated with it, or this expectation fails.
    EXPECT_EQ(frame->chosen_release->sha256,
              platform::to_hex(platform::sha256({reinterpret_cast<const uint8_t*>(package.data()), package.size()})));
}

// Going back to the prompt must undo both choices and not just the platform's. The release list
// then holds a single empty entry and is disabled, which is also the state that the tests of
// failed and superseded lists expect.
TEST_F(MainFrameTest, PromptItemEmptiesTheReleaseChoice) {
    open_window(server.url("/catalog"));
    choose_first_release();
    select(frame->platform_choice, 0);
    EXPECT_FALSE(frame->chosen_platform);
    EXPECT_FALSE(frame->chosen_release);
    EXPECT_EQ(items_of(frame->firmware_choice), (std::vector<std::string>{""}));
    EXPECT_FALSE(frame->firmware_choice->IsEnabled());
    EXPECT_FALSE(frame->flash_btn->IsEnabled());
    EXPECT_EQ(frame->platform_info_text->GetValue(), "");
    EXPECT_EQ(frame->firmware_info_text->GetValue(), "");
}

TEST_F(MainFrameTest, ReleaseListsComeFromTheCacheUntilACatalogReload) {
    open_window(server.url("/catalog"));
    choose_first_release();
    // The console prints one line per fetch, so counting the line for the release list tells a
    // fetch from a cache hit. The count stays at 1 when the platform is chosen again and reaches 2
    // after the catalog has been reloaded.
    const std::string releases_line = "Downloading " + server.url("/catalog/firmware/demo/releases.json");
    select(frame->platform_choice, 0);
    select(frame->platform_choice, 1);
    // A cache hit completes without a fetch.
    wait_for_releases();
    EXPECT_EQ(count_in_console(releases_line), 1);

    // Pressed without running the queue, because the loading entry exists only until the answer
    // has been handled. With the queue run at once, a fast local server could replace it before
    // the next line looks.
    press(frame->reload_catalog_btn, false);
    EXPECT_EQ(items_of(frame->platform_choice), (std::vector<std::string>{"Loading platforms ..."}));
    EXPECT_FALSE(frame->platform_choice->IsEnabled());
    EXPECT_FALSE(frame->flash_btn->IsEnabled());
    wait_for_platforms();
    select(frame->platform_choice, 1);
    wait_for_releases();
    EXPECT_EQ(count_in_console(releases_line), 2);
}

// A catalog whose release digests the test chooses.
void serve_release_with_digest(LocalHttpServer& server, const std::string& sha256) {
    // Replaces the example's release list by one release that refers to the same package, so the
    // download works and the digest alone decides what follows. The test must call this before the
    // window asks for the list.
    server.route("/catalog/firmware/demo/releases.json",
                 R"({"releases": [{"version": "9.9", "url": "/varnix-demo-1.0.0.zip", "sha256": ")" + sha256 + "\"}]}");
}

TEST_F(MainFrameTest, DigestMismatchFlashesNothing) {
    serve_release_with_digest(server, std::string(64, '0'));
    open_window(server.url("/catalog"));
    choose_first_release();
    // Set directly, past the port box. The address passes the check before a run, so the download
    // goes ahead, and the test can then show that the digest and not the port stopped the flash.
    frame->_port = NOT_A_BOARD;
    frame->console_ctrl->AppendText("old text\n");
    press(frame->flash_btn);
    ASSERT_TRUE(run_until([&] { return count_in_console("sha256 ") == 1; })) << console();
    const std::string package = read_file("examples/varnix-demo-1.0.0.zip");
    const std::string digest =
        platform::to_hex(platform::sha256({reinterpret_cast<const uint8_t*>(package.data()), package.size()}));
    // Compared as a whole: the "old text" line put in before must be gone, the digest shown is the
    // one computed from the package, and nothing follows the error.
    EXPECT_EQ(console(), "Retrieving firmware\nDownloading " + server.url("/varnix-demo-1.0.0.zip") + "\nsha256 " +
                             digest + " CHECKSUM ERROR\n");
    EXPECT_FALSE(port_claims().in_use(NOT_A_BOARD)) << "no worker was started";
    EXPECT_TRUE(frame->flash_btn->IsEnabled());
    EXPECT_EQ(frame->activity, MainFrame::Activity::idle);

    // The outcome is readable where it is shown: a red status line, wrapped inside the window
    // (the digests too), also at the window's minimum size, and console lines that wrap
    // instead of running past the right edge.
    for (const bool minimum : {false, true}) {
        // The first round looks at the window in its opening size, the second at its minimum,
        // where the long digests need more lines to fit.
        if (minimum) {
            frame->SetClientSize(frame->GetMinClientSize());
            // A condition that is never true turns run_until into a plain wait of half a second
            // during which events are handled, so the new layout is finished before it is
            // measured. Other tests below wait in the same way.
            run_until([] { return false; }, 0.5);
        }
        EXPECT_NE(without_spaces(frame->status_text->GetValue()).find(digest), std::string::npos);
        EXPECT_NE(without_spaces(frame->status_text->GetValue()).find("Nothingwasflashed."), std::string::npos);
        EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());
        expect_inside_window(frame->status_text);
        // A text control whose content needs more width than it has would be cut off or widen the
        // window. Its needed width staying within its actual width shows that the digests were
        // wrapped.
        EXPECT_LE(frame->status_text->GetEffectiveMinSize().GetWidth(), frame->status_text->GetSize().GetWidth());
    }
    EXPECT_FALSE(frame->console_ctrl->HasFlag(wxHSCROLL)) << "long console lines wrap";
}

TEST_F(MainFrameTest, UpperCaseCatalogDigestMatchesAndStartsTheRun) {
    const std::string package = read_file("examples/varnix-demo-1.0.0.zip");
    // The second argument asks for upper-case digits. The catalog's digest and the computed one
    // then differ in case alone, and the run has to go on past the check.
    const std::string digest =
        platform::to_hex(platform::sha256({reinterpret_cast<const uint8_t*>(package.data()), package.size()}), true);
    serve_release_with_digest(server, digest);
    open_window(server.url("/catalog"));
    choose_first_release();
    frame->_port = NOT_A_BOARD;
    press(frame->flash_btn);
    ASSERT_TRUE(run_until([&] { return count_in_console("sha256 ") == 1; })) << console();
    EXPECT_EQ(count_in_console(" OK\n"), 1) << console();
    // The worker runs on the chosen port, which has no board behind it, and reports that.
    ASSERT_TRUE(run_until([&] { return frame->activity == MainFrame::Activity::idle; }, 60.0)) << console();
    // The console carries the worker's error in its raw form, while the status line must put it in
    // words. The two are therefore checked for opposite things: "Unexpected error" belongs to the
    // console and must not get into the status.
    EXPECT_EQ(count_in_console(std::string("Using '") + NOT_A_BOARD + "' as serial port."), 1) << console();
    EXPECT_EQ(count_in_console("Unexpected error: "), 1) << console();
    EXPECT_EQ(status().find("Unexpected error"), std::string::npos) << status();
    EXPECT_NE(status().find("could not connect to the board"), std::string::npos) << status();
}

TEST_F(MainFrameTest, FlashesTheExamplePackageOntoTheVirtualBoard) {
    sim::register_sim_scheme();
    open_window(server.url("/catalog"));
    choose_first_release();
    frame->_port = "sim://esp32";
    press(frame->flash_btn);
    // The wait ends when the log monitor announces itself, which comes after the writing and
    // verifying. Four minutes leave room for slow builds; a normal run returns as soon as the line
    // is there.
    ASSERT_TRUE(run_until([&] { return count_in_console("Showing logs:") == 1; }, 240.0)) << console();
    const std::string text = console();
    EXPECT_EQ(count_in_console(" OK\n"), 1) << text;
    EXPECT_EQ(count_in_console("Using 'sim://esp32' as serial port."), 1) << text;
    EXPECT_EQ(count_in_console("Unexpected error"), 0) << text;
    EXPECT_EQ(count_in_console("Hash of data verified."), 3) << text;
    EXPECT_NE(text.find("Done! Flashing is complete!"), std::string::npos) << text;
    // The run ends in the log monitor; the virtual board's port closes after its boot log,
    // which ends the worker and frees the port.
    ASSERT_TRUE(run_until([&] { return !port_claims().in_use("sim://esp32"); }, 60.0)) << console();
    EXPECT_EQ(count_in_console("Serial port closed!"), 1) << console();
}

TEST_F(MainFrameTest, ABusyPortIsRefusedBeforeAnythingIsDownloaded) {
    open_window(server.url("/catalog"));
    choose_first_release();
    // The test claims the port itself, as another run in the same process would. Both buttons must
    // then refuse it without touching the claim.
    ASSERT_TRUE(port_claims().claim(PORT_A));
    for (wxButton* button : {frame->logs_btn, frame->flash_btn}) {
        press(button);
        // The message appears once after the second button too, so each press started with a
        // cleared console. The same clearing explains why no "Downloading" line is left from the
        // loading of the catalog.
        EXPECT_EQ(count_in_console(std::string("Serial port '") + PORT_A + "' is still in use"), 1) << console();
        EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());
        EXPECT_EQ(frame->activity, MainFrame::Activity::idle);
    }
    EXPECT_EQ(count_in_console("Downloading"), 0) << console();
    for (const auto& path : server.requested()) EXPECT_EQ(path.find(".zip"), std::string::npos) << path;
    // The claims are shared by the whole process and outlive the window, so a claim left here
    // would make the port look busy to the tests that follow.
    port_claims().release(PORT_A);
}

TEST_F(MainFrameTest, PortChoiceAndReload) {
    open_window(server.url("/catalog"));
    select(frame->choice, 1);
    EXPECT_EQ(frame->_port, PORT_B);
    platform::set_port_enumerator([] { return std::vector<platform::PortInfo>{}; });
    press(frame->reload_ports_btn);
    // With no adapter the list is empty, without even the entry for all boards. The port chosen
    // before stays in use and stays visible as the box's text, so a board unplugged for a moment
    // does not lose its choice.
    EXPECT_EQ(items_of(frame->choice), (std::vector<std::string>{}));
    EXPECT_EQ(frame->_port, PORT_B) << "the chosen port is kept";
    EXPECT_EQ(frame->choice->GetValue(), PORT_B) << "and shown";
}

TEST_F(MainFrameTest, NoPortAtStartUntilAReloadFindsOne) {
    // Replaces the ports of SetUp before the window opens, as the window reads the list while it
    // is built. `_port` then holds no value, which is different from holding an empty name.
    platform::set_port_enumerator([] { return std::vector<platform::PortInfo>{}; });
    open_window(server.url("/catalog"));
    EXPECT_EQ(items_of(frame->choice), (std::vector<std::string>{}));
    EXPECT_FALSE(frame->_port);
    platform::set_port_enumerator([] {
        return std::vector<platform::PortInfo>{{PORT_A, "CP2102", "USB VID:PID=10C4:EA60"}};
    });
    press(frame->reload_ports_btn);
    EXPECT_EQ(items_of(frame->choice),
              (std::vector<std::string>{std::string(PORT_A) + " \u2014 CP2102 (10C4:EA60)", "All connected boards"}));
    EXPECT_EQ(frame->choice->GetSelection(), 0);
    EXPECT_EQ(frame->_port, PORT_A);
}

TEST_F(MainFrameTest, FlashButtonClearsTheConsoleFirst) {
    open_window(server.url("/catalog"));
    wait_for_platforms();
    frame->console_ctrl->AppendText("earlier output\n");
    press(frame->flash_btn);
    EXPECT_EQ(console(), "") << "no release chosen: cleared, and nothing fetched";
}

// Every way the catalog can fail ends in the status line, in words, with the lists
// disabled and empty.
constexpr const char* RELOAD_BUTTON =
    "press \"Reload platforms and firmware releases\" (the button beside the release box)";
// This and the two texts below are the beginnings of the advice for the three kinds of failure: no
// connection, a refusal by the server, and content that cannot be used. The table points to these
// very constants, and a comparison further down relies on it.
constexpr const char* CONNECTION = "Check the internet connection, then press \"Reload platforms";
constexpr const char* SERVER = "The catalog server refused the list: press \"Reload platforms";
constexpr const char* CONTENT = "The catalog server sent a list this installer cannot use (not the connection's fault)";

TEST_F(MainFrameTest, CatalogFailuresAreToldInTheStatusLine) {
    int closed_port;
    {
        // The system hands out a port number, and the server is gone at the end of this block. The
        // number then belongs to an address where nothing listens, so connecting to it is refused
        // at once.
        LocalHttpServer closed;
        closed_port = closed.port();
    }
    const std::string platforms_path = "/catalog/firmware/platforms.json";
    const std::string releases_path = "/catalog/firmware/demo/releases.json";
    // One row per way to fail. An empty body leaves the example's answer in place, so a row breaks
    // one of the two lists; `http_status` applies to the replaced list and stays 200 unless the
    // row names another. The rows for release lists need a platform to be chosen first.
    const struct {
        const char* what;
        bool server_down;
        std::string platforms;  // "" keeps the example's
        std::string releases;
        const char* reason;     // in the status after "Could not load the firmware catalog: "
        bool platforms_listed;  // the failure comes with the release list
        const char* next;       // the next step the status names
        int http_status = 200;
    } cases[] = {
        {"server down", true, "", "", "", false, CONNECTION},
        {"malformed platforms", false, "{\"platforms\": [", "", "the platform list cannot be read: it is not valid JSON", false, CONTENT},
        {"platforms not a list", false, "{\"platforms\": 5}", "",
         "the platform list cannot be read: it is not a list of the expected form", false, CONTENT},
        {"wrongly typed platforms", false, R"({"platforms": [{"name": 1.5, "url": "demo/releases.json"}]})", "",
         "the platform list names no platforms", false, CONTENT},
        {"empty platform list", false, R"({"platforms": []})", "", "the platform list names no platforms", false, CONTENT},
        {"malformed releases", false, "", "{\"releases\": [{", 
         "the release list of Varnix Demo Board (ESP32) cannot be read: it is not valid JSON", true, CONTENT},
        {"wrongly typed releases", false, "", R"({"releases": [{"version": "1", "url": ["x"], "sha256": "00"}]})",
         "the release list of Varnix Demo Board (ESP32) names no releases", true, CONTENT},
        {"platforms 404", false, "gone", "", "HTTP error: 404", false, SERVER, 404},
        {"releases 500", false, "", "broken", "HTTP error: 500", true, SERVER, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous round may have replaced either route, so both are put back before this
        // round's answer goes in.
        serve_example_catalog();
        const auto answer = [&](const std::string& body) {
            return LocalHttpServer::Response{c.http_status, c.http_status == 200 ? "OK" : "Failed", body, {}, {}};
        };
        if (!c.platforms.empty()) server.route(platforms_path, answer(c.platforms));
        if (!c.releases.empty()) server.route(releases_path, answer(c.releases));
        open_window(c.server_down ? "http://127.0.0.1:" + std::to_string(closed_port) : server.url("/catalog"));
        if (c.platforms_listed) {
            wait_for_platforms();
            select(frame->platform_choice, 1);
        }
        // rfind with position 0 looks at the very start of the text, so a result of 0 means
        // "begins with". The other tests of the status line use the same form.
        ASSERT_TRUE(run_until([&] { return status().rfind("Could not load the firmware catalog: ", 0) == 0; }))
            << status() << "\n" << console();
        EXPECT_NE(status().find(c.reason), std::string::npos) << status();
        EXPECT_NE(status().find(c.next), std::string::npos) << status();
        EXPECT_NE(status().find(RELOAD_BUTTON), std::string::npos) << "the icon-only button by its tool-tip";
        // The advice to check the connection must appear exactly when the connection failed. The
        // right side compares pointers and not texts, which works because the rows store the
        // constant CONNECTION itself; a row with its own copy of the text would not match.
        EXPECT_EQ(status().find("Check the internet", 0) != std::string::npos, c.next == CONNECTION) << status();
        EXPECT_EQ(status().find("Unexpected error"), std::string::npos) << status();
        EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());
        EXPECT_FALSE(frame->firmware_choice->IsEnabled());
        EXPECT_EQ(items_of(frame->firmware_choice), (std::vector<std::string>{""}));
        EXPECT_FALSE(frame->flash_btn->IsEnabled());
        // A failed release list leaves the platforms usable, so another one can be chosen. When
        // the platform list itself failed, both boxes are disabled and show one empty entry.
        EXPECT_EQ(frame->platform_choice->IsEnabled(), c.platforms_listed);
        if (!c.platforms_listed) {
            EXPECT_EQ(items_of(frame->platform_choice), (std::vector<std::string>{""}));
        }
        EXPECT_TRUE(frame->reload_catalog_btn->IsEnabled()) << "the way out stays open";
        frame->Close(true);
        run_pending();
        // Each round opens its own window. Clearing the pointer after the close keeps TearDown
        // away from a window that is already deleted.
        frame = nullptr;
    }
}

TEST_F(MainFrameTest, WronglyTypedEntriesAreLeftOutWithANote) {
    server.route("/catalog/firmware/demo/releases.json",
                 R"({"releases": [{"version": "1", "url": "a.zip", "sha256": "00", "description": {"x": 1}},
                                  {"version": 2.5, "url": "b.zip", "sha256": "00"}]})");
    open_window(server.url("/catalog"));
    wait_for_platforms();
    select(frame->platform_choice, 1);
    wait_for_releases();
    // The two entries are wrong in different degrees. A description of the wrong type costs the
    // first one its description and no more, while a version that is not text removes the second
    // from the list.
    EXPECT_EQ(items_of(frame->firmware_choice), (std::vector<std::string>{"-- Select Firmware --", "1"}));
    EXPECT_NE(status().find("1 entry of the list could not be read and is left out: see the console."),
              std::string::npos)
        << status();
    // Both problems are named in the console, but the status counts one entry, as the release with
    // the dropped description is still offered.
    EXPECT_EQ(count_in_console("Warning: release entry skipped: \"version\" is a fractional number, not text."), 1);
    EXPECT_EQ(count_in_console("Warning: release '1': \"description\" is an object, not text; it is left out."), 1);
}

// ---- a virtual board whose flash writes the test can hold ----

// Holds the run's thread at the n-th compressed flash data block (a SLIP frame that starts
// with the request opcode 0x11) until the test lets it go on.
class FlashGate {
public:
    // Sets the block to stop at and lets a thread that is being held go on. The number counts from
    // the gate's first block and not from this call: a thread held at block 2 runs up to block 3
    // after hold_at(3), and a number already passed has no effect.
    void hold_at(int block) {
        std::lock_guard lock(mutex_);
        hold_at_ = block;
        held_ = false;
        changed_.notify_all();
    }
    // The block count starts at 0 and goes up, so it can't become -1: a held thread is let go and
    // no later one is stopped.
    void release_all() { hold_at(-1); }
    bool held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void on_write(std::span<const uint8_t> data) {
        // Looks at the first three bytes of a write: the frame's start, the request marker and the
        // opcode. Other commands, and writes shorter than that, pass without being counted.
        if (data.size() < 3 || data[0] != 0xC0 || data[1] != 0x00 || data[2] != 0x11) return;
        std::unique_lock lock(mutex_);
        if (++blocks_ != hold_at_) return;
        held_ = true;
        changed_.notify_all();
        // Waiting gives up the mutex, so the test can meanwhile ask held() or call hold_at from
        // the window's thread. The condition guards against a wake-up without a cause: the thread
        // stays until held_ has been cleared.
        changed_.wait(lock, [&] { return !held_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Counts the data blocks of all ports that share this gate. With several boards flashing at
    // once, block 2 is the second one overall and may come from either thread.
    int blocks_ = 0;
    int hold_at_ = -1;
    bool held_ = false;
};

// Puts a FlashGate in front of another port. The gate is asked before the data is passed on, so a
// block that is being held has not reached the board, and the progress shown at that moment covers
// the blocks before it.
class GatedPort : public platform::ForwardingPort {
public:
    GatedPort(platform::SerialPortPtr port, std::shared_ptr<FlashGate> gate)
        : ForwardingPort(std::move(port)), gate_(std::move(gate)) {}
    void write(std::span<const uint8_t> data) override {
        gate_->on_write(data);
        inner_->write(data);
    }

private:
    std::shared_ptr<FlashGate> gate_;
};

// "sim://" boards whose flash writes pass `gate`, for as long as the guard lives.
struct GatedSimBoards {
    explicit GatedSimBoards(std::shared_ptr<FlashGate> gate) : gate_(std::move(gate)) {
        platform::register_serial_scheme("sim", [gate = gate_](const std::string& url, unsigned baud) {
            return std::make_shared<GatedPort>(sim::open_sim_port(url, baud), gate);
        });
    }
    ~GatedSimBoards() {
        // Releasing comes first: if an assertion ends the test while a block is held, the worker
        // would otherwise wait forever and the window could not finish its run. After that the
        // plain virtual board takes the scheme back.
        gate_->release_all();
        sim::register_sim_scheme();
    }
    std::shared_ptr<FlashGate> gate_;
};

// A TCP peer that stays attached: it greets every connection with one log line and keeps
// it open until the server goes (a board whose adapter is never unplugged).
class AttachedBoardServer {
public:
    AttachedBoardServer() {
        listener_ = platform::testing::open_loopback_listener(4, port_);
        thread_ = std::thread([this] {
            while (!stop_) {
                // The wait for a connection is limited to 20 milliseconds so that the loop looks
                // at stop_ again even when nobody connects; the destructor's join depends on it.
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const int connection = ::accept(listener_, nullptr, nullptr);
                if (connection < 0) continue;
                const char greeting[] = "I (31) boot: attached board\r\n";
                // MSG_NOSIGNAL keeps a peer that has already gone from ending the test process
                // with SIGPIPE. The size is reduced by one to leave out the literal's closing zero
                // byte.
                [[maybe_unused]] auto sent = ::send(connection, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
                std::lock_guard lock(mutex_);
                connections_.push_back(connection);
            }
        });
    }
    ~AttachedBoardServer() {
        // The thread is stopped and joined before any socket is closed, so it can neither poll a
        // closed listener nor add to the list while the list is walked.
        stop_ = true;
        thread_.join();
        for (int c : connections_) ::close(c);
        ::close(listener_);
    }
    std::string url() const { return "socket://127.0.0.1:" + std::to_string(port_); }
    // Counts the connections accepted so far. Sockets stay in the list after the other side has
    // closed, so the number does not go down, and a value of 2 means that a second run has opened
    // the port.
    size_t connections() {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> connections_;
};

std::string example_package_path() { return std::string(QV_SOURCE_DIR) + "/examples/varnix-demo-1.0.0.zip"; }

std::string temporary_path(const std::string& name) {
    // The process id keeps test programs that run side by side apart. Within a process the same
    // name gives the same path, so tests that need a fresh start remove what is there first.
    return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

class MainFrameRunTest : public MainFrameTest {
protected:
    void type_port(const std::string& text) {
        // ChangeValue sets the text without sending an event, so the one text event sent below is
        // the only one the window sees. That event is what makes the window take over the typed
        // port.
        frame->choice->ChangeValue(wxString::FromUTF8(text));
        wxCommandEvent event(wxEVT_TEXT, frame->choice->GetId());
        event.SetEventObject(frame->choice);
        event.SetString(wxString::FromUTF8(text));
        frame->choice->GetEventHandler()->ProcessEvent(event);
        run_pending();
    }
    // Answers every question with `answer` and keeps the questions.
    void answer_questions(bool answer) {
        // The window asks its questions through this function. Replacing it keeps a modal dialog
        // from blocking the test, and the recorded texts show whether a question was asked and
        // what it warned about.
        frame->confirm = [this, answer](const wxString& question) {
            questions.push_back(question.utf8_string());
            return answer;
        };
    }
    bool idle() { return frame->activity == MainFrame::Activity::idle; }

    std::vector<std::string> questions;
};

TEST_F(MainFrameRunTest, FlashOnATypedVirtualBoardShowsProgressAndSuccess) {
    auto gate = std::make_shared<FlashGate>();
    GatedSimBoards boards(gate);
    const std::string flash_file = temporary_path("qv-window-flash");
    std::filesystem::remove(flash_file);
    open_window(server.url("/catalog"));
    choose_first_release();
    const std::string port = "sim://esp32?flash=" + flash_file;
    type_port(port);
    EXPECT_EQ(frame->_port, port);

    // Held at the second data block, the run has the first one behind it. That gives a stable
    // moment in the middle of the writing at which the bar and the locked controls can be checked
    // without racing the worker.
    gate->hold_at(2);
    press(frame->flash_btn);
    ASSERT_TRUE(run_until([&] { return gate->held(); }, 120.0)) << console();
    // The worker's progress reaches the window by a deferred call, so the gate may report the
    // thread as held before the number has arrived.
    ASSERT_TRUE(run_until([&] { return frame->progress_done > 0; })) << console();
    EXPECT_EQ(frame->run_phase, flasher::RunPhase::writing);
    const int half_way = frame->progress->GetValue();
    EXPECT_GT(half_way, 0);
    EXPECT_LT(half_way, frame->progress->GetRange());
    EXPECT_LT(frame->progress_done, frame->progress_total);
    EXPECT_FALSE(frame->flash_btn->IsEnabled());
    EXPECT_FALSE(frame->logs_btn->IsEnabled());
    EXPECT_TRUE(frame->stop_btn->IsEnabled());
    // The choices the flash was started with are locked until it ends.
    const std::vector<wxWindow*> choices{frame->choice,           frame->reload_ports_btn, frame->platform_choice,
                                         frame->firmware_choice,  frame->reload_catalog_btn, frame->erase_check,
                                         frame->local_package_btn};
    for (wxWindow* control : choices) EXPECT_FALSE(control->IsEnabled()) << control->GetClassInfo()->GetClassName();
    // The menu entry has the same id as the button, so both ways to start a local package are
    // looked up by it, and both must be locked.
    EXPECT_FALSE(frame->GetMenuBar()->IsEnabled(frame->local_package_btn->GetId()));
    EXPECT_NE(frame->progress_text->GetLabel().Find("%"), wxNOT_FOUND);
    EXPECT_NE(frame->progress_text->GetLabel().Find(" bytes"), wxNOT_FOUND);

    // Closing mid-flash asks first; "no" keeps the window and the run.
    answer_questions(false);
    // Closed without force, unlike in TearDown, so that the window may refuse. The answer "no"
    // must leave it shown and the run going.
    frame->Close();
    run_pending();
    // Asserted and not just expected, since the next line reads the first question.
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_NE(questions[0].find("may not boot"), std::string::npos) << questions[0];
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(frame->activity, MainFrame::Activity::flashing);

    gate->release_all();
    ASSERT_TRUE(run_until([&] { return idle(); }, 240.0)) << console();
    EXPECT_EQ(frame->progress->GetValue(), frame->progress->GetRange());
    EXPECT_EQ(frame->progress_done, frame->progress_total);
    EXPECT_NE(status().find("Done! Flashing is complete!"), std::string::npos) << status();
    EXPECT_NE(status().find("Varnix 1.0.0 for Varnix Demo Board (ESP32) is on the board."), std::string::npos)
        << status();
    EXPECT_EQ(frame->status_text->GetForegroundColour(), status_success_colour());
    // A result of 0 means that the label begins with "100%"; a bare search would also be satisfied
    // by the text standing further back.
    EXPECT_EQ(frame->progress_text->GetLabel().Find("100%"), 0) << frame->progress_text->GetLabel();
    EXPECT_EQ(count_in_console("Hash of data verified."), 3) << console();
    EXPECT_EQ(count_in_console("Erasing flash"), 1) << "the whole flash is erased by default";
    EXPECT_FALSE(port_claims().in_use(port));
    EXPECT_TRUE(frame->flash_btn->IsEnabled());
    for (wxWindow* control : choices) EXPECT_TRUE(control->IsEnabled()) << control->GetClassInfo()->GetClassName();
    if (wxWindow::FindFocus()) {  // a display without a window manager may give no focus at all
        EXPECT_EQ(wxWindow::FindFocus(), frame->flash_btn) << "focus is back where the run started";
    }
    std::filesystem::remove(flash_file);
}

TEST_F(MainFrameRunTest, StopEndsTheLogSessionSoASecondFlashStarts) {
    AttachedBoardServer board;
    open_window(server.url("/catalog"));
    wait_for_platforms();
    type_port(board.url());
    // The answer would be "yes", yet stopping the log session must not ask at all. The question
    // list, still empty after it, is what lets the flash below expect exactly one entry.
    answer_questions(true);

    press(frame->logs_btn);
    ASSERT_TRUE(run_until([&] { return count_in_console("attached board") == 1; })) << console();
    EXPECT_EQ(frame->run_phase, flasher::RunPhase::showing_logs);
    // The claim on the port is held while the log runs and must be gone once the window is idle.
    // The second run on the same address depends on that.
    EXPECT_TRUE(port_claims().in_use(board.url()));
    EXPECT_FALSE(frame->logs_btn->IsEnabled());
    press(frame->stop_btn);
    ASSERT_TRUE(run_until([&] { return idle(); })) << console();
    EXPECT_TRUE(questions.empty()) << "a log session stops without asking";
    EXPECT_FALSE(port_claims().in_use(board.url()));
    EXPECT_NE(status().find("stopped"), std::string::npos) << status();

    // The same port takes the next run at once, without unplugging anything.
    frame->flash_local_package(example_package_path());
    // The worker opens the port right after it posts the phase; the window may see them in
    // either order.
    ASSERT_TRUE(run_until([&] {
        // The first connection was the log session's, so 2 means that the flash has opened the
        // port. This peer sends its greeting and no answers, which keeps the run in the connecting
        // phase until the test stops it.
        return board.connections() == 2 && frame->run_phase == flasher::RunPhase::connecting;
    })) << console();
    EXPECT_TRUE(port_claims().in_use(board.url()));
    EXPECT_EQ(count_in_console("no catalog digest"), 1) << console();
    EXPECT_EQ(count_in_console("sha256 "), 0) << console();

    // Stopping a flash asks first and says what it means for the board: while it connects,
    // nothing has been written.
    press(frame->stop_btn);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_NE(questions[0].find("Nothing has been written to the board yet."), std::string::npos) << questions[0];
    ASSERT_TRUE(run_until([&] { return idle(); })) << console();
    EXPECT_FALSE(port_claims().in_use(board.url()));
    // The whole text is compared, because what was stopped matters here: before the first write
    // the board is unchanged, and the status must not warn that it may not boot.
    EXPECT_EQ(status(), "Flashing stopped before anything was written: the board is unchanged.");
    EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());
    EXPECT_EQ(count_in_console("Stopped by the user."), 1) << console();
}

TEST_F(MainFrameRunTest, LocalPackageFlashesWithoutADigest) {
    sim::register_sim_scheme();
    open_window(server.url("/catalog"));
    wait_for_platforms();
    type_port("sim://esp32");
    // Unchecked, the flash is not erased first: the board keeps its stored settings.
    frame->erase_check->SetValue(false);
    frame->flash_local_package(example_package_path());
    ASSERT_TRUE(run_until([&] { return idle(); }, 240.0)) << console();
    // The box is checked by default, and FlashOnATypedVirtualBoardShowsProgressAndSuccess counts
    // one erase message in that case. Here it must not appear.
    EXPECT_EQ(count_in_console("Erasing flash"), 0) << console();
    EXPECT_NE(status().find("the package varnix-demo-1.0.0.zip (Varnix 1.0.0) is on the board."), std::string::npos)
        << status();
    EXPECT_EQ(count_in_console("Flashing the local package " + example_package_path() +
                               ": a file from disk has no catalog digest, so none is checked."),
              1)
        << console();
    EXPECT_EQ(count_in_console("Done! Flashing is complete!"), 1) << console();
    EXPECT_EQ(frame->status_text->GetForegroundColour(), status_success_colour()) << status();

    // A file that is not a package fails in words, in red.
    frame->flash_local_package(std::string(QV_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(run_until([&] { return idle(); }, 60.0)) << console();
    EXPECT_EQ(status().rfind("Failed: ", 0), 0u) << status();
    EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());
}

// "Back up the board first" saves the flash before the package goes on; File > Restore
// Backup... puts it back, byte for byte.
TEST_F(MainFrameRunTest, BackupBeforeFlashingAndRestoreGiveTheFlashBack) {
    sim::register_sim_scheme();
    const std::filesystem::path dir = temporary_path("qv-window-backup");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path flash_file = dir / "flash.bin", backup = dir / "board.bin";
    // One mebibyte, the same as the flash_size given in the port's address, so the backup must
    // have exactly this content. The multiplication spreads the values, so a shifted or shortened
    // copy would be noticed.
    std::string known(1u << 20, '\0');
    for (size_t i = 0; i < known.size(); ++i) known[i] = static_cast<char>((i * 2654435761u) >> 11);
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before the virtual board reads it.
    std::ofstream(flash_file, std::ios::binary) << known;
    // Reads the file anew at each call, since the virtual board changes it: the comparison fails
    // after the flash and holds again after the restore.
    auto flash = [&] {
        std::ifstream in(flash_file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    open_window(server.url("/catalog"));
    wait_for_platforms();
    type_port("sim://esp32?flash_size=1MB&flash=" + flash_file.string());
    wxMenu* file_menu = frame->GetMenuBar()->GetMenu(0);
    EXPECT_NE(file_menu->FindItem(wxString::FromUTF8("Restore Backup\u2026")), wxNOT_FOUND);

    // Checked, the picker offers a name made from the board in the documents or home folder.
    EXPECT_FALSE(frame->backup_target());
    EXPECT_FALSE(frame->backup_picker->IsEnabled());
    frame->backup_check->SetValue(true);
    // Setting the box's value by program sends no event, and it is the event that makes the window
    // enable the file picker.
    wxCommandEvent checked(wxEVT_CHECKBOX, frame->backup_check->GetId());
    checked.SetEventObject(frame->backup_check);
    checked.SetInt(1);
    frame->backup_check->GetEventHandler()->ProcessEvent(checked);
    EXPECT_TRUE(frame->backup_picker->IsEnabled());
    const std::filesystem::path offered(frame->backup_picker->GetPath().utf8_string());
    EXPECT_EQ(offered.filename(), "backup-<chip>-<MAC>-<YYYYMMDD-HHMMSS>.bin");
    // As long as the picker shows the offered name with its placeholders, the target is the folder
    // alone. Once a real file name is set, as below, the target is the full path.
    EXPECT_EQ(frame->backup_target(), offered.parent_path().string());

    frame->backup_picker->SetPath(wxString::FromUTF8(backup.string()));
    EXPECT_EQ(frame->backup_target(), backup.string());
    frame->flash_local_package(example_package_path());
    ASSERT_TRUE(run_until([&] { return idle(); }, 300.0)) << console();
    EXPECT_EQ(count_in_console("Backup saved to '" + backup.string() + "'"), 1) << console();
    EXPECT_EQ(count_in_console("Done! Flashing is complete!"), 1) << console();
    EXPECT_EQ(frame->status_text->GetForegroundColour(), status_success_colour()) << status();
    {
        std::ifstream in(backup, std::ios::binary);
        // Compared inside EXPECT_TRUE, so that a difference gives a short message instead of
        // printing two texts of a megabyte each.
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == known) << "the backup differs";
    }
    EXPECT_FALSE(flash() == known);

    frame->backup_check->SetValue(false);
    frame->restore_backup(backup.string());
    ASSERT_TRUE(run_until([&] { return idle(); }, 300.0)) << console();
    EXPECT_EQ(count_in_console("Restoring a flash image of 1048576 bytes"), 1) << console();
    EXPECT_EQ(frame->status_text->GetForegroundColour(), status_success_colour()) << status();
    EXPECT_TRUE(flash() == known) << "the restored flash differs";
    std::filesystem::remove_all(dir);
}

// "All connected boards" flashes every adapter at once: one row per board with its chip, MAC
// and outcome; one board failing leaves the others verified; Stop stops the boards still
// running.
TEST_F(MainFrameRunTest, AllConnectedBoardsFlashTogetherWithARowEach) {
    sim::register_sim_scheme();
    const std::filesystem::path dir = temporary_path("qv-window-boards");
    std::filesystem::create_directories(dir);
    // Three virtual boards that differ in their MAC, so that the rows can be told apart. The first
    // two keep their flash in files; the third loses its connection during the run and has to fail
    // while the others go on.
    const std::vector<std::string> ports{
        "sim://esp32?stub_cpu=0&mac=24:0a:c4:00:00:01&flash=" + (dir / "a.bin").string(),
        "sim://esp32?stub_cpu=0&mac=24:0a:c4:00:00:02&flash=" + (dir / "b.bin").string(),
        "sim://esp32?stub_cpu=0&mac=24:0a:c4:00:00:03&unplug_after=3000"};
    // The function holds its own copy of the list, as the window may ask for the ports again at
    // any time while it is open. The serial numbers give the three equal adapters different ids.
    platform::set_port_enumerator([ports] {
        std::vector<platform::PortInfo> infos;
        for (size_t i = 0; i < ports.size(); ++i)
            infos.push_back({ports[i], "CP2102N", "USB VID:PID=10C4:EA60 SER=000" + std::to_string(i + 1)});
        return infos;
    });
    open_window(server.url("/catalog"));
    choose_first_release();
    // The cast picks the overload for toolkit lists. The position of the entry for all boards is
    // then looked up by its label, so the test does not depend on how many ports come before it.
    const std::vector<std::string> entries = items_of(static_cast<wxItemContainerImmutable*>(frame->choice));
    const auto all = std::find(entries.begin(), entries.end(), ALL_BOARDS_LABEL);
    ASSERT_NE(all, entries.end());
    select(frame->choice, static_cast<int>(all - entries.begin()));
    // With this entry chosen the port holds a fixed marker instead of a device name.
    EXPECT_EQ(frame->_port, ALL_BOARDS_PORT);
    answer_questions(true);

    frame->flash_local_package(example_package_path());
    ASSERT_TRUE(run_until([&] { return idle(); }, 300.0)) << console();
    EXPECT_TRUE(frame->board_list->IsShown());
    ASSERT_EQ(frame->board_list->rows(), 3u);
    EXPECT_EQ(frame->board_list->outcome_of(ports[0]), "Done, verified");
    EXPECT_EQ(frame->board_list->outcome_of(ports[1]), "Done, verified");
    EXPECT_EQ(frame->board_list->outcome_of(ports[2]).rfind("Failed: ", 0), 0u) << frame->board_list->outcome_of(ports[2]);
    EXPECT_EQ(frame->board_list->chip_and_mac_of(ports[0]).first.rfind("ESP32-D0WD", 0), 0u)
        << frame->board_list->chip_and_mac_of(ports[0]).first;
    EXPECT_EQ(frame->board_list->chip_and_mac_of(ports[0]).second, "24:0A:C4:00:00:01");
    EXPECT_EQ(frame->board_list->chip_and_mac_of(ports[1]).second, "24:0A:C4:00:00:02");
    // One failure among three makes the whole outcome a failure, shown in red, although two boards
    // were verified. The rows say which was which.
    EXPECT_EQ(status(), "Failed: 1 of 3 boards failed. The list names each board's outcome.");
    EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());
    EXPECT_TRUE(frame->flash_btn->IsEnabled());
    for (const std::string& port : ports) EXPECT_FALSE(port_claims().in_use(port)) << port;

    // Stop, asked for mid-write, ends every board still running as stopped.
    auto gate = std::make_shared<FlashGate>();
    GatedSimBoards gated(gate);
    // The gate is shared by the three boards, so it stops whichever thread brings the second data
    // block. The others keep running, which is why the stop is requested first and the gate opened
    // after it.
    gate->hold_at(2);
    frame->flash_local_package(example_package_path());
    ASSERT_TRUE(run_until([&] { return gate->held(); }, 120.0)) << console();
    press(frame->stop_btn);
    gate->release_all();
    ASSERT_TRUE(run_until([&] { return idle(); }, 300.0)) << console();
    ASSERT_EQ(frame->board_list->rows(), 3u);
    int stopped = 0;
    for (const std::string& port : ports) stopped += frame->board_list->outcome_of(port) == "Stopped";
    // How many boards were still running when the stop came depends on timing. The one held at the
    // gate had not finished, so one is the least.
    EXPECT_GE(stopped, 1);
    EXPECT_EQ(status(), "Flashing stopped. Boards marked stopped may not boot until they are flashed again.");
    std::filesystem::remove_all(dir);
}

// A port that vanishes at the n-th compressed flash data block, as an unplugged adapter does.
class UnpluggedPort : public platform::ForwardingPort {
public:
    UnpluggedPort(platform::SerialPortPtr port, int at_block) : ForwardingPort(std::move(port)), at_block_(at_block) {}
    void write(std::span<const uint8_t> data) override {
        // With at_block = 3 two data blocks get through and the third is lost before it reaches
        // the board. The flag keeps the port dead from then on, so later writes of any kind fail
        // too, as on an adapter that is gone.
        if (data.size() >= 3 && data[0] == 0xC0 && data[1] == 0x00 && data[2] == 0x11 && ++blocks_ >= at_block_) gone_ = true;
        if (gone_) throw platform::SerialError("write failed: No such device");
        inner_->write(data);
    }

private:
    int at_block_;
    int blocks_ = 0;
    bool gone_ = false;
};

// Each failure of a flash on the board says what happened and what to do next; the bar
// stays where the flash stopped.
TEST_F(MainFrameRunTest, RunFailuresEndWithANextStep) {
    // `expected` holds two parts of the status: what happened, and what to do about it. `wrote`
    // marks the cases in which data reached the board first; there the bar must keep the position
    // it had.
    const struct {
        const char* what;
        const char* port;
        bool unplug;
        const char* expected[2];
        bool wrote;  // the bar moved before the failure
    } cases[] = {
        {"silent board", "sim://esp32?silent=1", false,
         {"Serial port sim://esp32?silent=1: could not connect to the board (",
          "hold it while pressing \"Flash Varnix Firmware\". Nothing was written to the board."},
         false},
        {"unplugged mid-write", "sim://esp32", true,
         {"Failed: the board was disconnected while it was flashed (",
          "The board may not start until it is flashed again: reconnect it and press \"Flash Varnix Firmware\"."},
         true},
        {"verification", "sim://esp32?corrupt_flash=0x10000", false,
         {"Failed: the written flash did not verify (", "press \"Flash Varnix Firmware\" to write it again"},
         true},
    };
    sim::register_sim_scheme();
    open_window(server.url("/catalog"));
    choose_first_release();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.unplug) {
            // Only this case needs the port that vanishes. Each opening makes a new port with its
            // own count, and the plain virtual board is registered again after the run so that the
            // next case does not inherit it.
            platform::register_serial_scheme("sim", [](const std::string& url, unsigned baud) {
                return std::make_shared<UnpluggedPort>(sim::open_sim_port(url, baud), 3);
            });
        }
        type_port(c.port);
        press(frame->flash_btn);
        // The window is reused for all cases, so each run must also leave it able to start the
        // next one.
        ASSERT_TRUE(run_until([&] { return idle(); }, 240.0)) << console();
        sim::register_sim_scheme();
        for (const char* part : c.expected) EXPECT_NE(status().find(part), std::string::npos) << status();
        EXPECT_EQ(status().find("Unexpected error"), std::string::npos) << status();
        EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());
        if (c.wrote) {
            EXPECT_GT(frame->progress->GetValue(), 0) << "the bar keeps its position";
        }
        EXPECT_TRUE(frame->flash_btn->IsEnabled());
    }
}

// "Diagnose" checks the typed port on a worker and ends with a verdict in the status line;
// a run that cannot connect has the diagnosis with its outcome.
TEST_F(MainFrameRunTest, DiagnoseGivesAVerdictAndAFailedRunItsDiagnosis) {
    sim::register_sim_scheme();
    open_window(server.url("/catalog"));
    type_port("sim://esp32");
    press(frame->diagnose_btn);
    // The diagnosis works on another thread, so its verdict is waited for. The colour checked
    // below shows that a board that answers counts as a success.
    ASSERT_TRUE(run_until([&] { return status().rfind("Diagnosis: ", 0) == 0; }, 60.0)) << console();
    EXPECT_NE(status().find("a chip answered in its bootloader on sim://esp32"), std::string::npos) << status();
    EXPECT_EQ(frame->status_text->GetForegroundColour(), status_success_colour());
    EXPECT_NE(console().find("Verdict: a chip answered in its bootloader on sim://esp32 (ESP32)."), std::string::npos)
        << console();
    EXPECT_TRUE(frame->diagnose_btn->IsEnabled());

    choose_first_release();
    type_port("sim://esp32?silent=1");
    press(frame->flash_btn);
    ASSERT_TRUE(run_until([&] { return idle() && status().find("could not connect") != std::string::npos; }, 240.0))
        << console();
    EXPECT_NE(status().find("Nothing at all came back from the board"), std::string::npos) << status();
    const std::string text = console();
    // The position of the error is kept so that the search for the diagnosis starts there: it must
    // follow the failure it explains, not just appear somewhere in the console.
    const size_t error = text.find("Unexpected error: Error connecting to ESP: Failed to connect to ESP32");
    ASSERT_NE(error, std::string::npos) << text;
    EXPECT_NE(text.find("Diagnosis:\n * Nothing at all came back from the board", error), std::string::npos) << text;
}

// A catalog with a very long list: parsed off the window thread, listed at once, and the
// window keeps answering throughout.
TEST_F(MainFrameRunTest, HundredThousandReleasesKeepTheWindowResponsive) {
    constexpr size_t COUNT = 100000;
    std::string document = R"({"releases": [)";
    // Room for 120 bytes per entry is set aside up front, 12 million in all, more than the entries
    // take, so the text does not have to be copied as it grows.
    document.reserve(COUNT * 120);
    for (size_t i = 0; i < COUNT; ++i) {
        document += (i ? "," : "");
        document += R"({"version": "1.)" + std::to_string(i) + R"(", "url": "p/)" + std::to_string(i) +
                    R"(.zip", "sha256": "00"})";
    }
    document += "]}";
    server.route("/catalog/firmware/demo/releases.json", document);
    open_window(server.url("/catalog"));
    wait_for_platforms();

    // A timer on the window thread: the largest gap between its ticks is how long the window
    // could not answer.
    wxTimer ticker;
    auto last = std::chrono::steady_clock::now();
    double largest_gap = 0;
    ticker.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const auto now = std::chrono::steady_clock::now();
        // The gap is measured from one tick to the next. Ticks at 0, 10 and 260 milliseconds give
        // a largest gap of 0.25 seconds: the window did not get back to its event loop in that
        // time.
        largest_gap = std::max(largest_gap, std::chrono::duration<double>(now - last).count());
        last = now;
    });
    ticker.Start(10);
    select(frame->platform_choice, 1);
    ASSERT_TRUE(frame->releases_rf);
    ASSERT_TRUE(run_until([&] { return frame->releases_rf->status() == catalog::RemoteFile::STATUS_OK; }, 60.0));
    const auto arrived = std::chrono::steady_clock::now();
    // The measurement starts over once the data has arrived, so that the download is left out and
    // the gaps belong to reading and listing the entries.
    last = arrived;
    largest_gap = 0;
    // Reading the list takes its time on a worker (much longer in the sanitizer build than in
    // a release build; measured by hand, not asserted here); the window answers meanwhile.
    ASSERT_TRUE(run_until([&] { return frame->firmware_choice->IsEnabled(); }, 400.0)) << console();
    const double listed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count();
    // The prompt takes one place, so the list has 100001 entries.
    ASSERT_EQ(frame->firmware_choice->GetCount(), COUNT + 1);

    // Usable: choosing, and filtering the whole list, as a user does.
    wxStopWatch filter_time;
    const std::vector<int> matches = frame->firmware_choice->matching("1.9999");
    const long filter_ms = filter_time.Time();
    EXPECT_EQ(matches.size(), 11u);  // 1.9999 and 1.99990 .. 1.99999
    frame->firmware_choice->choose(matches.front());
    run_pending();
    ASSERT_TRUE(frame->chosen_release);
    EXPECT_EQ(frame->chosen_release->version, "1.9999");
    EXPECT_TRUE(frame->flash_btn->IsEnabled());
    // A gap is noticed at the tick that ends it, so the event loop runs a little longer before the
    // timer stops; otherwise a stall caused by the last choice would go unseen.
    run_until([] { return false; }, 0.3);
    ticker.Stop();
    std::printf("listed %.2f s after the data arrived; largest timer gap %.0f ms; filter %ld ms\n", listed_after,
                largest_gap * 1000, filter_ms);
    // Generous against a loaded machine and the sanitizers: a list filled on the window
    // thread held it for minutes.
    EXPECT_LT(largest_gap, 1.0);
}

// The long-name catalog at the window's minimum size: every control lies in the client area
// and none covers another.
TEST_F(MainFrameRunTest, MinimumSizeShowsEveryControlWithLongNames) {
    // 160 wide letters without a space cannot be wrapped between words and would stretch any box
    // that asks for the width of its content.
    const std::string long_name(160, 'W');
    server.route("/catalog/firmware/platforms.json",
                 R"({"platforms": [{"name": "Varnix )" + long_name + R"( Board", "url": "demo/releases.json",
                     "description": "A platform description that is long enough to wrap over more than one line at the window's minimum width, as some are."}]})");
    server.route("/catalog/firmware/demo/releases.json",
                 R"({"releases": [{"version": "1.0.0-)" + long_name + R"(", "url": "/varnix-demo-1.0.0.zip", "sha256": "00",
                     "description": ")" + std::string(40, 'x') + " " + std::string(400, 'y') + R"("}]})");
    platform::set_port_enumerator([] {
        return std::vector<platform::PortInfo>{
            {"/dev/ttyUSB0", "CP2102N USB to UART Bridge Controller with a very long adapter description indeed",
             "USB VID:PID=10C4:EA60 SER=0001"}};
    });
    open_window(server.url("/catalog"));
    choose_first_release();
    frame->SetClientSize(frame->GetMinClientSize());
    // Gives the window half a second to lay itself out at the new size before any rectangle is
    // read.
    run_until([] { return false; }, 0.5);
    const double f = MainFrame::size_factor(frame->GetTextExtent("MMMMMMMMMM").GetWidth());
    EXPECT_EQ(frame->GetClientSize(), frame->GetMinClientSize());
    // The minimum is checked against the design width of 640 times the font's factor: with a
    // factor of 1.5 it may be at most 960, whatever the names in the lists are.
    EXPECT_LE(frame->GetMinClientSize().GetWidth(), static_cast<int>(640 * f)) << "long names do not widen it";

    const std::vector<wxWindow*> controls{
        frame->choice,        frame->reload_ports_btn, frame->platform_choice,    frame->firmware_choice,
        frame->reload_catalog_btn, frame->platform_info_text, frame->firmware_info_text, frame->erase_check,
        frame->flash_btn,     frame->logs_btn,         frame->status_text,        frame->progress,
        frame->progress_text, frame->stop_btn,         frame->console_ctrl,       frame->local_package_btn,
        frame->save_log_btn};
    for (size_t i = 0; i < controls.size(); ++i) {
        SCOPED_TRACE(controls[i]->GetClassInfo()->GetClassName());
        expect_inside_window(controls[i]);
        EXPECT_GT(controls[i]->GetSize().GetHeight(), 0);
        // Starting at i + 1 compares each pair once, which is enough as overlapping works both
        // ways: the 17 controls make 136 pairs.
        for (size_t j = i + 1; j < controls.size(); ++j) {
            EXPECT_FALSE(controls[i]->GetScreenRect().Intersects(controls[j]->GetScreenRect()))
                << i << " overlaps " << j;
        }
    }
    // The long names are shortened, the whole text in the tool-tip.
    EXPECT_EQ(frame->platform_choice->GetToolTipText(), "Varnix " + long_name + " Board");
    EXPECT_EQ(frame->firmware_choice->GetToolTipText(), "1.0.0-" + long_name);
}

// Tab reaches only controls that show their focus: no panel or read-only text in the chain.
TEST_F(MainFrameRunTest, TabStopsAreVisibleControls) {
    open_window(server.url("/catalog"));
    choose_first_release();
    std::vector<wxWindow*> stops;
    // A container that takes the focus itself, with nothing inside that could show it, is
    // a stop nobody sees.
    std::function<bool(wxWindow*)> has_focusable_inside = [&](wxWindow* parent) {
        // Searches all levels below `parent`, skipping what is not on the screen. Both functions
        // are held in std::function because each calls itself by name.
        for (wxWindow* child : parent->GetChildren()) {
            if (child->IsShownOnScreen() && (child->CanAcceptFocusFromKeyboard() || has_focusable_inside(child)))
                return true;
        }
        return false;
    };
    std::function<void(wxWindow*)> collect = [&](wxWindow* parent) {
        for (wxWindow* child : parent->GetChildren()) {
            if (!child->IsShownOnScreen()) continue;
            // A wxControl built from several windows counts as one stop and is not opened up.
            // Other windows with children are treated as containers: the search goes into them if
            // something inside can take the focus.
            const bool container = !child->GetChildren().empty() && !dynamic_cast<wxControl*>(child);
            if (container && has_focusable_inside(child)) {
                collect(child);
            } else if (child->CanAcceptFocusFromKeyboard()) {
                // A container lands here as well if it takes the focus while nothing inside it
                // can. That is how an empty panel in the tab order gets into the list and is
                // caught by its class name below.
                stops.push_back(child);
            }
        }
    };
    collect(frame);
    for (wxWindow* w : stops) {
        SCOPED_TRACE(wxString(w->GetClassInfo()->GetClassName()).utf8_string());
        EXPECT_NE(w->GetClassInfo()->GetClassName(), wxString("wxPanel")) << "an invisible stop";
        EXPECT_NE(w, static_cast<wxWindow*>(frame->firmware_info_text)) << "read-only text shows no focus";
        EXPECT_NE(w, static_cast<wxWindow*>(frame->console_ctrl)) << "read-only text shows no focus";
    }
    for (wxWindow* expected : std::initializer_list<wxWindow*>{frame->choice, frame->platform_choice,
                                                               frame->firmware_choice, frame->erase_check,
                                                               frame->flash_btn, frame->logs_btn}) {
        EXPECT_NE(std::find(stops.begin(), stops.end(), expected), stops.end())
            << expected->GetClassInfo()->GetClassName();
    }
    EXPECT_EQ(frame->GetDefaultItem(), frame->flash_btn);
}

TEST_F(MainFrameRunTest, ReasonPhraseWithAnEscapeLeavesTheConsoleColours) {
    // The server puts an escape sequence into its reason phrase, one that would set black text on
    // black. The window must print it as visible characters and leave the console's colours as
    // they were.
    server.route("/varnix-demo-1.0.0.zip",
                 LocalHttpServer::Response{404, "Not Found\x1b[30;40m", "gone", {}, {}});
    open_window(server.url("/catalog"));
    choose_first_release();
    frame->_port = NOT_A_BOARD;
    press(frame->flash_btn);
    ASSERT_TRUE(run_until([&] { return idle(); })) << console();
    EXPECT_EQ(count_in_console("HTTP error: 404 Not Found\\x1b[30;40m\n"), 1) << console();
    EXPECT_EQ(status().rfind("Download failed: HTTP error: 404 Not Found\\x1b[30;40m. Nothing was flashed. The catalog "
                             "server did not give the package: press \"Flash Varnix Firmware\" later, or choose "
                             "another release.",
                             0),
              0u)
        << status();
    EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());

    say("after the failure");
    const std::string text = console();
    // The position is looked up in a wxString, which counts characters as the text control does; a
    // byte offset would be too large as soon as a character beyond ASCII came before it.
    const long at = static_cast<long>(wxString::FromUTF8(text).Find("after the failure"));
    ASSERT_GE(at, 0);
    wxTextAttr attr;
    // Reads the colours one character inside the line written after the failure. White on black
    // shows that the sequence did not take effect on later output.
    ASSERT_TRUE(frame->console_ctrl->GetStyle(at + 1, attr));
    EXPECT_EQ(attr.GetTextColour(), *wxWHITE);
    EXPECT_EQ(attr.GetBackgroundColour(), *wxBLACK);
}

TEST_F(MainFrameRunTest, LongDescriptionLeavesTheButtonsClickable) {
    std::string description;
    while (description.size() < 330) description += "A long release note that wraps. ";
    // The pieces have 32 characters, so the loop stops at 352 and the text is cut to 330, in the
    // middle of a sentence. The exact length keeps the number of wrapped lines the same whenever
    // the piece is reworded.
    description.resize(330);
    server.route("/catalog/firmware/demo/releases.json",
                 R"({"releases": [{"version": "2.0", "url": "/varnix-demo-1.0.0.zip", "sha256": "00", "description": ")" +
                     description + "\"}]}");
    open_window(server.url("/catalog"));
    choose_first_release();
    run_pending();
    EXPECT_NE(without_spaces(frame->firmware_info_text->GetValue()).find(without_spaces(description)), std::string::npos);
    expect_clickable(frame->flash_btn);
    expect_clickable(frame->logs_btn);
    expect_clickable(frame->stop_btn);
    expect_inside_window(frame->status_text);
    const wxRect description_area = frame->firmware_info_text->GetScreenRect();
    EXPECT_FALSE(description_area.Intersects(frame->flash_btn->GetScreenRect()));
    // The platform choice shows the example's whole name.
    EXPECT_GE(frame->platform_choice->GetSize().GetWidth(), frame->platform_choice->GetBestSize().GetWidth());
}

TEST_F(MainFrameRunTest, SupersededReleaseListCannotChangeTheChoices) {
    const struct {
        const char* what;
        bool reload;  // else the prompt is chosen
    } cases[] = {{"prompt chosen", false}, {"catalog reloaded", true}};
    open_window(server.url("/catalog"));
    for (const auto& c : cases) {
        wait_for_platforms();
        // Choose the platform, and supersede its list before the list can arrive.
        frame->platform_choice->SetSelection(1);
        // The event is processed without running the queue, unlike in select(). The request has
        // then been started, but its result can't be handled before the choice is replaced.
        wxCommandEvent event(wxEVT_CHOICE, frame->platform_choice->GetId());
        event.SetInt(1);
        frame->platform_choice->GetEventHandler()->ProcessEvent(event);
        // Keeps the superseded list alive after the window has let go of it, so that its thread
        // can still be waited for.
        const auto list = frame->releases_rf;
        ASSERT_TRUE(list) << c.what;
        if (c.reload) {
            press(frame->reload_catalog_btn);
        } else {
            select(frame->platform_choice, 0);
        }
        if (list->thread()) {
            ASSERT_TRUE(list->thread()->wait_finished(30.0)) << c.what;
        }
        // The thread has finished, so any result it posted is queued by now and is delivered here.
        // It comes too late and must leave the release box and the window's list empty.
        run_pending();
        EXPECT_FALSE(frame->firmware_choice->IsEnabled()) << c.what;
        EXPECT_EQ(items_of(frame->firmware_choice), (std::vector<std::string>{""})) << c.what;
        EXPECT_TRUE(frame->releases.empty()) << c.what;
    }
}

// While the package downloads, the choices it was started with are locked; Escape asks to
// stop it, as Stop does.
TEST_F(MainFrameRunTest, DownloadLocksTheChoicesAndEscapeStopsIt) {
    server.route("/varnix-demo-1.0.0.zip", LocalHttpServer::Response{200, "OK", std::string(4096, 'x'), {}, 100});
    open_window(server.url("/catalog"));
    choose_first_release();
    frame->_port = NOT_A_BOARD;
    press(frame->flash_btn);
    ASSERT_EQ(frame->activity, MainFrame::Activity::downloading);
    // The window drops its reference when the download is stopped. This copy allows waiting for
    // the thread afterwards, to be sure that a late result has had its chance.
    const auto download = frame->firmware_rf;
    ASSERT_TRUE(download);
    for (wxWindow* control : std::initializer_list<wxWindow*>{frame->choice, frame->reload_ports_btn,
                                                              frame->platform_choice, frame->firmware_choice,
                                                              frame->reload_catalog_btn, frame->erase_check,
                                                              frame->flash_btn, frame->logs_btn,
                                                              frame->local_package_btn}) {
        EXPECT_FALSE(control->IsEnabled()) << control->GetClassInfo()->GetClassName();
    }
    EXPECT_FALSE(frame->GetMenuBar()->IsEnabled(frame->local_package_btn->GetId()));
    EXPECT_TRUE(frame->stop_btn->IsEnabled());

    // The toolkit sends this event to the top-level window before the focused control gets the
    // key, so handling it there works wherever the focus is. Here it is given to the frame
    // directly.
    wxKeyEvent escape(wxEVT_CHAR_HOOK);
    escape.m_keyCode = WXK_ESCAPE;
    frame->GetEventHandler()->ProcessEvent(escape);
    run_pending();
    EXPECT_TRUE(idle());
    EXPECT_FALSE(frame->firmware_rf);
    EXPECT_EQ(status(), "Download stopped.");
    if (download->thread()) {
        ASSERT_TRUE(download->thread()->wait_finished(30.0));
    }
    run_pending();
    // A checksum line would mean that the stopped download was still taken up. The console is read
    // after the thread has ended and its deferred calls have run.
    EXPECT_EQ(count_in_console("sha256 "), 0) << console();
    EXPECT_TRUE(frame->firmware_choice->IsEnabled());
    EXPECT_TRUE(frame->choice->IsEnabled());
    EXPECT_TRUE(frame->flash_btn->IsEnabled());
}

// A port that cannot be used is reported before anything is downloaded, however slow the
// package server is.
TEST_F(MainFrameRunTest, WrongPortIsReportedBeforeTheDownload) {
    server.route("/varnix-demo-1.0.0.zip", LocalHttpServer::Response{200, "OK", std::string(4096, 'x'), {}, 0});
    // Each port is wrong in another way: a missing device, an address without a port number, an
    // unknown option and an unknown scheme. All four can be told from the name, without opening a
    // connection.
    const struct {
        const char* port;
        const char* reason;
    } cases[] = {
        {PORT_A, "there is no device /dev/qv-test-no-such-port-a"},
        {"socket://127.0.0.1", "socket URL needs a port number"},
        {"rfc2217://127.0.0.1:2217?speed=fast", "unknown option 'speed=fast'"},
        {"nosuch://board", "unsupported URL scheme 'nosuch'"},
    };
    open_window(server.url("/catalog"));
    choose_first_release();
    std::vector<std::string> diagnosed;
    // Replaces the real diagnosis by one line that contains the port. The status can then be
    // checked for it, and the list shows that a refused port was diagnosed once per case.
    frame->diagnose_port = [&](const std::string& port, const std::string&) {
        diagnosed.push_back(port);
        return std::vector<std::string>{"Diagnosis: a line about " + port + "."};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        type_port(c.port);
        press(frame->flash_btn);
        // Checked right after the press and without waiting: the refusal comes from the button's
        // own handler, before a download or a worker exists.
        EXPECT_TRUE(idle());
        EXPECT_EQ(status().rfind(std::string("Serial port ") + c.port + ": ", 0), 0u) << status();
        EXPECT_NE(status().find(c.reason), std::string::npos) << status();
        EXPECT_NE(status().find(std::string("Diagnosis: a line about ") + c.port + "."), std::string::npos) << status();
        EXPECT_NE(status().find("press \"Flash Varnix Firmware\" again. Nothing was downloaded."), std::string::npos)
            << status();
        EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());
        EXPECT_EQ(count_in_console("Retrieving firmware"), 0) << console();
        EXPECT_TRUE(frame->flash_btn->IsEnabled());
    }
    EXPECT_EQ(diagnosed.size(), std::size(cases));
    // The server's own record of requests backs up the console: no path with ".zip" was asked for
    // in any case.
    for (const auto& path : server.requested()) EXPECT_EQ(path.find(".zip"), std::string::npos) << path;
}

// A name that is no serial port at all (a device of another kind, a regular file, a
// directory) is refused at once, before any download, in words that say what it is instead.
TEST_F(MainFrameRunTest, APathThatIsNoSerialPortIsRefusedBeforeTheDownload) {
    const std::string file = temporary_path("qv-not-a-port");
    std::ofstream(file) << "not a port\n";
    // Unlike the ports of the previous test these names do exist, and the check has to look at
    // what kind of file they are. The last two can be opened or listed, but no board could answer
    // there.
    const struct {
        std::string port;
        std::string what;
    } cases[] = {
        {"/dev/null", "/dev/null is not a serial port but a device of another kind (mem)"},
        {file, file + " is not a serial port but a regular file"},
        {"/tmp", "/tmp is not a serial port but a directory"},
    };
    open_window(server.url("/catalog"));
    choose_first_release();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        type_port(c.port);
        press(frame->flash_btn);
        EXPECT_TRUE(idle());
        // The status begins with what the path is, followed directly by what to choose instead, so
        // the file's kind comes before any advice.
        EXPECT_EQ(status().rfind(c.what + ". Choose the board's port in the \"Serial port\" box", 0), 0u) << status();
        EXPECT_NE(status().find("Nothing was downloaded."), std::string::npos) << status();
        EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());
        EXPECT_EQ(count_in_console("Retrieving firmware"), 0) << console();
        EXPECT_FALSE(port_claims().in_use(c.port)) << "no worker was started";
        EXPECT_TRUE(frame->flash_btn->IsEnabled());
    }
    for (const auto& path : server.requested()) EXPECT_EQ(path.find(".zip"), std::string::npos) << path;
    std::filesystem::remove(file);
}

// A critical warning of the toolkit fails the test in which it happens (the window tests'
// entry point sees to it).
TEST(ToolkitWarnings, ACriticalFailsTheTest) {
    using WidgetShow = void (*)(void*);
    static const auto show = reinterpret_cast<WidgetShow>(::dlsym(RTLD_DEFAULT, "gtk_widget_show"));
    ASSERT_NE(show, nullptr);
    // The macro catches the failure that the handler adds and passes only if there was exactly one
    // with this text in it. Showing a null widget is a simple way to break one of GTK's
    // preconditions without harming the window.
    EXPECT_NONFATAL_FAILURE(show(nullptr), "Gtk-CRITICAL: gtk_widget_show: assertion");
}

// The names the window shows for its controls: labels (without mnemonics, and without the
// colon of a box's label), tooltips of buttons that show only an icon, menu paths
// ("File > Save Log…") and the entries of the port box.
std::set<std::string> control_names(wxFrame& frame) {
    std::set<std::string> names;
    std::function<void(wxWindow*)> walk = [&](wxWindow* window) {
        for (wxWindow* child : window->GetChildren()) {
            // A hidden control is not collected, but its children are still visited. Check boxes
            // are the exception: their labels count even while they are hidden.
            if (!child->IsShown() && !dynamic_cast<wxCheckBox*>(child)) {
                walk(child);
                continue;
            }
            std::string label = wxStripMenuCodes(child->GetLabel()).utf8_string();
            if (!label.empty() && label.back() == ':') label.pop_back();
            // A wxBitmapButton is a wxButton as well, so it has to be tested first; the second
            // branch would look at its label and miss the tool-tip that serves as its name.
            if (dynamic_cast<wxBitmapButton*>(child)) {
                names.insert(child->GetToolTipText().utf8_string());
            } else if (dynamic_cast<wxButton*>(child) || dynamic_cast<wxCheckBox*>(child) ||
                       dynamic_cast<wxStaticText*>(child)) {
                if (!label.empty()) names.insert(label);
            }
            walk(child);
        }
    };
    walk(&frame);
    if (wxMenuBar* bar = frame.GetMenuBar()) {
        for (size_t m = 0; m < bar->GetMenuCount(); ++m) {
            const std::string menu = wxStripMenuCodes(bar->GetMenuLabel(m)).utf8_string();
            for (const wxMenuItem* item : bar->GetMenu(m)->GetMenuItems())
                if (!item->IsSeparator()) names.insert(menu + " > " + item->GetItemLabelText().utf8_string());
        }
    }
    return names;
}

// Every failure's next step names the controls it asks for as the window shows them.
TEST_F(MainFrameTest, EveryNextStepNamesControlsTheWindowHas) {
    open_window(server.url("/catalog"));
    wait_for_platforms();
    std::set<std::string> names = control_names(*frame);
    // The port box offers this entry once adapters are connected.
    names.insert(ALL_BOARDS_LABEL);
    for (std::string_view step : next_step::ALL) {
        SCOPED_TRACE(std::string(step));
        int named = 0;
        // Walks over the quoted names in pairs. In press "A" or "B" the first pair is at 6 and 8;
        // with `open` moved to 8 the search goes on at 9 and finds the next opening quote at 13,
        // so a closing quote is not taken for an opening one.
        for (size_t open = step.find('"'); open != std::string_view::npos; open = step.find('"', open + 1)) {
            const size_t close = step.find('"', open + 1);
            ASSERT_NE(close, std::string_view::npos) << "unbalanced quotes";
            const std::string name(step.substr(open + 1, close - open - 1));
            EXPECT_TRUE(names.count(name)) << "no control is shown as \"" << name << "\"";
            ++named;
            open = close;
        }
        EXPECT_GT(named, 0) << "names no control";
        // A control asked for is always named: "press" is followed by its name.
        for (size_t at = step.find("press "); at != std::string_view::npos; at = step.find("press ", at + 1))
            EXPECT_EQ(step.substr(at + 6, 1), "\"") << step.substr(at);
        // "pressing " has 9 characters and "press " has 6, and the character after them must be a
        // quote. The two searches do not overlap, as the space in "press " keeps it from matching
        // inside "pressing".
        for (size_t at = step.find("pressing "); at != std::string_view::npos; at = step.find("pressing ", at + 1))
            EXPECT_EQ(step.substr(at + 9, 1), "\"") << step.substr(at);
    }
}

TEST_F(MainFrameRunTest, SaveLogWritesTheConsole) {
    open_window(server.url("/catalog"));
    wait_for_platforms();
    // The accented letter shows that the log is saved as UTF-8: the file is read back as raw bytes
    // and must equal the console's text byte for byte.
    say("a line for the log \xc3\xa9");
    const std::string text = console();
    const std::string path = temporary_path("qv-window-log");
    ASSERT_TRUE(frame->save_log(path));
    std::ifstream in(path, std::ios::binary);
    std::stringstream saved;
    saved << in.rdbuf();
    EXPECT_EQ(saved.str(), text);
    std::filesystem::remove(path);

    // A directory that does not exist makes the saving fail. The call then returns false, and the
    // status names the path in red.
    EXPECT_FALSE(frame->save_log("/nonexistent-directory/for/the/log.txt"));
    EXPECT_EQ(status().rfind("Could not save the log to /nonexistent-directory/for/the/log.txt", 0), 0u) << status();
    EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());
}

TEST_F(MainFrameRunTest, MalformedCatalogUrlIsReportedInTheConsole) {
    open_window("ftp://catalog.invalid/base");
    run_pending();
    EXPECT_EQ(count_in_console("Warning: VARNIX_CATALOG_URL 'ftp://catalog.invalid/base' is not an http or https base URL"),
              1)
        << console();
    // The fallback catalog is not reachable from the tests: stop before it is fetched.
    frame->Close(true);
    run_pending();
    frame = nullptr;
}

// ---- every mode of a run with "All connected boards" ----

std::string file_content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A flash image of `size` bytes that differs for every `seed`.
std::string known_flash(size_t size, unsigned seed) {
    std::string content(size, '\0');
    // The seed moves the start within one long pattern, 7919 bytes per step: byte i for seed 2
    // equals byte i + 7919 for seed 1. Two boards therefore hold different content, and a backup
    // that was saved under the wrong board's name would be noticed.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(((i + seed * 7919u) * 2654435761u) >> 11);
    return content;
}

// Each mode either does what it says on every board or is refused before any board is
// touched: a backup goes to a file per board, named after it; what cannot apply to several
// boards (one backup file, a restore, a log) is refused; Diagnose checks every adapter.
TEST_F(MainFrameRunTest, AllConnectedBoardsKeepEveryModesPromise) {
    sim::register_sim_scheme();
    const std::filesystem::path dir = temporary_path("qv-window-all-modes");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "backups");
    std::vector<std::string> ports, known;
    // Each board gets its own flash file, its own known content and a MAC that ends in its number.
    // The index ties the three together in the checks below.
    for (unsigned b = 0; b < 2; ++b) {
        const std::filesystem::path flash = dir / ("board" + std::to_string(b) + ".bin");
        known.push_back(known_flash(1u << 20, b + 1));
        std::ofstream(flash, std::ios::binary) << known.back();
        ports.push_back("sim://esp32?stub_cpu=0&flash_size=1MB&mac=24:0a:c4:00:00:0" + std::to_string(b + 1) +
                        "&flash=" + flash.string());
    }
    platform::set_port_enumerator([ports] {
        std::vector<platform::PortInfo> infos;
        for (size_t i = 0; i < ports.size(); ++i)
            infos.push_back({ports[i], "CP2102N", "USB VID:PID=10C4:EA60 SER=000" + std::to_string(i + 1)});
        return infos;
    });
    // Reads both files from disk and compares them with what was written at the start. It has to
    // hold after each refused action and must fail after the final flash.
    const auto unchanged = [&] {
        for (unsigned b = 0; b < 2; ++b)
            if (file_content(dir / ("board" + std::to_string(b) + ".bin")) != known[b]) return false;
        return true;
    };
    open_window(server.url("/catalog"));
    wait_for_platforms();
    const std::vector<std::string> entries = items_of(static_cast<wxItemContainerImmutable*>(frame->choice));
    const auto all = std::find(entries.begin(), entries.end(), ALL_BOARDS_LABEL);
    ASSERT_NE(all, entries.end());
    select(frame->choice, static_cast<int>(all - entries.begin()));
    answer_questions(true);
    frame->backup_check->SetValue(true);

    // Each row holds an action that makes no sense for several boards, together with the beginning
    // of the refusal. The actions run in this order in one window, with the backup box checked
    // throughout.
    const struct {
        const char* what;
        std::function<void()> act;
        const char* status;
    } refused[] = {
        {"one backup file for every board",
         [&] {
             frame->backup_picker->SetPath(wxString::FromUTF8((dir / "one-file.bin").string()));
             frame->flash_local_package(example_package_path());
         },
         "Several boards cannot share one backup file."},
        {"restore", [&] { frame->restore_backup((dir / "board0.bin").string()); },
         "A backup holds one board's flash. Choose that board in the \"Serial port\" box"},
        {"log", [&] { press(frame->logs_btn); }, "Choose one board's port to show its log."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        c.act();
        run_pending();
        EXPECT_TRUE(idle());
        EXPECT_EQ(status().rfind(c.status, 0), 0u) << status();
        EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());
        // No row may be left in the board list, as a row would mean that a run had begun.
        EXPECT_FALSE(frame->board_list->IsShown() && frame->board_list->rows() > 0);
        EXPECT_TRUE(unchanged());
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "one-file.bin"));

    // Diagnose checks every adapter, not a port named after the entry.
    press(frame->diagnose_btn);
    ASSERT_TRUE(run_until([&] { return frame->diagnose_btn->IsEnabled(); }, 120.0)) << console();
    EXPECT_EQ(status().rfind("Diagnosis: ", 0), 0u) << status();
    EXPECT_NE(status().find(" on every USB serial adapter."), std::string::npos) << status();
    // The marker that stands for all boards inside the program must not show up in any text; the
    // user sees words instead of it.
    EXPECT_EQ(status().find("all-connected-boards"), std::string::npos) << status();
    EXPECT_EQ(console().find("all-connected-boards"), std::string::npos) << console();

    // With the offered name, each board's backup is made and named after the board before
    // its flash is erased.
    frame->backup_picker->SetPath(
        wxString::FromUTF8((dir / "backups" / "backup-<chip>-<MAC>-<YYYYMMDD-HHMMSS>.bin").string()));
    frame->flash_local_package(example_package_path());
    ASSERT_TRUE(run_until([&] { return idle(); }, 400.0)) << console();
    // In this mode the status names the folder, since the files' names are made from the boards
    // and differ.
    EXPECT_EQ(status(), "Done! 2 boards flashed and verified. Each board's backup is in " + (dir / "backups").string() +
                            ".");
    std::vector<std::string> backups;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "backups"))
        backups.push_back(entry.path().filename().string());
    ASSERT_EQ(backups.size(), 2u);
    for (unsigned b = 0; b < 2; ++b) {
        SCOPED_TRACE(ports[b]);
        EXPECT_EQ(frame->board_list->outcome_of(ports[b]), "Done, verified, backed up");
        // File names carry the MAC without colons and in upper case, so the board
        // 24:0a:c4:00:00:01 is looked up as 240AC4000001.
        const std::string mac = "240AC400000" + std::to_string(b + 1);
        const auto named = std::find_if(backups.begin(), backups.end(),
                                        [&](const std::string& name) { return name.find(mac) != std::string::npos; });
        ASSERT_NE(named, backups.end());
        // By now the board's flash holds the package, so a backup equal to the old content must
        // have been read before the flash was erased.
        EXPECT_TRUE(file_content(dir / "backups" / *named) == known[b]) << "the backup is the board's own flash";
    }
    EXPECT_FALSE(unchanged()) << "the package went on";
    std::filesystem::remove_all(dir);
}

// Stop answered after the flash has ended: the true outcome stays.
TEST_F(MainFrameRunTest, StopAnsweredAfterTheEndKeepsTheOutcome) {
    auto gate = std::make_shared<FlashGate>();
    GatedSimBoards boards(gate);
    open_window(server.url("/catalog"));
    choose_first_release();
    type_port("sim://esp32");
    gate->hold_at(2);
    press(frame->flash_btn);
    ASSERT_TRUE(run_until([&] { return gate->held(); }, 120.0)) << console();
    // While the question is open the run goes on and ends.
    frame->confirm = [&](const wxString&) {
        // Called while the question is open: the gate is released and the event loop runs inside
        // the answer until the flash is over. The "yes" returned after that concerns a run that no
        // longer exists.
        gate->release_all();
        EXPECT_TRUE(run_until([&] { return idle(); }, 240.0)) << console();
        return true;
    };
    press(frame->stop_btn);
    run_pending();
    EXPECT_TRUE(idle());
    // The status still tells of the finished flash; a stop that was taken at face value would have
    // replaced it with "stopped".
    EXPECT_EQ(status().rfind("Done! Flashing is complete! Varnix 1.0.0 for Varnix Demo Board (ESP32) is on the board.", 0),
              0u)
        << status();
    EXPECT_EQ(frame->status_text->GetForegroundColour(), status_success_colour());
    EXPECT_TRUE(frame->flash_btn->IsEnabled());
    EXPECT_FALSE(frame->stop_btn->IsEnabled());
}

// A restore names the backup it wrote, also in a fresh window; a backup of another flash
// size is refused as what it is, not as a connection problem.
TEST_F(MainFrameRunTest, RestoreNamesTheBackup) {
    sim::register_sim_scheme();
    const std::filesystem::path dir = temporary_path("qv-window-restore");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path flash = dir / "flash.bin", backup = dir / "board.bin";
    // A backup of 1048576 bytes. It is tried first on a board with 4 MB of flash, where the sizes
    // differ, and then on one with 1 MB, where they agree.
    std::ofstream(backup, std::ios::binary) << known_flash(1u << 20, 5);
    open_window(server.url("/catalog"));
    wait_for_platforms();
    answer_questions(true);

    type_port("sim://esp32?flash_size=4MB&flash=" + flash.string());
    frame->restore_backup(backup.string());
    ASSERT_TRUE(run_until([&] { return idle(); }, 120.0)) << console();
    EXPECT_EQ(status().rfind("Failed: The file '" + backup.string() + "' holds 1048576 bytes, but this board's flash holds "
                             "4194304 bytes",
                             0),
              0u)
        << status();
    EXPECT_NE(status().find("Choose a backup of this board's whole flash (\"File > Restore Backup\u2026\")."),
              std::string::npos)
        << status();
    // These words belong to the advice for a board that cannot be reached. Here the board answered
    // and the file was the wrong one, so none of them may appear.
    for (const char* wrong : {"cable", "BOOT", "connect"}) EXPECT_EQ(status().find(wrong), std::string::npos) << status();

    type_port("sim://esp32?flash_size=1MB&flash=" + (dir / "small-flash.bin").string());
    frame->restore_backup(backup.string());
    ASSERT_TRUE(run_until([&] { return idle(); }, 300.0)) << console();
    EXPECT_EQ(status().rfind("Done! Flashing is complete! the backup board.bin is on the board.", 0), 0u) << status();
    // The board's flash file is compared with the backup itself, so the restore is judged by what
    // was written and not just by its message.
    EXPECT_TRUE(file_content(dir / "small-flash.bin") == file_content(backup));
    std::filesystem::remove_all(dir);
}

// The list filter folds case in Latin, Greek and Cyrillic, matches other scripts exactly,
// and says so when nothing matches.
TEST_F(MainFrameTest, FilterMatchesAnyScriptAndSaysWhenNothingDoes) {
    open_window(server.url("/catalog"));
    wait_for_platforms();
    CatalogChoice* list = frame->platform_choice;
    // Replaces the catalog's entries with names in Latin, Greek, Cyrillic and Hebrew letters. The
    // rows expected below are positions in this whole list, in which 0 is the prompt, and the
    // prompt is not reported as a match.
    list->set_items({"-- Select Platform --", "W\u00e4rmepumpe Steuerung (ESP32)", "\u0398\u0395\u03a1\u039c\u039f\u03a3\u03a4\u0386\u03a4\u0397\u03a3",
                     "\u041d\u0430\u0441\u043e\u0441 \u0426\u0415\u0425", "\u05de\u05e9\u05d0\u05d1\u05d4 \u05d7\u05db\u05de\u05d4",
                     "\u00c9CLAIRAGE \u0141\u00d3D\u0179", "plain ascii"});
    // Upper and lower case are mixed on both sides, so the folding has to work on the filter and
    // on the entry alike. The Greek name ends in a capital sigma while its filter ends in the
    // final small form, and the two must still match.
    const struct {
        const char* filter;
        std::vector<int> rows;
    } cases[] = {
        {"W\u00e4rme", {1}},
        {"W\u00c4RME", {1}},
        {"pumpe", {1}},
        {"\u03b8\u03b5\u03c1\u03bc\u03bf\u03c3\u03c4\u03ac\u03c4\u03b7\u03c2", {2}},  // final sigma too
        {"\u041d\u0410\u0421\u041e\u0421", {3}},
        {"\u0446\u0435\u0445", {3}},
        {"\u05de\u05e9\u05d0\u05d1\u05d4", {4}},
        {"\u00e9clairage \u0142\u00f3d\u017a", {5}},
        {"ASCII", {6}},
        {"w\u00e4rmex", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(list->matching(wxString::FromUTF8(c.filter)), c.rows);
    }
    list->filter(wxString::FromUTF8("w\u00e4rmex"));
    EXPECT_EQ(list->filter_note().utf8_string(),
              "Nothing matches \u201cw\u00e4rmex\u201d. Clear the filter to see every entry.");
    // A filter that finds something clears the note left by the one before it.
    list->filter(wxString::FromUTF8("W\u00c4RME"));
    EXPECT_EQ(list->filter_note(), "");
}

// Platforms without a name or with the same name can be told apart in the list.
TEST_F(MainFrameTest, NamelessAndRepeatedPlatformsCanBeToldApart) {
    server.route("/catalog/firmware/platforms.json",
                 R"({"platforms": [{"name": "Board", "url": "demo/releases.json"}, {"name": "", "url": "demo/releases.json"},
                                   {"name": "Board", "url": "demo/releases.json"}]})");
    open_window(server.url("/catalog"));
    wait_for_platforms();
    // The second "Board" gets a number, the first keeps its plain name, and the empty name is
    // replaced by words, so no two rows look alike.
    EXPECT_EQ(items_of(frame->platform_choice), (std::vector<std::string>{"-- Select Platform --", "Board",
                                                                          "(a platform without a name)", "Board (2)"}));
}

// The port box follows adapters as they are plugged in and out; with none it says how to
// connect one.
TEST_F(MainFrameTest, PortListFollowsAdapters) {
    // Shared with the enumerator, which the window's own timer may call until it closes.
    auto present_list = std::make_shared<std::vector<platform::PortInfo>>();
    // Changing the vector through this reference changes what the enumerator returns next. The
    // enumerator has its own share of the vector, so the vector outlives this function if the
    // window asks once more while it closes.
    auto& present = *present_list;
    platform::set_port_enumerator([present_list] { return *present_list; });
    open_window(server.url("/catalog"));
    EXPECT_EQ(frame->choice->GetCount(), 0u);
    EXPECT_EQ(frame->choice->GetHint(), "No board found: connect it with a USB data cable");
    EXPECT_FALSE(frame->_port);

    present = {{PORT_A, "CP2102", "USB VID:PID=10C4:EA60"}};
    // Called directly, so the test does not have to wait for the window's timer to look at the
    // ports.
    frame->poll_ports();
    EXPECT_EQ(items_of(static_cast<wxItemContainerImmutable*>(frame->choice)),
              (std::vector<std::string>{std::string(PORT_A) + " \u2014 CP2102 (10C4:EA60)", "All connected boards"}));
    // No port had been chosen, so the first adapter to appear is taken over without any action by
    // the user.
    EXPECT_EQ(frame->_port, PORT_A) << "the board plugged in is the one a run uses";
    EXPECT_EQ(frame->choice->GetHint(), "");

    present.clear();
    frame->poll_ports();
    EXPECT_EQ(frame->choice->GetCount(), 0u);
    EXPECT_EQ(frame->choice->GetHint(), "No board found: connect it with a USB data cable");
}

// Escape asks to stop from anywhere in the window: the run takes the keyboard to Stop, and
// with a menu open Escape closes the menu only.
TEST_F(MainFrameRunTest, EscapeStopsFromAnywhereButAnOpenMenu) {
    server.route("/varnix-demo-1.0.0.zip", LocalHttpServer::Response{200, "OK", std::string(4096, 'x'), {}, 100});
    open_window(server.url("/catalog"));
    choose_first_release();
    frame->_port = NOT_A_BOARD;
    // The Flash button is the primary action: the default, in bold, taller than the others.
    EXPECT_EQ(frame->GetDefaultItem(), frame->flash_btn);
    EXPECT_EQ(frame->flash_btn->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_GT(frame->flash_btn->GetSize().GetHeight(), frame->logs_btn->GetSize().GetHeight());

    // The focus is put on the button first, because the run is expected to move it: the button
    // gets disabled, and Stop is what the keyboard should reach next.
    frame->flash_btn->SetFocus();
    press(frame->flash_btn);
    ASSERT_EQ(frame->activity, MainFrame::Activity::downloading);
    if (wxWindow::FindFocus()) {  // a display without a window manager may give no focus at all
        EXPECT_EQ(wxWindow::FindFocus(), frame->stop_btn);
    }
    const auto escape = [&] {
        wxKeyEvent key(wxEVT_CHAR_HOOK);
        key.m_keyCode = WXK_ESCAPE;
        frame->GetEventHandler()->ProcessEvent(key);
        run_pending();
    };
    // The opening and closing of a menu are simulated by their events, since a real menu would
    // wait for input. In between, Escape must leave the download alone, and after the closing
    // event the same key stops it.
    wxMenuEvent opened(wxEVT_MENU_OPEN, 0, frame->GetMenuBar()->GetMenu(0));
    frame->GetEventHandler()->ProcessEvent(opened);
    escape();
    EXPECT_EQ(frame->activity, MainFrame::Activity::downloading) << "the menu took the key";
    wxMenuEvent closed(wxEVT_MENU_CLOSE, 0, frame->GetMenuBar()->GetMenu(0));
    frame->GetEventHandler()->ProcessEvent(closed);
    run_pending();
    escape();
    EXPECT_TRUE(idle());
    EXPECT_EQ(status(), "Download stopped.");
    // While the total size is unknown a progress bar may just pulse. After the stop it has to be
    // back at its start.
    EXPECT_EQ(frame->progress->GetValue(), 0) << "no pulse frozen mid-bar";
}

// ---- long texts from the catalog, the server and the boards ----

// Ticks a timer on the window thread: the largest gap between two ticks is the longest time
// the window could not answer.
// Besides the gap in wall-clock time (which a loaded machine stretches), it keeps the
// largest processor time the window thread spent between two ticks: what the window itself
// did while it could not answer.
class StallMeter {
public:
    StallMeter() {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            const auto now = std::chrono::steady_clock::now();
            const double cpu = thread_cpu_seconds();
            // Both maxima are taken from tick to tick. A stall is recorded by the tick that
            // follows it, so the event loop must run for a moment after the last action before the
            // values are read.
            largest_ = std::max(largest_, std::chrono::duration<double>(now - last_).count());
            largest_cpu_ = std::max(largest_cpu_, cpu - last_cpu_);
            last_ = now;
            last_cpu_ = cpu;
        });
        // The starting points are set before the timer runs, so the first tick is measured from
        // here and not from zero.
        last_ = std::chrono::steady_clock::now();
        last_cpu_ = thread_cpu_seconds();
        timer_.Start(10);
    }
    double largest_ms() const { return largest_ * 1000; }
    double largest_cpu_ms() const { return largest_cpu_ * 1000; }

private:
    static double thread_cpu_seconds() {
        // Asks for the processor time of the calling thread. The constructor and the timer's
        // handler both run on the window's thread, so the difference is that thread's own work,
        // without the workers and other processes.
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    wxTimer timer_;
    std::chrono::steady_clock::time_point last_;
    double last_cpu_ = 0;
    double largest_ = 0;
    double largest_cpu_ = 0;
};

// A 20,000-character word (a data: URI) in a platform's and a release's description, in a
// download failure's status and in a board's failure: the window neither stalls nor grows,
// at its minimum size and at the screen's.
TEST_F(MainFrameRunTest, LongWordsNeitherStallNorGrowTheWindow) {
    std::string word = "data:application/octet-stream;base64,";
    while (word.size() < 20000) word += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3";
    // The text is put together from pieces and then cut to exactly 20000 characters. It has no
    // space, so it can't be wrapped between words.
    word.resize(20000);
    server.route("/catalog/firmware/platforms.json",
                 R"j({"platforms": [{"name": "Varnix Demo Board (ESP32)", "url": "demo/releases.json", "description": ")j" +
                     word + R"("}]})");
    server.route("/catalog/firmware/demo/releases.json",
                 R"({"releases": [{"version": "1.0.0", "url": "/varnix-demo-1.0.0.zip", "sha256": "00", "description": ")" +
                     word + R"("}]})");
    // The long word is also the reason phrase of the failed download, which brings it into the
    // status line and the console.
    server.route("/varnix-demo-1.0.0.zip", LocalHttpServer::Response{404, word, "gone", {}, {}});
    const wxRect work = wxDisplay(0u).GetClientArea();
    // Each round opens a new window, once at the minimum size and once filling the screen's work
    // area, as the room for the texts and the number of wrapped lines differ.
    for (const bool screen_size : {false, true}) {
        SCOPED_TRACE(screen_size ? "at the screen's size" : "at 640 x 480");
        open_window(server.url("/catalog"));
        wait_for_platforms();
        frame->_port = NOT_A_BOARD;
        if (screen_size) {
            frame->SetSize(work.GetSize());
            frame->Move(work.GetPosition());
        } else {
            frame->SetClientSize(frame->GetMinClientSize());
        }
        run_until([] { return false; }, 0.3);
        if (!screen_size) {
            const double f = MainFrame::size_factor(frame->GetTextExtent("MMMMMMMMMM").GetWidth());
            EXPECT_EQ(frame->GetClientSize(), wxSize(static_cast<int>(640 * f), static_cast<int>(480 * f)));
        }
        // The list of boards, as a run with several boards shows it, with one short row.
        flasher::BoardState board;
        board.id = 1;
        board.port = board.name = "/dev/ttyUSB7";
        board.result = flasher::BoardResult::failed;
        board.message = "short";
        frame->board_list->Show();
        // The list of boards takes up room of its own, so it is shown with a short message before
        // the size is noted. What changes the window's size after that can then only be the long
        // texts.
        frame->board_list->show(board);
        frame->SendSizeEvent();
        run_until([] { return false; }, 0.3);
        const wxSize size = frame->GetSize();
        EXPECT_TRUE(work.Contains(frame->GetScreenRect()));

        // Created after the window has been opened and laid out, so that the start does not count.
        // It measures both lists, the failed download, the long board message and the two resizes.
        StallMeter meter;
        select(frame->platform_choice, 1);
        wait_for_releases();
        select(frame->firmware_choice, 1);
        press(frame->flash_btn);
        ASSERT_TRUE(run_until([&] { return idle(); })) << console();
        EXPECT_EQ(status().rfind("Download failed: HTTP error: 404 data:application", 0), 0u) << status();
        board.message = word;
        frame->board_list->show(board);
        run_until([] { return false; }, 0.3);
        // A resize after the long texts is as quick as any.
        frame->SetClientSize(frame->GetClientSize() + wxSize(0, -8));
        run_until([] { return false; }, 0.3);
        frame->SetSize(size);
        run_until([] { return false; }, 0.3);
        std::printf("largest timer gap %.0f ms, of which the window thread's own work %.0f ms\n", meter.largest_ms(),
                    meter.largest_cpu_ms());
        // The tight limit applies to the thread's own processor time, which a busy machine hardly
        // changes. The wall-clock limit that follows has ten times the room.
        EXPECT_LT(meter.largest_cpu_ms(), 100.0);
        // Generous against a loaded machine: a wrapping that measured every prefix held the
        // window for minutes.
        EXPECT_LT(meter.largest_ms(), 1000.0);

        EXPECT_EQ(frame->GetSize(), size) << "the window keeps its size";
        EXPECT_TRUE(work.Contains(frame->GetScreenRect())) << "inside the work area";
        for (wxWindow* control : std::initializer_list<wxWindow*>{frame->flash_btn, frame->status_text,
                                                                  frame->console_ctrl, frame->stop_btn}) {
            expect_inside_window(control);
        }
        // The texts are all there to scroll through, up to a bound.
        EXPECT_NE(without_spaces(frame->platform_info_text->GetValue()).find(word.substr(0, 1500)), std::string::npos);
        // The first 1500 characters must be present, with the break opportunities taken out. The
        // rest is replaced by a note that says how much is left out, so the 20000 characters are
        // not laid out in full.
        EXPECT_NE(without_spaces(frame->firmware_info_text->GetValue()).find(word.substr(0, 1500)), std::string::npos);
        EXPECT_NE(frame->platform_info_text->GetValue().Find(wxString::FromUTF8("more characters not shown")),
                  wxNOT_FOUND);
        EXPECT_EQ(frame->board_list->outcome_of("/dev/ttyUSB7").rfind("Failed: data:application", 0), 0u);

        // The backup file's line comes and goes; the window goes back to its size.
        for (const bool checked : {true, false}) {
            frame->backup_check->SetValue(checked);
            wxCommandEvent event(wxEVT_CHECKBOX, frame->backup_check->GetId());
            event.SetEventObject(frame->backup_check);
            event.SetInt(checked);
            frame->backup_check->GetEventHandler()->ProcessEvent(event);
            // Checking the box adds a line to the window and unchecking it takes the line away.
            // The window may grow in between, but it must stay inside the work area and come back
            // to its earlier size.
            run_until([] { return false; }, 0.3);
            EXPECT_TRUE(work.Contains(frame->GetScreenRect()));
        }
        EXPECT_EQ(frame->GetSize(), size) << "the window went back to its size";
        frame->Close(true);
        run_pending();
        frame = nullptr;
    }
}

// ---- pictures of the window (for the documentation) ----

void save_picture(wxFrame* frame, const char* path) {
    frame->Raise();
    // The picture is copied from the screen, so the window has to be in front and completely
    // drawn; a second of event handling sees to that.
    run_until([] { return false; }, 1.0);
    wxClientDC screen(frame);
    const wxSize size = frame->GetClientSize();
    wxBitmap picture(size);
    wxMemoryDC memory(picture);
    memory.Blit(0, 0, size.x, size.y, &screen, 0, 0);
    // Takes the bitmap out of the drawing context before it is saved, as the toolkit does not
    // allow a bitmap to be used elsewhere while it is selected into one.
    memory.SelectObject(wxNullBitmap);
    EXPECT_TRUE(picture.SaveFile(path, wxBITMAP_TYPE_PNG));
}

// The port the pictures show: a typical USB adapter.
constexpr const char* PICTURE_PORT = "/dev/ttyUSB0";
void list_picture_port() {
    platform::set_port_enumerator([] {
        return std::vector<platform::PortInfo>{
            {PICTURE_PORT, "CP2102 USB to UART Bridge Controller", "USB VID:PID=10C4:EA60 SER=0001"}};
    });
}

// Shows `shown` in the port box and the console where the run names `actual` (the pictures'
// board is a virtual one).
void show_port_as(MainFrame* frame, const std::string& actual, const std::string& shown) {
    // Changes the text without an event, so the window keeps the port that the run uses while the
    // box shows another.
    frame->choice->ChangeValue(wxString::FromUTF8(shown + " \u2014 CP2102 USB to UART Bridge Controller (10C4:EA60)"));
    const wxString text = frame->console_ctrl->GetValue();
    for (int at = text.Find(wxString::FromUTF8(actual)); at != wxNOT_FOUND;
         at = frame->console_ctrl->GetValue().Find(wxString::FromUTF8(actual))) {
        frame->console_ctrl->Replace(at, at + static_cast<long>(actual.size()), wxString::FromUTF8(shown));
    }
}

// Saves a picture of the window with a release chosen when QV_SCREENSHOT names a file.
TEST_F(MainFrameTest, Screenshot) {
    const char* path = std::getenv("QV_SCREENSHOT");
    if (!path) GTEST_SKIP() << "set QV_SCREENSHOT=file.png to save a picture of the window";
    list_picture_port();
    open_window(server.url("/catalog"));
    choose_first_release();
    // The two lines bring colours into the picture: a green tag, a part in yellow and a line in
    // red.
    platform::write_device_line("\x1b[1;32mI (312) varnix: \x1b[0mstarting demo firmware \x1b[33m1.0.0\x1b[0m");
    platform::write_device_line("\x1b[31mE (318) wifi: no credentials\x1b[0m");
    save_picture(frame, path);
}

// Saves a picture of the window half way through a flash when QV_SCREENSHOT_FLASHING names a file.
TEST_F(MainFrameRunTest, ScreenshotWhileFlashing) {
    const char* path = std::getenv("QV_SCREENSHOT_FLASHING");
    if (!path) GTEST_SKIP() << "set QV_SCREENSHOT_FLASHING=file.png to save a picture of a flash";
    auto gate = std::make_shared<FlashGate>();
    GatedSimBoards boards(gate);
    list_picture_port();
    open_window(server.url("/catalog"));
    choose_first_release();
    type_port("sim://esp32");
    int block = 1;
    gate->hold_at(block);
    press(frame->flash_btn);
    while (true) {
        ASSERT_TRUE(run_until([&] { return gate->held(); }, 120.0)) << console();
        // The result is not checked: at the first block nothing has been written yet, so the wait
        // may simply run out.
        run_until([&] { return frame->progress_done > 0; }, 5.0);
        // Stops at the first block at which the bar is at half or beyond: 40 of 100 goes on, 50 of
        // 100 stops. Moving the gate on by one lets a single block through, so the picture is
        // taken close to the middle.
        if (frame->progress->GetValue() * 2 >= frame->progress->GetRange()) break;
        gate->hold_at(++block);
    }
    show_port_as(frame, "sim://esp32", PICTURE_PORT);
    save_picture(frame, path);
    gate->release_all();
    ASSERT_TRUE(run_until([&] { return idle(); }, 240.0)) << console();
}


// While a publisher key is trusted, the release description says who signed the package, or
// why it is not flashed; the keys are added and removed in File > Trust a Publisher Key...
TEST_F(MainFrameRunTest, SignedPackagesWhileAPublisherKeyIsTrusted) {
    // The key and the signature are made by the real tool, so the test is skipped where it is not
    // installed.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    sim::register_sim_scheme();
    const std::filesystem::path dir = temporary_path("qv-window-keys");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // A copy of the package is signed, since the tool writes the signature beside the file and the
    // source tree should stay as it is.
    const std::string package = (dir / "varnix-demo-1.0.0.zip").string();
    std::filesystem::copy_file(example_package_path(), package);
    ASSERT_EQ(std::system(("minisign -G -W -p " + (dir / "p.pub").string() + " -s " + (dir / "p.key").string() +
                           " >/dev/null 2>&1 && minisign -S -s " + (dir / "p.key").string() + " -m " + package +
                           " -t 'Varnix demo 1.0.0 from the test publisher' >/dev/null 2>&1")
                              .c_str()),
              0);
    std::ifstream signature(package + ".minisig", std::ios::binary);
    // The signature is served under the package's address with ".minisig" added, which is where
    // the window looks for it.
    server.route("/varnix-demo-1.0.0.zip.minisig", std::string(std::istreambuf_iterator<char>(signature), {}));

    open_window(server.url("/catalog"));
    // Both key folders lie in the temporary directory, so the test neither sees nor changes the
    // keys of the person who runs it. They are set before the dialog is created, which gets the
    // same paths.
    frame->user_keys_dir = (dir / "user").string();
    frame->system_keys_dir = (dir / "system").string();
    TrustedKeysDialog keys(frame, frame->user_keys_dir, frame->system_keys_dir);
    EXPECT_FALSE(keys.add_key("RWQ"));
    EXPECT_EQ(keys.note().rfind("Not added: ", 0), 0u) << keys.note();
    ASSERT_TRUE(keys.add_key((dir / "p.pub").string()));
    ASSERT_EQ(keys.rows().size(), 1u);
    // The row begins with "key id ", which is 7 characters long, and the id follows with 16. The
    // id is different in each run, as the key is new, so the expected texts are built from it.
    const std::string key_id = keys.rows()[0].substr(7, 16);
    EXPECT_EQ(keys.rows()[0], "key id " + key_id + "  yours  " + (dir / "user" / (key_id + ".pub")).string());

    choose_first_release();
    type_port("sim://esp32");
    press(frame->flash_btn);
    ASSERT_TRUE(run_until([&] { return idle(); }, 240.0)) << console();
    EXPECT_EQ(count_in_console("Done! Flashing is complete!"), 1) << console();
    const std::string signed_by = "Signed by the publisher key " + key_id + ": Varnix demo 1.0.0 from the test publisher";
    EXPECT_EQ(frame->signature_line, signed_by);
    // Under the release's description, as its last line.
    const std::string description = frame->firmware_info_text->GetValue().utf8_string();
    EXPECT_TRUE(description.starts_with("Platform: Varnix Demo Board (ESP32)\n")) << description;
    EXPECT_TRUE(description.ends_with("without the internet.\n" + signed_by)) << description;

    // A signature that is not one: refused, and the board is never reached.
    server.route("/varnix-demo-1.0.0.zip.minisig", "not a signature\n");
    // The route was changed while the window is open, so the signature must be fetched again for
    // this run; one kept from the first flash would let it pass.
    press(frame->flash_btn);
    ASSERT_TRUE(run_until([&] { return idle(); }, 60.0)) << console();
    EXPECT_EQ(frame->signature_line, "Not flashed: '" + server.url("/varnix-demo-1.0.0.zip.minisig") +
                                         "' is not a minisign signature: its first line does not begin with "
                                         "\"untrusted comment: \".");
    // The first flash did talk to the board, but the press has cleared the console. A line about
    // the chip could therefore only come from this run.
    EXPECT_EQ(count_in_console("Chip Info"), 0) << console();
    EXPECT_NE(status().find("Signature check failed"), std::string::npos) << status();
    EXPECT_EQ(frame->status_text->GetForegroundColour(), status_failure_colour());

    // Removed: nothing is trusted any more.
    EXPECT_TRUE(keys.remove_key(0));
    EXPECT_TRUE(keys.rows().empty());
    // Looks past the dialog at the folders themselves: loading the keys from both finds none, so
    // the removal also took the file away.
    EXPECT_TRUE(flasher::load_trusted_keys({}, {frame->system_keys_dir, frame->user_keys_dir}).empty());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace gui
