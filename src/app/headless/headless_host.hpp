// The window host of the headless command runner: windows exist only as records in memory, and
// every operation that creates or changes one writes one line to standard error, e.g.
// "window portal create <url> 1280x860 min 640x480" or "window portal focus"; a certificate the
// user trusts is logged as "certificate allow <host>", and a notification as
// notify {"title":"<title>","body":"<body>"}. Closing every window writes "window <label> close"
// for each; there is no folder chooser without a desktop.
#pragma once

#include "commands/window_host.hpp"

#include <map>
#include <mutex>
#include <ostream>

namespace tessary {

class HeadlessWindowHost final : public WindowHost {
  public:
    explicit HeadlessWindowHost(std::ostream& log);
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
    Result<void> record(std::string_view label, std::string_view operation);

    std::ostream& log_;
    std::mutex lock_;
    std::map<std::string, WindowSpec, std::less<>> windows_;
};

} // namespace tessary
