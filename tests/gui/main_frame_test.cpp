// The main window against a catalog served on 127.0.0.1.
#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "catalog/records.hpp"
#include "gui/flashing_thread.hpp"
#include "gui/main_frame.hpp"
#include "gui_test_support.hpp"
#include "platform/digest.hpp"
#include "platform/serial.hpp"
#include "platform/testing/local_http_server.hpp"
#include "sim/sim_port.hpp"

namespace gui {
namespace {

using gui_test::run_pending;
using gui_test::run_until;
using platform::testing::LocalHttpServer;

constexpr const char* PORT_A = "/dev/qv-test-no-such-port-a";
constexpr const char* PORT_B = "/dev/qv-test-no-such-port-b";

std::string read_file(const std::string& relative) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> items_of(wxChoice* control) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < control->GetCount(); ++i) out.push_back(control->GetString(i).utf8_string());
    return out;
}

std::string without_spaces(const wxString& text) {
    std::string out;
    for (char c : text.utf8_string())
        if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

class MainFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_port_enumerator([] {
            return std::vector<platform::PortInfo>{{PORT_B, "FT232R - FT232R", "USB VID:PID=0403:6001"},
                                                   {PORT_A, "CP2102", "USB VID:PID=10C4:EA60"},
                                                   {"/dev/ttyS0", "built-in", "n/a"}};
        });
        serve_example_catalog();
    }
    void TearDown() override {
        if (frame) {
            for (const auto& rf : {frame->platforms_rf, frame->releases_rf, frame->firmware_rf}) {
                if (rf && rf->thread()) {
                    EXPECT_TRUE(rf->thread()->wait_finished(30.0));
                }
            }
            frame->Close(true);
            run_pending();
        }
        ::unsetenv("VARNIX_CATALOG_URL");
        platform::set_port_enumerator({});
    }

    void serve_example_catalog() {
        server.route("/catalog/firmware/platforms.json", read_file("examples/catalog/firmware/platforms.json"));
        server.route("/catalog/firmware/demo/releases.json", read_file("examples/catalog/firmware/demo/releases.json"));
        server.route("/varnix-demo-1.0.0.zip", read_file("examples/varnix-demo-1.0.0.zip"));
    }
    void open_window(const std::string& catalog_base) {
        ::setenv("VARNIX_CATALOG_URL", catalog_base.c_str(), 1);
        frame = new MainFrame(nullptr, WINDOW_TITLE);
    }
    void select(wxChoice* control, int index) {
        control->SetSelection(index);
        wxCommandEvent event(wxEVT_CHOICE, control->GetId());
        event.SetEventObject(control);
        event.SetInt(index);
        control->GetEventHandler()->ProcessEvent(event);
        run_pending();
    }
    // Presses `button`; with `settle`, also runs what the press queued.
    void press(wxButton* button, bool settle = true) {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
        if (settle) run_pending();
    }
    std::string console() {
        run_pending();
        return frame->console_ctrl->GetValue().utf8_string();
    }
    int count_in_console(const std::string& needle) {
        const std::string text = console();
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    void wait_for_platforms() {
        ASSERT_TRUE(run_until([&] { return frame->platform_choice->IsEnabled(); })) << console();
    }
    void wait_for_releases() {
        ASSERT_TRUE(run_until([&] { return frame->firmware_choice->IsEnabled(); })) << console();
    }
    void choose_first_release() {
        wait_for_platforms();
        select(frame->platform_choice, 1);
        wait_for_releases();
        select(frame->firmware_choice, 1);
    }

    LocalHttpServer server;
    MainFrame* frame = nullptr;
};

