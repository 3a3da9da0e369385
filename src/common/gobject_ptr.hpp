// The owning pointer for a GObject kept as a member or in a container; locals use g_autoptr. It
// drops its one reference when it goes, so no GObject member is released by hand.
#pragma once

#include <glib-object.h>

#include <memory>

namespace tessary {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

} // namespace tessary
