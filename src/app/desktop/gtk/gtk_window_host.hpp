// The window host of the desktop application: each operation is carried to the UI thread and
// works on the application's live windows, found by label.
#pragma once

#include "app/desktop/gtk/shell.hpp"
#include "commands/window_host.hpp"

namespace tessary::gtk {

class GtkWindowHost final : public WindowHost {
  public:
    explicit GtkWindowHost(Shell& shell) : shell_(shell) {}
    bool has_window(std::string_view label) override;
    Result<void> create_window(const WindowSpec& properties) override;
    Result<void> load_url(std::string_view label, std::string_view url) override;
    Result<void> restore(std::string_view label) override;
    Result<void> show(std::string_view label) override;
    Result<void> focus(std::string_view label) override;
    Result<void> allow_certificate(std::string_view host, std::string_view pem) override;
    Result<void> notify(std::string_view title, std::string_view body) override;
    Result<std::optional<std::string>> choose_folder(std::string_view title) override;
    Result<void> close_all_windows() override;

  private:
    Shell& shell_;
    bool choosing_folder_ = false; // UI thread only: a folder chooser is open
};

} // namespace tessary::gtk