TEST_F(MainFrameTest, StartsWithPortsListedAndTheCatalogLoading) {
    open_window(server.url("/catalog"));
    EXPECT_EQ(frame->GetTitle(), "varnix-flasher (Based on quorvin/Ostrel Harrowflasher)");
    EXPECT_EQ(items_of(frame->choice), (std::vector<std::string>{PORT_A, PORT_B}));
    EXPECT_EQ(frame->choice->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(frame->_port, PORT_A);
    EXPECT_FALSE(frame->platform_choice->IsEnabled());
    EXPECT_FALSE(frame->firmware_choice->IsEnabled());
    EXPECT_FALSE(frame->flash_btn->IsEnabled());
    EXPECT_TRUE(frame->logs_btn->IsEnabled());
    EXPECT_EQ(frame->firmware_info_text->GetLabel(), "\n\n\n\n\n");
    EXPECT_EQ(frame->reload_ports_btn->GetToolTipText(), "Reload serial device list");
    EXPECT_EQ(frame->reload_catalog_btn->GetToolTipText(), "Reload platforms and firmware releases");
    EXPECT_EQ(frame->reload_ports_btn->GetBitmapLabel().GetSize(), wxSize(24, 24));

    const double f = MainFrame::size_factor(frame->GetTextExtent("MMMMMMMMMM").GetWidth());
    EXPECT_EQ(frame->GetClientSize(), wxSize(static_cast<int>(725 * f), static_cast<int>(650 * f)));
    EXPECT_EQ(frame->GetMinClientSize(), wxSize(static_cast<int>(640 * f), static_cast<int>(480 * f)));

    wait_for_platforms();
    EXPECT_EQ(items_of(frame->platform_choice),
              (std::vector<std::string>{"-- Select Platform --", "Varnix Demo Board (ESP32)"}));
    EXPECT_EQ(frame->platform_choice->GetSelection(), 0);
    EXPECT_EQ(console(), "Downloading " + server.url("/catalog/firmware/platforms.json") + "\n");
}

TEST_F(MainFrameTest, SizeFactorFollowsTheFont) {
    const std::pair<int, double> cases[] = {{100, 1.0}, {149, 1.0}, {150, 1.25}, {179, 1.25},
                                            {180, 1.5}, {200, 1.5}, {239, 1.5},  {240, 2.0}};
    for (auto [width, factor] : cases) EXPECT_EQ(MainFrame::size_factor(width), factor) << width;
    EXPECT_EQ(static_cast<int>(725 * 1.5), 1087);
    EXPECT_EQ(static_cast<int>(650 * 1.5), 975);
}

TEST_F(MainFrameTest, ExampleCatalogLeadsToAFlashableRelease) {
    open_window(server.url("/catalog"));
    wait_for_platforms();
    select(frame->platform_choice, 1);
    EXPECT_EQ(frame->platform_info_text->GetLabel(), "ESP32 development board with the Varnix demo firmware.");
    wait_for_releases();
    EXPECT_EQ(items_of(frame->firmware_choice), (std::vector<std::string>{"-- Select Firmware --", "1.0.0"}));
    EXPECT_FALSE(frame->flash_btn->IsEnabled());

    select(frame->firmware_choice, 1);
    EXPECT_TRUE(frame->flash_btn->IsEnabled());
    ASSERT_TRUE(frame->chosen_release);
    EXPECT_EQ(frame->chosen_release->platform_build, "DEMO");
    EXPECT_EQ(without_spaces(frame->firmware_info_text->GetLabel()), without_spaces(frame->chosen_release->info_text()));
    EXPECT_NE(frame->firmware_info_text->GetLabel().Find("Platform: Varnix Demo Board (ESP32)"), wxNOT_FOUND);

    // The example catalog carries the example package's real digest.
    const std::string package = read_file("examples/varnix-demo-1.0.0.zip");
    EXPECT_EQ(frame->chosen_release->sha256,
              platform::to_hex(platform::sha256({reinterpret_cast<const uint8_t*>(package.data()), package.size()})));
}

TEST_F(MainFrameTest, PromptItemEmptiesTheReleaseChoice) {
    open_window(server.url("/catalog"));
    choose_first_release();
    select(frame->platform_choice, 0);
    EXPECT_FALSE(frame->chosen_platform);
    EXPECT_FALSE(frame->chosen_release);
    EXPECT_EQ(items_of(frame->firmware_choice), (std::vector<std::string>{""}));
    EXPECT_FALSE(frame->firmware_choice->IsEnabled());
    EXPECT_FALSE(frame->flash_btn->IsEnabled());
    EXPECT_EQ(frame->platform_info_text->GetLabel(), "");
    EXPECT_EQ(frame->firmware_info_text->GetLabel(), "\n\n\n\n\n");
}

TEST_F(MainFrameTest, ReleaseListsComeFromTheCacheUntilACatalogReload) {
    open_window(server.url("/catalog"));
    choose_first_release();
    const std::string releases_line = "Downloading " + server.url("/catalog/firmware/demo/releases.json");
    select(frame->platform_choice, 0);
    select(frame->platform_choice, 1);
    // A cache hit completes at once: the list is there after the pending events ran.
    EXPECT_TRUE(frame->firmware_choice->IsEnabled());
    EXPECT_EQ(count_in_console(releases_line), 1);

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
    server.route("/catalog/firmware/demo/releases.json",
                 R"({"releases": [{"version": "9.9", "url": "/varnix-demo-1.0.0.zip", "sha256": ")" + sha256 + "\"}]}");
}

TEST_F(MainFrameTest, DigestMismatchFlashesNothing) {
    serve_release_with_digest(server, std::string(64, '0'));
    open_window(server.url("/catalog"));
    choose_first_release();
    frame->console_ctrl->AppendText("old text\n");
    press(frame->flash_btn);
    ASSERT_TRUE(run_until([&] { return count_in_console("sha256 ") == 1; })) << console();
    const std::string package = read_file("examples/varnix-demo-1.0.0.zip");
    const std::string digest =
        platform::to_hex(platform::sha256({reinterpret_cast<const uint8_t*>(package.data()), package.size()}));
    EXPECT_EQ(console(), "Retrieving firmware\nDownloading " + server.url("/varnix-demo-1.0.0.zip") + "\nsha256 " +
                             digest + " CHECKSUM ERROR\n");
    EXPECT_FALSE(port_claims().in_use(PORT_A)) << "no worker was started";
    EXPECT_TRUE(frame->flash_btn->IsEnabled());
}

