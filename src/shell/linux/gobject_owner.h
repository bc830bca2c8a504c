// Owners for the GLib, GTK and WebKit references the shell holds, so each is
// released exactly once by whoever holds it, and signal connections that name
// a session, so they end with it. Main thread only, like the objects.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace qvl::shell {

template <typename T, auto Release>
struct Releaser {
  void operator()(T* held) const { Release(held); }
};

// A reference released by `Release` when the owner goes.
template <typename T, auto Release>
using Owned = std::unique_ptr<T, Releaser<T, Release>>;

// A GObject reference (for example one a `_new` function returned).
template <typename T>
using GObjectOwner = Owned<T, g_object_unref>;

// A signal handler connected to `instance` that is disconnected when this
// goes; holds its own reference, so the instance cannot vanish underneath.
class SignalConnection {
 public:
  SignalConnection(gpointer instance, const char* signal, GCallback handler, gpointer data)
      : instance_(G_OBJECT(g_object_ref(instance))), id_(g_signal_connect(instance, signal, handler, data)) {}
  ~SignalConnection() {
    if (instance_ && g_signal_handler_is_connected(instance_.get(), id_)) {
      g_signal_handler_disconnect(instance_.get(), id_);
    }
  }
  SignalConnection(SignalConnection&&) noexcept = default;
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  SignalConnection& operator=(SignalConnection&&) = delete;

 private:
  GObjectOwner<GObject> instance_;
  gulong id_;
};

}  // namespace qvl::shell
