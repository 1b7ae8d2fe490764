// The next steps that end the window's failure messages. Each names the controls it asks for
// in double quotes, as the window shows them: a button's or a check box's label, the label
// before a box (without its colon), an entry of the port box, a menu path ("File > Restore
// Backup…"), or the tooltip of a button that shows only an icon.
#pragma once

#include <array>
#include <string_view>

namespace gui::next_step {

// Adjacent literals are joined with nothing between them, so a piece that breaks between words
// ends in its own space: "choose its " and "port." give "choose its port.". The same holds for the
// texts below. Their quoted names must match the window's labels exactly, so renaming a control
// means editing them too.
inline constexpr std::string_view CONNECT_BOARD =
    "Plug the board in, press \"Reload serial device list\" (the button beside the \"Serial port\" box) and choose its "
    "port.";
// The closing sentence is a promise to the user, so this text fits only a failure found before the
// package download begins.
inline constexpr std::string_view PORT_UNUSABLE =
    "Check that the board is plugged in, choose its port in the \"Serial port\" box (or press \"Reload serial device "
    "list\" beside it) and press \"Flash Varnix Firmware\" again. Nothing was downloaded.";
// Bound by the same promise as PORT_UNUSABLE, but for a choice that is the wrong kind of port, so
// it describes what the right one looks like.
inline constexpr std::string_view NOT_A_PORT =
    "Choose the board's port in the \"Serial port\" box: its USB serial adapter, such as /dev/ttyUSB0 or "
    "/dev/ttyACM0. Nothing was downloaded.";
// Promises only that the board is unchanged and is silent about downloads, so it still holds when
// the package has already been fetched. It must not end a failure that comes after the first
// write.
inline constexpr std::string_view NO_CONNECTION =
    "Check the cable and the chosen port; if the board has a BOOT button, hold it while pressing \"Flash Varnix "
    "Firmware\". Nothing was written to the board.";
// From here to FLASH_AFTER_STOP the texts assume the flash may already be altered, so none of them
// says that nothing was written.
inline constexpr std::string_view FLASH_AFTER_FAILED_VERIFY =
    "The board may not start until it is flashed again: press \"Flash Varnix Firmware\" to write it again; if this "
    "repeats, try another USB cable or port.";
inline constexpr std::string_view RECONNECT_AND_FLASH =
    "The board may not start until it is flashed again: reconnect it and press \"Flash Varnix Firmware\".";
inline constexpr std::string_view FLASH_AFTER_STOP =
    "The board may not boot until it is flashed again: press \"Flash Varnix Firmware\" to write it again.";
inline constexpr std::string_view CHOOSE_BACKUP =
    "Choose a backup of this board's whole flash (\"File > Restore Backup\u2026\").";
inline constexpr std::string_view FIX_KEY_FILE =
    "Fix or remove that key file (\"File > Trust a Publisher Key\u2026\").";
inline constexpr std::string_view LOG_AGAIN =
    "Check the cable and the chosen port and press \"Serial Debug Output\" again.";
// The catalog texts are split by cause: no connection here, a refusal in CATALOG_SERVER, an
// unusable list in CATALOG_CONTENT. Only this one sends the user to check the connection.
inline constexpr std::string_view CATALOG_CONNECTION =
    "Check the internet connection, then press \"Reload platforms and firmware releases\" (the button beside the "
    "release box).";
inline constexpr std::string_view CATALOG_SERVER =
    "The catalog server refused the list: press \"Reload platforms and firmware releases\" (the button beside the "
    "release box) later; if it persists, the catalog has moved or is down.";
inline constexpr std::string_view CATALOG_CONTENT =
    "The catalog server sent a list this installer cannot use (not the connection's fault): press \"Reload platforms "
    "and firmware releases\" (the button beside the release box) later, or tell the catalog's publisher.";
inline constexpr std::string_view PACKAGE_SERVER =
    "The catalog server did not give the package: press \"Flash Varnix Firmware\" later, or choose another release.";
inline constexpr std::string_view PACKAGE_CONNECTION =
    "Check the internet connection and press \"Flash Varnix Firmware\" again.";
inline constexpr std::string_view DOWNLOAD_AGAIN =
    "Press \"Flash Varnix Firmware\" to download it again; if the digest differs again, the catalog's package is "
    "damaged: choose another release.";
inline constexpr std::string_view ONE_BOARD_FOR_BACKUP =
    "Choose that board in the \"Serial port\" box (not \"All connected boards\") and restore it again. Nothing was "
    "written.";
// The angle-bracket parts are shown to the user literally; nothing is filled in here.
inline constexpr std::string_view SEVERAL_BOARDS_ONE_FILE =
    "Keep the offered name backup-<chip>-<MAC>-<YYYYMMDD-HHMMSS>.bin beside \"Back up the board first\" (each board's "
    "backup is then named after it), or choose one board in the \"Serial port\" box. Nothing was downloaded or "
    "written.";
// ALL is written by hand and deduces its length, so the compiler does not notice a text left out
// of it. Add each new constant there as well, or the tests that go through ALL miss it.
inline constexpr std::string_view BOARDS_APPEAR =
    "Plug the boards in; the \"Serial port\" box lists them as they appear.";

// Every next step above (the window's tests check each name in them against the window).
inline constexpr std::array ALL{CONNECT_BOARD,        PORT_UNUSABLE,        NOT_A_PORT,         NO_CONNECTION,
                                FLASH_AFTER_FAILED_VERIFY, RECONNECT_AND_FLASH, FLASH_AFTER_STOP, CHOOSE_BACKUP,
                                FIX_KEY_FILE,         LOG_AGAIN,            CATALOG_CONNECTION, CATALOG_SERVER,
                                CATALOG_CONTENT,      PACKAGE_SERVER,       PACKAGE_CONNECTION, DOWNLOAD_AGAIN,
                                ONE_BOARD_FOR_BACKUP,
                                SEVERAL_BOARDS_ONE_FILE, BOARDS_APPEAR};

}  // namespace gui::next_step
