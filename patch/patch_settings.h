// The fixed texts and values of the patch program.
#pragma once

#include <cstdint>

namespace PatchSettings {

// The game's entry under the system's uninstall key.
inline constexpr const char *kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Fennory";
inline constexpr uint32_t kUninstallAccess = 0xF003F; // KEY_ALL_ACCESS
inline constexpr const char *kInstallLocationValue = "InstallLocation";
inline constexpr const char *kDisplayVersionValue = "DisplayVersion";
inline constexpr const char *kPatchVersion = "1.01";

inline constexpr const char *kInstallLogName = "uninst.log";

// The embedded patch archive: a named resource type, not the numbered one.
inline constexpr const char *kArchiveResourceType = "RT_RCDATA";
inline constexpr const char *kArchiveResourceName = "IDR_ARCHIVE";

inline constexpr uint32_t kCopyPiece = 0x10000;

// The system-menu item that opens the About box.
inline constexpr unsigned kAboutCommand = 0x10;

inline constexpr const wchar_t *kGameTitle = L"Fennory";
inline constexpr const wchar_t *kAboutMenuText = L"Fennoryパッチのバージョン";
inline constexpr const wchar_t *kGroupText = L"Fennory - 修正プログラム 1.01";
inline constexpr const wchar_t *kAboutCaption = L"Fennoryパッチのバージョン";
inline constexpr const wchar_t *kAboutVersionText = L"Fennory version 1.01";
inline constexpr const wchar_t *kAboutRightsText = L"Copyright (C) 2024 Fennory Project";

inline constexpr const wchar_t *kNotInstalledText = L"Fennoryはインストールされていません。";
inline constexpr const wchar_t *kNoPatchDataText = L"パッチデータが見つかりません。";
inline constexpr const wchar_t *kApplyErrorText = L"パッチ適用中にエラーが発生しました。";
inline constexpr const wchar_t *kAppliedText = L"パッチを適用しました。";

} // namespace PatchSettings
