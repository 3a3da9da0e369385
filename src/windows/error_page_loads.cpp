/*
 * Pairs an error page with one load by number and address. A request reserves the number of the
 * next load, each start advances the count, and a commit that fails either match drops the
 * request.
 */
#include "windows/error_page_loads.hpp"

#include <utility>

namespace tessary {

void ErrorPageLoads::requested(Page page, std::string uri) {
    page_ = page;
    uri_ = std::move(uri);
    // After 3 starts, the page owns load 4.
    page_load_ = loads_started_ + 1;
    committed_ = false;
}

void ErrorPageLoads::load_started() {
    ++loads_started_;
}

bool ErrorPageLoads::load_committed(std::string_view uri) {
    if (page_ != Page::none && page_load_ == loads_started_ && uri == uri_) {
        committed_ = true;
        return true;
    }
    page_ = Page::none;
    committed_ = false;
    return false;
}

ErrorPageLoads::Page ErrorPageLoads::showing() const {
    return committed_ && page_load_ == loads_started_ ? page_ : Page::none;
}

bool ErrorPageLoads::coming() const {
    return page_ != Page::none && !committed_ && loads_started_ <= page_load_;
}

} // namespace tessary
