#pragma once
// Owning handles for GLib and GObject pointers, so no code path forgets an unref or a g_free.
#include <glib-object.h>

#include <utility>

namespace shell::gtk {

// A strong reference to a GObject.
template <typename T>
class g_object_ptr {
 public:
  g_object_ptr() = default;
  // Takes over a reference the caller owns (the result of a _new function or a "transfer full"
  // answer); a floating reference is sunk.
  static g_object_ptr adopt(T* object) {
    g_object_ptr p;
    if (object != nullptr && g_object_is_floating(object)) g_object_ref_sink(object);
    p.object_ = object;
    return p;
  }
  // Adds a reference to an object someone else owns.
  static g_object_ptr ref(T* object) {
    g_object_ptr p;
    p.object_ = object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr;
    return p;
  }
  g_object_ptr(const g_object_ptr& other) : object_(other.object_ ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
  g_object_ptr(g_object_ptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  g_object_ptr& operator=(g_object_ptr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~g_object_ptr() {
    if (object_ != nullptr) g_object_unref(object_);
  }

  T* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void reset() { g_object_ptr().swap(*this); }
  void swap(g_object_ptr& other) noexcept { std::swap(object_, other.object_); }

 private:
  T* object_ = nullptr;
};

// A move-only owner of any C handle released by `Release` (gchar* with g_free, a boxed type with
// its unref, an error with g_error_free).
template <typename T, void (*Release)(T*)>
class handle {
 public:
  handle() = default;
  explicit handle(T* value) : value_(value) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  handle(handle&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  handle& operator=(handle&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  ~handle() { reset(); }

  T* get() const noexcept { return value_; }
  T* operator->() const noexcept { return value_; }
  T** out() noexcept {
    reset();
    return &value_;
  }
  T* release() noexcept { return std::exchange(value_, nullptr); }
  explicit operator bool() const noexcept { return value_ != nullptr; }
  void reset() {
    if (value_ != nullptr) Release(std::exchange(value_, nullptr));
  }

 private:
  T* value_ = nullptr;
};

inline void free_chars(gchar* text) { g_free(text); }
inline void free_error(GError* error) { g_error_free(error); }
inline void free_date_time(GDateTime* time) { g_date_time_unref(time); }

using gchar_ptr = handle<gchar, free_chars>;
using error_ptr = handle<GError, free_error>;
using date_time_ptr = handle<GDateTime, free_date_time>;

}  // namespace shell::gtk
