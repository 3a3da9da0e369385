// Where the portal window saves a download and under which name. Downloads go to the user's
// download folder, never directly into the home folder; the server's suggested name is reduced to
// a plain, visible file name; an existing file is never replaced, and the name is taken by
// creating the file exclusively, so two downloads (or another program) can never end up writing
// the same file.
#pragma once

#include "common/result.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tessary {

// Which downloads a page may start, as browsers decide it. A window may save one download
// without asking when it opens and again after each user gesture in it (a click, a key, the
// application loading an address there at the user's request), so a download the user started
// is saved. A further download without a new gesture asks the user once for the page's host;
// the answer holds for that host until the application ends. While that question waits, further
// downloads the host starts by itself are cancelled. A download the user started is saved even
// for a blocked host.
class DownloadGate {
  public:
    enum class Verdict { save, ask, cancel };
    // Identifies a window; only compared.
    using Window = const void*;

    void note_user_gesture(Window window);
    // A download starts in `window`, showing a page of `host`. After `ask`, the question is
    // open until answer() is called for that host.
    Verdict decide(Window window, std::string_view host);
    void answer(std::string_view host, bool allowed);
    // A closed window's allowance is forgotten.
    void forget(Window window);

  private:
    // Windows that have used their download since their last gesture.
    std::set<Window> spent_;
    std::set<std::string, std::less<>> asking_;
    std::map<std::string, bool, std::less<>> answers_;
};

// The configured download folder (empty when none is set) unless it is the home folder itself,
// else "<home>/Downloads".
std::string download_folder(std::string_view configured, std::string_view home);

// The suggested name's last path component without leading dots (a download never becomes a
// hidden file), or "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// Creates `folder` when it is missing, then an empty file under the first free name of
// `file_name`, "{stem} (1){.ext}", "{stem} (2){.ext}", ..., and answers its path.
Result<std::string> create_download_file(const std::string& folder, std::string_view file_name);

} // namespace tessary
