/*
 * Picks the place and name for a download and decides whether a page may start one. The results of
 * download_folder and download_file_name are meant for create_download_file, which leaves an empty
 * file behind to hold the name. DownloadGate keeps its state in memory only: decide looks at used
 * allowances, then given answers, then open questions, and answer turns an open question into a
 * given answer. Nothing here locks, so calls on one gate must not overlap.
 */
#include "app/desktop/downloads.hpp"
#include "common/i18n.hpp"

#include "common/fs.hpp"
#include "common/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>

namespace tessary {

namespace {

// Enough for any real folder; a folder where even these are taken is not worth searching on.
constexpr int last_number = 9999;

std::string strip_trailing_slashes(std::string_view path) {
    // The size test keeps the root folder "/" from becoming empty.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return std::string(path);
}

bool same_folder(const std::string& a, const std::string& b) {
    if (strip_trailing_slashes(a) == strip_trailing_slashes(b))
        return true;
    // Catches symbolic links and other spellings of one folder. If the comparison fails, for
    // example because a folder is missing, the two count as different.
    std::error_code error;
    return fs::equivalent(a, b, error);
}

} // namespace

std::string download_folder(std::string_view configured, std::string_view home) {
    std::string folder(configured);
    // xdg-user-dirs points a folder the user removed at the home folder itself.
    if (folder.empty() || same_folder(folder, std::string(home)))
        return strip_trailing_slashes(home) + "/Downloads";
    return folder;
}

std::string download_file_name(std::string_view suggested) {
    // The slash is cut first so that the dots removed next belong to the last component:
    // "a/.bashrc" becomes "bashrc", while "a/.." leaves nothing and becomes "download".
    if (auto slash = suggested.rfind('/'); slash != std::string_view::npos)
        suggested.remove_prefix(slash + 1);
    while (suggested.starts_with('.'))
        suggested.remove_prefix(1);
    return suggested.empty() ? "download" : std::string(suggested);
}

Result<std::string> create_download_file(const std::string& folder, std::string_view file_name) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return fail(tr_format(_("Could not create {folder}: {reason}"),
                              {{"folder", path_text(folder)}, {"reason", error.message()}}));
    std::string_view stem = file_name, extension;
    // Only the last dot splits the name, so "a.tar.gz" continues as "a.tar (1).gz". A dot in first
    // place starts no extension.
    if (auto dot = file_name.rfind('.'); dot != std::string_view::npos && dot > 0) {
        stem = file_name.substr(0, dot);
        extension = file_name.substr(dot);
    }
    std::string candidate = folder + "/" + std::string(file_name);
    // The first round tries the plain name and round n the number n - 1, so the search gives up
    // after "(9999)".
    for (int n = 1;; ++n) {
        // O_EXCL: the name is ours only if this call made the file.
        UniqueFd file(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file)
            return candidate;
        // Only a taken name is worth another try; a missing permission would fail for the next
        // number too.
        if (errno != EEXIST)
            return fail(
                tr_format(_("Could not save {file}: {reason}"),
                          {{"file", path_text(candidate)}, {"reason", system_error_text(errno)}}));
        if (n > last_number)
            return fail(tr_format(_("Could not find a free name for {file} in {folder}."),
                                  {{"file", path_text(file_name)}, {"folder", path_text(folder)}}));
        candidate = folder + "/" + std::string(stem) + " (" + std::to_string(n) + ")" +
                    std::string(extension);
    }
}

void DownloadGate::note_user_gesture(Window window) {
    // Restores one allowance and does not add up: two clicks still permit one free download.
    spent_.erase(window);
}

// The insert both tests and uses up the allowance. After a gesture, three downloads from a host
// without an answer give save, ask and cancel.
DownloadGate::Verdict DownloadGate::decide(Window window, std::string_view host) {
    // The allowance goes to the first download whatever the host's answer, so a blocked host
    // still gets the download the user asked for.
    if (spent_.insert(window).second)
        return Verdict::save;
    if (auto found = answers_.find(host); found != answers_.end())
        return found->second ? Verdict::save : Verdict::cancel;
    if (asking_.contains(host))
        return Verdict::cancel;
    asking_.emplace(host);
    return Verdict::ask;
}

void DownloadGate::answer(std::string_view host, bool allowed) {
    if (auto found = asking_.find(host); found != asking_.end())
        asking_.erase(found);
    answers_.insert_or_assign(std::string(host), allowed);
}

void DownloadGate::forget(Window window) {
    // A later window may get the same address and would otherwise start with its allowance already
    // used.
    spent_.erase(window);
}

} // namespace tessary