TEST_F(MainFrameTest, UpperCaseCatalogDigestMatchesAndStartsTheRun) {
    const std::string package = read_file("examples/varnix-demo-1.0.0.zip");
    const std::string digest =
        platform::to_hex(platform::sha256({reinterpret_cast<const uint8_t*>(package.data()), package.size()}), true);
    serve_release_with_digest(server, digest);
    open_window(server.url("/catalog"));
    choose_first_release();
    press(frame->flash_btn);
    ASSERT_TRUE(run_until([&] { return count_in_console("sha256 ") == 1; })) << console();
    EXPECT_EQ(count_in_console(" OK\n"), 1) << console();
    // The worker runs on the chosen port, which does not exist here, and reports that.
    ASSERT_TRUE(run_until([&] { return !port_claims().in_use(PORT_A); }, 60.0)) << console();
    EXPECT_EQ(count_in_console(std::string("Using '") + PORT_A + "' as serial port."), 1) << console();
    EXPECT_EQ(count_in_console("Unexpected error: "), 1) << console();
}

TEST_F(MainFrameTest, FlashesTheExamplePackageOntoTheVirtualBoard) {
    sim::register_sim_scheme();
    open_window(server.url("/catalog"));
    choose_first_release();
    frame->_port = "sim://esp32";
    press(frame->flash_btn);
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

TEST_F(MainFrameTest, SecondRunOnABusyPortIsRefused) {
    open_window(server.url("/catalog"));
    wait_for_platforms();
    ASSERT_TRUE(port_claims().claim(PORT_A));
    press(frame->logs_btn);
    EXPECT_EQ(count_in_console(std::string("Serial port '") + PORT_A + "' is still in use"), 1) << console();
    port_claims().release(PORT_A);
}

TEST_F(MainFrameTest, PortChoiceAndReload) {
    open_window(server.url("/catalog"));
    select(frame->choice, 1);
    EXPECT_EQ(frame->_port, PORT_B);
    platform::set_port_enumerator([] { return std::vector<platform::PortInfo>{}; });
    press(frame->reload_ports_btn);
    EXPECT_EQ(items_of(frame->choice), (std::vector<std::string>{""}));
    EXPECT_EQ(frame->choice->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(frame->_port, PORT_B) << "the chosen port is kept";
}

TEST_F(MainFrameTest, NoPortAtStartUntilAReloadFindsOne) {
    platform::set_port_enumerator([] { return std::vector<platform::PortInfo>{}; });
    open_window(server.url("/catalog"));
    EXPECT_EQ(items_of(frame->choice), (std::vector<std::string>{""}));
    EXPECT_FALSE(frame->_port);
    platform::set_port_enumerator([] {
        return std::vector<platform::PortInfo>{{PORT_A, "CP2102", "USB VID:PID=10C4:EA60"}};
    });
    press(frame->reload_ports_btn);
    EXPECT_EQ(items_of(frame->choice), (std::vector<std::string>{PORT_A}));
    EXPECT_EQ(frame->_port, PORT_A);
}

TEST_F(MainFrameTest, FlashButtonClearsTheConsoleFirst) {
    open_window(server.url("/catalog"));
    wait_for_platforms();
    frame->console_ctrl->AppendText("earlier output\n");
    press(frame->flash_btn);
    EXPECT_EQ(console(), "") << "no release chosen: cleared, and nothing fetched";
}

TEST_F(MainFrameTest, UnreachableCatalogLeavesThePlatformsLoading) {
    int closed_port;
    {
        LocalHttpServer closed;
        closed_port = closed.port();
    }
    open_window("http://127.0.0.1:" + std::to_string(closed_port));
    ASSERT_TRUE(run_until([&] { return count_in_console("Unexpected error: ") == 1; })) << console();
    EXPECT_EQ(count_in_console("Downloading http://127.0.0.1:" + std::to_string(closed_port) + "/firmware/platforms.json"), 1);
    EXPECT_EQ(items_of(frame->platform_choice), (std::vector<std::string>{"Loading platforms ..."}));
    EXPECT_FALSE(frame->platform_choice->IsEnabled());
}

// Saves a picture of the window with a release chosen when QV_SCREENSHOT names a file.
TEST_F(MainFrameTest, Screenshot) {
    const char* path = std::getenv("QV_SCREENSHOT");
    if (!path) GTEST_SKIP() << "set QV_SCREENSHOT=file.png to save a picture of the window";
    open_window(server.url("/catalog"));
    choose_first_release();
    say("\x1b[1;32mI (312) varnix: \x1b[0mstarting demo firmware \x1b[33m1.0.0\x1b[0m");
    say("\x1b[31mE (318) wifi: no credentials\x1b[0m");
    frame->Raise();
    run_until([] { return false; }, 1.0);
    wxClientDC screen(frame);
    const wxSize size = frame->GetClientSize();
    wxBitmap picture(size);
    wxMemoryDC memory(picture);
    memory.Blit(0, 0, size.x, size.y, &screen, 0, 0);
    memory.SelectObject(wxNullBitmap);
    EXPECT_TRUE(picture.SaveFile(path, wxBITMAP_TYPE_PNG));
}

}  // namespace
}  // namespace gui
