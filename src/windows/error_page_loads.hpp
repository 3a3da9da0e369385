// Which of the portal window's own error pages is showing, tied to the load that shows it. The
// view's loads are counted as they start; an error page belongs to the first load that starts
// after it was asked for, and shows once that load commits at its address. Any other load that
// commits is a site's page, which replaces the error page. Portable: the desktop shell feeds it
// the view's load events.
#pragma once

#include <string>
#include <string_view>

namespace tessary {

class ErrorPageLoads {
  public:
    enum class Page { none, outage, certificate };

    // The error page `page` standing in for `uri` is about to be loaded.
    void requested(Page page, std::string uri);
    // The view started a load, the error pages' own included.
    void load_started();
    // The view's current load committed at `uri`: true when it is the asked-for error page's
    // own load; otherwise a site's page replaced any error page.
    bool load_committed(std::string_view uri);

    // The error page on show now: its load committed and no load started since. `none` while
    // another load is under way or a site's page is shown.
    Page showing() const;
    // Asked for, and neither committed nor overtaken by another load yet.
    bool coming() const;
    // The address the error page asked for last stands in for.
    const std::string& uri() const { return uri_; }

  private:
    Page page_ = Page::none;
    std::string uri_;
    unsigned page_load_ = 0; // the number of the error page's own load
    unsigned loads_started_ = 0;
    bool committed_ = false;
};

} // namespace tessary
