#pragma once
// The main window's handlers: where its pages may go, what becomes of new-window requests, pages
// of other sites that start loading, and downloads.
#include <memory>

#include "shell/shell.hpp"

namespace lm_desktop {

// The navigation, new-window, page-load and download handlers of the main window, with the main
// frame's part of the navigation policy and the answer to its pages' process ending. They fetch
// Desktop from the shell's managed state when they run.
shell::WindowHandlers window(const std::shared_ptr<shell::Shell>& app);

// A download handler that saves under a free name into the desktop's download folder (the shell's,
// resolved now, once, and created when a download finds it missing), and warns about downloads
// that failed. Without a download folder (no home folder) every download is refused.
std::function<bool(shell::DownloadEvent&)> on_download(const std::shared_ptr<shell::Shell>& app);

// The main window as start-up creates it, showing `first_page`.
shell::WindowOptions main_window_options(const std::shared_ptr<shell::Shell>& app, std::string first_page);

}  // namespace lm_desktop
