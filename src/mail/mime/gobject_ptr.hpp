#pragma once
// Ownership of a GObject reference: the pointer drops it (g_object_unref) when it goes.
#include <memory>

#include <glib-object.h>

namespace velmorind::mail {

struct GObjectUnref {
    void operator()(gpointer p) const noexcept {
        if (p) g_object_unref(p);
    }
};

template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace velmorind::mail
