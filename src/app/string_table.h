// The window's string table: the player's texts, by id.
#pragma once

#include <string_view>

namespace app {

inline constexpr int IDS_SOCKET_FAILED = 200;
inline constexpr int IDS_SERVER_UNREACHABLE = 201;
inline constexpr int IDS_DIRECTX_REQUIRED = 202;
inline constexpr int IDS_USER_INFO_UNREADABLE = 203;
inline constexpr int IDS_UPDATER_NOT_UPDATED = 204;
inline constexpr int IDS_FILE_LABEL = 210;
inline constexpr int IDS_TOTAL_LABEL = 211;
inline constexpr int IDS_EXTRACTING = 212;
inline constexpr int IDS_INSTALL_COMPLETE = 213;
// Texts of this port, in the same Dutch as the game's own.
inline constexpr int IDS_GAME_NOT_STARTED = 214;
inline constexpr int IDS_UPDATER_ROLLED_BACK = 215;
inline constexpr int IDS_PLAY_OFFLINE = 216;
inline constexpr int IDS_ALREADY_RUNNING = 217;
inline constexpr int IDS_FULL_PACKAGE_FETCHED = 218;
inline constexpr int IDS_DISK_FULL = 219;
inline constexpr int IDS_DOWNLOAD_TOO_LARGE = 220;
inline constexpr int IDS_UPDATE_NOT_INSTALLED = 221;

// The caption of every message box: the application name.
inline constexpr std::u16string_view kAppName = u"Updater";

// The text with that id, at most 255 characters (the load buffer holds 256
// with its terminator); the empty text for an unknown id.
std::u16string_view LoadString(int id);

}  // namespace app
