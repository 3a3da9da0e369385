// The toolkit behind a small interface: window operations and desktop notifications the
// commands need. The desktop shell
// implements it on GTK (carrying each call to the UI thread); the headless runner keeps windows in
// memory. Every method may be called from any thread; implementations serialise as they need.
#pragma once

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessary {

struct WindowSpec {
    std::string label;
    std::string url;
    std::string title;
    int width = 0; // initial inner size, logical pixels
    int height = 0;
    int min_width = 0; // minimum inner size, logical pixels
    int min_height = 0;
};

class WindowHost {
  public:
    virtual ~WindowHost() = default;
    virtual bool has_window(std::string_view label) = 0;
    virtual Result<void> create_window(const WindowSpec& properties) = 0;
    virtual Result<void> load_url(std::string_view label, std::string_view url) = 0;
    virtual Result<void> restore(std::string_view label) = 0;
    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> focus(std::string_view label) = 0;
    // Lets every web view accept the certificate `pem` from `host`: the user decided to trust it.
    virtual Result<void> allow_certificate(std::string_view host, std::string_view pem) = 0;
    // One desktop notification; activating it brings the main window to the front.
    virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
    // The desktop's folder chooser titled `title`, modal to the main window: the folder the user
    // chose, or nullopt when they cancelled. Waits for the user; never called on the UI thread.
    virtual Result<std::optional<std::string>> choose_folder(std::string_view title) = 0;
    // Closes every window; the application ends once they are gone.
    virtual Result<void> close_all_windows() = 0;
};

} // namespace tessary
