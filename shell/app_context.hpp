// The application's fixed configuration: its name, the pages' origin and content security
// policy, the two windows' labels, titles and sizes, and the embedded icon. Constants only;
// nothing here reads a file.
#pragma once

#include <span>
#include <string_view>

namespace mirq::shell::app_context {

inline constexpr std::string_view kProductName = "Mirq";

// The pages' origin: a secure, CORS-enabled scheme of our own, served from the asset table.
inline constexpr std::string_view kScheme = "mirq";
inline constexpr std::string_view kBaseUrl = "mirq://app/";

// Sent with every page (.html) answer. The pages connect to their own origin only: commands and
// events travel over the web view's message handler, not over a network origin.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'";

inline constexpr std::string_view kIslandLabel = "island";
inline constexpr std::string_view kIslandTitle = "Mirq";
inline constexpr std::string_view kIslandPage = "index.html";
// The island starts as the collapsed strip; its placement resizes it.
inline constexpr int kIslandStartWidth = 240;
inline constexpr int kIslandStartHeight = 6;

inline constexpr std::string_view kSettingsLabel = "settings";
inline constexpr std::string_view kSettingsTitle = "Settings \u2014 Mirq";
inline constexpr std::string_view kSettingsPage = "settings.html";
inline constexpr int kSettingsWidth = 560;
inline constexpr int kSettingsHeight = 680;
inline constexpr int kSettingsMinWidth = 460;
inline constexpr int kSettingsMinHeight = 480;

// The tray.
inline constexpr std::string_view kTrayId = "mirq";
inline constexpr std::string_view kTrayTooltip = "Mirq \u2014 protecting your AI agents";

// The application icon, a PNG built into the program.
std::span<const unsigned char> icon_png();

// What a start prints and exits with (101) when the built-in configuration cannot be used.
inline constexpr std::string_view kContextFailed =
    "the generated application context failed during its creation";

}  // namespace mirq::shell::app_context
