#pragma once
// Owning holders for xcb replies. An X error on a request is an answer (the
// window may have gone away meanwhile), not a fault: take() drops it and
// leaves an empty reply.
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace chorvia::platform::x11 {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

template <typename T>
Reply<T> take(T* reply, xcb_generic_error_t* err) {
  std::free(err);
  return Reply<T>(reply);
}

// Waits for a checked request's answer; true when it failed.
inline bool request_failed(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* err = xcb_request_check(c, cookie);
  std::free(err);
  return err != nullptr;
}

}  // namespace chorvia::platform::x11
