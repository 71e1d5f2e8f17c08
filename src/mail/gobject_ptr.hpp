#pragma once
// An owning pointer to a GObject (GMime's objects are GObjects): unreferenced when it goes.
#include <glib-object.h>

#include <memory>

namespace velmorind::mail {

struct GObjectUnref {
    void operator()(gpointer p) const noexcept {
        if (p) g_object_unref(p);
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace velmorind::mail
